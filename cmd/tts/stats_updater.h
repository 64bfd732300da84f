// SPDX-License-Identifier: MIT
// The call statistics publisher.
#pragma once

#include <chrono>
#include <cstdint>

#include "cmd/tts/service.h"
#include "pkg/chainmonitoring/chainmonitoring.h"

namespace tts {

// The period of the statistics updater that start-up starts: 59 s, not 60,
// and not tied to the monitoring writer's own interval.
inline constexpr int64_t kStatsUpdateIntervalInSec = 59;

// Starts the statistics updater thread, which copies the call counters into
// the monitoring registry every `interval` seconds, the first time one
// period after the start, until the registry's stop signal is raised.
// Returns at once. A non-positive interval starts nothing. service must
// outlive the thread, which ends only with the stop signal.
void chainMonitoringUpdater(Service& service, int64_t interval);

// The updater loop on the calling thread, for `registry` with the given
// period (positive); returns once the registry's stop signal is raised.
void runChainMonitoringUpdater(Service& service, chainmonitoring::ChainMonitoring& registry,
                               std::chrono::nanoseconds period);

// Publishes the good-call count, the bad-call count and the last message
// as "Calls,Good", "Calls,Bad" and "Calls,lastMessage", under the service
// lock m (taken before the registry's own lock).
void updateChainMonitoring(Service& service, chainmonitoring::ChainMonitoring& chainMonitoring);

}  // namespace tts
