#include "pkg/logging/logging.h"

namespace tts::logging {

// Placeholder until the routing lands: only the level gate.
void InitLogger(const Config& config) {
  auto level = ParseLevel(config.DefaultLevel);
  if (!level) {
    Warnf("failed to parse default loglevel {}, using info level", config.DefaultLevel);
    level = Level::kInfo;
  }
  StandardLogger().SetLevel(*level);
}

}  // namespace tts::logging
