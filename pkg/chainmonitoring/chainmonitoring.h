// Package chainmonitoring: the process-wide registry of monitoring variables
// and the writer of the spool files that the monitoring agent collects.
#pragma once

#include <cstdint>
#include <string>

namespace tts::chainmonitoring {

// The `chainmonitoring` section of config.yaml.
struct ChainMonitoringConfig {
  std::string SpoolDirectory;  // spool_directory
  int64_t Interval = 0;        // interval_in_sec

  bool operator==(const ChainMonitoringConfig&) const = default;
};

}  // namespace tts::chainmonitoring
