// The call statistics publisher.
#pragma once

#include <cstdint>

#include "pkg/config/config.h"

namespace tts {

// Starts the statistics updater thread, which copies the call counters into
// the monitoring registry every `interval` seconds, the first time one
// period after the start. Returns at once.
void chainMonitoringUpdater(const config::Container& c, int64_t interval);

}  // namespace tts
