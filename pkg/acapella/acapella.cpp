#include "pkg/acapella/acapella.h"

namespace tts::acapella {

// Placeholder until the engine binding lands.
Connection NewConnection() { return Connection{}; }

tl::expected<void, types::Error> Connection::StartEngine(config::Container conf) {
  Config = std::move(conf);
  return {};
}

bool Connection::GenerateFile(std::string_view, std::string_view) { return false; }

void Connection::CloseEngine() {}

}  // namespace tts::acapella
