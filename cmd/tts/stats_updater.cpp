// SPDX-License-Identifier: MIT
#include "cmd/tts/stats_updater.h"

#include <thread>

#include "pkg/logging/logging.h"

namespace tts {

// Copies the service's call counts and last message into the monitoring registry at a fixed
// period. chainMonitoringUpdater rejects an interval of zero or less and otherwise runs the loop
// on a detached thread. The loop waits for a tick, then publishes, and returns once the wait
// reports false.
void chainMonitoringUpdater(Service& service, int64_t interval) {
  if (interval <= 0) {
    logging::Warnf("Meaningless interval given to chain monitoring updater ({})", interval);
    return;
  }
  // Detached: the registry is never destroyed, and the loop ends only with
  // its stop signal.
  std::thread([&service, interval] {
    runChainMonitoringUpdater(service, chainmonitoring::ChainMonitoring::GetInstance(),
                              std::chrono::seconds(interval));
  }).detach();
}

void runChainMonitoringUpdater(Service& service, chainmonitoring::ChainMonitoring& registry,
                               std::chrono::nanoseconds period) {
  chainmonitoring::Ticker ticker(period);
  logging::Infof("Startiog chain monitoring updater");
  while (ticker.Wait(registry.GetContext())) {
    logging::Debugf("Firing chain monitoring updater");
    updateChainMonitoring(service, registry);
  }
}

void updateChainMonitoring(Service& service, chainmonitoring::ChainMonitoring& chainMonitoring) {
  // Held across the three updates, so both counts and the message come from one state of the
  // stats.
  sync::MutexLock lock(service.m);
  chainMonitoring.UpdateGaugeVariable("Calls", "Good", service.stats.goodCalls);
  chainMonitoring.UpdateGaugeVariable("Calls", "Bad", service.stats.badCalls);
  chainMonitoring.UpdateStringVariable("Calls", "lastMessage", service.stats.lastCall);
}

}  // namespace tts
