// SPDX-License-Identifier: MIT
// The process-wide levelled logger: a level gate, a main output with its
// formatter, and hooks fired per level in the order they were added.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "pkg/sync/sync.h"

namespace tts::logging {

// Seven levels; a level L admits a message of level m when m <= L.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };
inline constexpr int kLevelCount = 7;

// Parses "panic", "fatal", "error", "warn", "warning", "info", "debug",
// "trace" after lower-casing; no trimming. Anything else gives nullopt.
std::optional<Level> ParseLevel(std::string_view name);
// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// Named fields of a message, kept in ascending byte order of their names.
using Fields = std::map<std::string, std::string>;

// One message as formatters and hooks see it.
struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string_view message;
  const Fields* fields = nullptr;  // never null while a hook runs
};

// Turns one entry into one line, line feed included. Thread-safe.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual tl::expected<std::string, std::string> Format(const Entry& entry) const = 0;
};

// A destination for the levels it lists. Fire may run on any thread.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  // Returns an error text when the destination failed.
  virtual tl::expected<void, std::string> Fire(const Entry& entry) = 0;
};

// The main output. Write is called with one complete line.
class Output {
 public:
  virtual ~Output() = default;
  virtual tl::expected<void, std::string> Write(std::string_view line) = 0;
};

// Writes every line with write(2) calls on a file descriptor, nothing buffered.
class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  tl::expected<void, std::string> Write(std::string_view line) override;

 private:
  int fd_;
};

// Ends the process with status 1, without running destructors of statics
// that other threads may still be using.
[[noreturn]] void ExitFatal();

// Thread-safe; the setters are meant for start-up, before other threads log.
class Logger {
 public:
  // The start-up state: level info, standard error (with the journal's
  // priority prefixes when it is the journal's stream), the start-up
  // formatter.
  Logger();

  bool Admits(Level level) const {
    return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
  }
  void SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }

  // nullptr discards everything written to the main output.
  void SetOutput(std::shared_ptr<Output> output);
  void SetFormatter(std::shared_ptr<const Formatter> formatter);
  std::shared_ptr<const Formatter> GetFormatter() const;
  // Appends the hook to the list of each of its levels.
  void AddHook(std::shared_ptr<Hook> hook);

  // Dispatches one message: level gate, hooks in order, main output. A fatal
  // message ends the process with status 1 afterwards (or at once when the
  // gate drops it); a panic message aborts.
  void Log(Level level, std::string_view message, const Fields& fields = {});

  // Log with a message built from a fmt format, built only when the level
  // gate admits the message.
  template <typename... Args>
  void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (!Admits(level)) {
      if (level == Level::kFatal) ExitFatal();
      return;
    }
    Log(level, fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  struct State {
    std::shared_ptr<Output> output;
    // The output is standard error and that is the journal's stream: lines
    // carry their priority (JournalPrefix). Cleared by SetOutput.
    bool journal = false;
    std::shared_ptr<const Formatter> formatter;
    std::vector<std::shared_ptr<Hook>> hooks[kLevelCount];
  };

  std::atomic<int> level_;
  mutable sync::Mutex mu_;
  std::shared_ptr<const State> state_ TTS_GUARDED_BY(mu_);  // replaced, never changed
};

// The one logger of the process.
Logger& StandardLogger();

template <typename... Args>
void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) {
  StandardLogger().Logf(level, format, std::forward<Args>(args)...);
}

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::kFatal, format, std::forward<Args>(args)...);
  ExitFatal();
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::kError, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::kWarning, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::kInfo, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::kDebug, format, std::forward<Args>(args)...);
}

}  // namespace tts::logging
