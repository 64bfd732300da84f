#include "cmd/tts/stats_updater.h"

namespace tts {

// Placeholder until monitoring lands.
void chainMonitoringUpdater(const config::Container&, int64_t) {}

}  // namespace tts
