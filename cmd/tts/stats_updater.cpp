#include "cmd/tts/stats_updater.h"

#include <mutex>
#include <thread>

#include "cmd/tts/service.h"
#include "pkg/logging/logging.h"

namespace tts {

void chainMonitoringUpdater(const config::Container&, int64_t interval) {
  if (interval <= 0) {
    logging::Warnf("Meaningless interval given to chain monitoring updater ({})", interval);
    return;
  }
  // Detached: the registry is never destroyed, and the loop ends only with
  // its stop signal.
  std::thread([interval] {
    runChainMonitoringUpdater(chainmonitoring::ChainMonitoring::GetInstance(), std::chrono::seconds(interval));
  }).detach();
}

void runChainMonitoringUpdater(chainmonitoring::ChainMonitoring& registry, std::chrono::nanoseconds period) {
  chainmonitoring::Ticker ticker(period);
  logging::Infof("Startiog chain monitoring updater");
  while (ticker.Wait(registry.GetContext())) {
    logging::Debugf("Firing chain monitoring updater");
    updateChainMonitoring(registry);
  }
}

void updateChainMonitoring(chainmonitoring::ChainMonitoring& chainMonitoring) {
  std::scoped_lock guard(m);
  chainMonitoring.UpdateGaugeVariable("Calls", "Good", stats.goodCalls);
  chainMonitoring.UpdateGaugeVariable("Calls", "Bad", stats.badCalls);
  chainMonitoring.UpdateStringVariable("Calls", "lastMessage", stats.lastCall);
}

}  // namespace tts
