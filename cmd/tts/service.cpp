#include "cmd/tts/service.h"

namespace tts {

std::mutex m;
Stats stats;
std::string tmpLocation = "/tmp";
std::string version;
acapella::Connection connection;

}  // namespace tts
