// SPDX-License-Identifier: MIT
// The start-up wiring of monitoring: applies the `chainmonitoring` section
// to the registry and starts the spool file writer.
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/config/config.h"
#include "pkg/logging/logging.h"

namespace tts::config {

namespace {
constexpr int64_t kDefaultIntervalSeconds = 60;

// The interval as nanoseconds, held at the ends of the range for intervals
// beyond about 292 years either way instead of wrapping around.
std::chrono::nanoseconds IntervalDuration(int64_t seconds) {
  int64_t nanoseconds = 0;
  if (__builtin_mul_overflow(seconds, int64_t{1'000'000'000}, &nanoseconds)) {
    return seconds > 0 ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::min();
  }
  return std::chrono::nanoseconds(nanoseconds);
}
}  // namespace

void Config::Chainmonitoring() {
  chainmonitoring::ChainMonitoring& registry = chainmonitoring::ChainMonitoring::GetInstance();
  if (!ChainMonitoring.SpoolDirectory.empty()) {
    // A directory that does not exist leaves the default in force.
    if (auto set = registry.SetSpoolDirectory(ChainMonitoring.SpoolDirectory); !set) {
      logging::Warnf("{}: {} (keeping {})", set.error().text, ChainMonitoring.SpoolDirectory,
                     registry.GetSpoolDir());
    }
  }
  if (ChainMonitoring.Interval == 0) ChainMonitoring.Interval = kDefaultIntervalSeconds;
  const std::chrono::nanoseconds interval = IntervalDuration(ChainMonitoring.Interval);
  registry.SetServiceName("tts");
  registry.SetApplicationName("ORV");
  // The writer runs for the life of the process, on the registry that is
  // never destroyed.
  std::thread([&registry, interval] { registry.Start(interval); }).detach();
}

}  // namespace tts::config
