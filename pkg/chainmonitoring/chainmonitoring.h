// SPDX-License-Identifier: MIT
// Package chainmonitoring: the process-wide registry of monitoring variables
// and the writer of the spool files that the monitoring agent collects.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "pkg/chainmonitoring/context.h"
#include "pkg/chainmonitoring/gauge/gauge_variable.h"
#include "pkg/chainmonitoring/string/string_variable.h"
#include "pkg/chainmonitoring/timestamp/timestamp_variable.h"
#include "pkg/chainmonitoring/variable.h"
#include "pkg/sync/sync.h"
#include "pkg/types/types.h"

namespace tts::chainmonitoring {

// The `chainmonitoring` section of config.yaml.
struct ChainMonitoringConfig {
  std::string SpoolDirectory;  // spool_directory
  int64_t Interval = 0;        // interval_in_sec

  bool operator==(const ChainMonitoringConfig&) const = default;
};

// The registry of monitoring variables, its settings, its stop signal and
// the writer that renders it into two files in the spool directory:
//   <spool directory>/<service name>.txt        the variables, one per line
//   <spool directory>/<service name>_stats.txt  two fixed lines
// The variable list is thread-safe. The settings are plain members: set them
// before Start, from one thread, and do not change them afterwards.
class ChainMonitoring {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr const char* kDefaultSpoolDirectory = "/var/lib/check_mk_agent/spool";
  static constexpr const char* kDefaultApplicationName = "ORV";
  static constexpr const char* kDefaultServiceName = "default";

  // A registry with the default settings, a fresh stop signal and no
  // variables. The service uses the one from GetInstance; a registry of its
  // own (with a fixed clock for the time stamp line) serves tests.
  explicit ChainMonitoring(Clock clock = [] { return std::chrono::system_clock::now(); });
  ChainMonitoring(const ChainMonitoring&) = delete;
  ChainMonitoring& operator=(const ChainMonitoring&) = delete;

  // The registry of the process, created on the first call (also when
  // several threads make it at once) and never destroyed.
  static ChainMonitoring& GetInstance();

  // The stop signal that the writer and the statistics updater wait for.
  Context GetContext() const { return ctx_; }
  // Raises the stop signal. The registry stays usable, but the threads that
  // wait for the signal end.
  void Stop() { cancel_(); }

  std::string GetSpoolDir() const { return spoolDirectory_; }
  void SetServiceName(std::string name) { serviceName_ = std::move(name); }
  void SetApplicationName(std::string name) { applicationName_ = std::move(name); }
  // Uses `directory` as given unless it does not exist (a missing final or
  // intermediate name): then returns "spool directory doesn't exist" and
  // keeps the current directory. Anything else that exists is accepted,
  // even a regular file; the writes then fail.
  tl::expected<void, types::Error> SetSpoolDirectory(const std::string& directory);

  // Appends a copy of the variable at the end of the list, without looking
  // for one of the same name.
  void AddVariable(const Variable& variable);
  // Sets the gauge named "<itemName>,<subItemName>" to value, appending a
  // new gauge (with a debug line) when no variable has that name. When the
  // name belongs to a variable of another kind, the update is dropped with a
  // warning: the series keeps its kind.
  void UpdateGaugeVariable(const std::string& itemName, const std::string& subItemName, double value);
  // The same for a text variable.
  void UpdateStringVariable(const std::string& itemName, const std::string& subItemName,
                            const std::string& value);
  // Copies of the registered variables, in list order.
  std::vector<std::unique_ptr<Variable>> Variables() const;

  // The writer loop, run on a thread of its own: one write at once, then
  // one per interval on a drift-free schedule, until the stop signal is
  // raised (returns true; a write in progress is finished first). A zero or
  // negative interval stops after the first write and returns false.
  // Failed writes are logged and retried at the next interval.
  bool Start(std::chrono::nanoseconds interval);

  // "<spool directory>/<service name>.txt", cleaned lexically.
  std::string GetSpoolFile() const;
  // "<spool directory>/<service name>_stats.txt", cleaned lexically.
  std::string GetStatsSpoolFile() const;

  // One write of both files. The stats spool file is rewritten in place; the
  // spool file is built as a hidden scratch file beside it and renamed over
  // it, so readers see the old or the new file whole. A scratch file that is
  // not renamed is removed. Errors: "failed to open spool file", "failed to
  // write line to spoolfile", "rename <scratch> <spool file>: <reason>".
  tl::expected<void, types::Error> serialize();
  // Writes "<application name padded to 8> <variable line>\n" to the open
  // file descriptor. Error: "failed to write line to spoolfile".
  tl::expected<void, types::Error> writeLine(int outFile, const Variable& variable) const;

 private:
  ChainMonitoring(Clock clock, ContextWithCancel signal);
  // The position and the variable of the first entry named
  // "<itemName>,<subItemName>"; {0, nullptr} when there is none. Caller
  // holds variableLock_.
  std::pair<size_t, Variable*> findVariableByName(const std::string& itemName,
                                                  const std::string& subItemName) const
      TTS_REQUIRES(variableLock_);
  template <typename Kind, typename Value>
  void updateVariable(const std::string& itemName, const std::string& subItemName, Value value)
      TTS_EXCLUDES(variableLock_);
  // serialize, with a failure logged.
  void writeOnce();

  std::string spoolDirectory_ = kDefaultSpoolDirectory;
  std::string applicationName_ = kDefaultApplicationName;
  std::string serviceName_ = kDefaultServiceName;
  Context ctx_;
  std::function<void()> cancel_;
  Clock clock_;

  // Not re-entrant: nothing that holds it calls AddVariable or waits for the
  // service lock.
  mutable sync::Mutex variableLock_;
  std::vector<std::unique_ptr<Variable>> spoolVariables_ TTS_GUARDED_BY(variableLock_);
};

}  // namespace tts::chainmonitoring
