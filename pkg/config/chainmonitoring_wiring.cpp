#include "pkg/config/config.h"

namespace tts::config {

void Config::Chainmonitoring() {
  if (ChainMonitoring.Interval == 0) ChainMonitoring.Interval = 60;
}

}  // namespace tts::config
