/*
 * Builds the listening address from the loaded configuration, logs it with the version, records
 * the start time in the shared stats and ends in a fatal log.
 */
#include "cmd/tts/http_server.h"

#include <fmt/format.h>

#include "cmd/tts/service.h"
#include "pkg/config/config.h"
#include "pkg/logging/logging.h"

namespace tts {

// Placeholder until the HTTP server lands.
void restServer() {
  const auto& conf = config::Configuration.Conf;
  const std::string address = fmt::format("{}:{}", conf.Host, conf.Port);
  logging::Infof("TTS {} HTTP Server is started on {}", version, address);
  stats.started = std::chrono::system_clock::now();
  logging::Fatalf("not implemented");
}

}  // namespace tts
