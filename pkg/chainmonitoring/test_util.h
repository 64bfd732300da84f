// SPDX-License-Identifier: MIT
// Helpers for the monitoring tests: a record of the process's log messages,
// a scratch directory, whole-file reads and writes.
#pragma once

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/logging/logging.h"
#include "testing/service.h"

namespace tts::chainmonitoring {

// Scratch directories and whole-file reads and writes come from the shared
// test helpers.
using TestDir = testing::TempDir;
using testing::ReadFile;
using testing::WriteFile;

// Records every message that reaches the process-wide logger.
class LogCapture : public logging::Hook {
 public:
  struct Record {
    logging::Level level;
    std::string message;
    logging::Fields fields;
  };

  // The capture of this process, added to the logger on first use; the
  // logger then admits every level up to debug.
  static LogCapture& Get() {
    static const std::shared_ptr<LogCapture> capture = [] {
      auto hook = std::shared_ptr<LogCapture>(new LogCapture());
      logging::StandardLogger().SetLevel(logging::Level::kDebug);
      logging::StandardLogger().AddHook(hook);
      return hook;
    }();
    return *capture;
  }

  std::vector<logging::Level> Levels() const override {
    std::vector<logging::Level> levels;
    for (int l = 0; l < logging::kLevelCount; ++l) levels.push_back(static_cast<logging::Level>(l));
    return levels;
  }

  tl::expected<void, std::string> Fire(const logging::Entry& entry) override {
    {
      std::scoped_lock lock(mu_);
      records_.push_back(Record{entry.level, std::string(entry.message), *entry.fields});
    }
    cv_.notify_all();
    return {};
  }

  void Clear() {
    std::scoped_lock lock(mu_);
    records_.clear();
  }

  std::vector<Record> Records() const {
    std::scoped_lock lock(mu_);
    return records_;
  }

  // Records with this level and message.
  std::vector<Record> Find(logging::Level level, std::string_view message) const {
    std::vector<Record> found;
    for (Record& r : Records()) {
      if (r.level == level && r.message == message) found.push_back(std::move(r));
    }
    return found;
  }

  // Waits until a record with this level and message exists; false on
  // time-out.
  bool WaitFor(logging::Level level, std::string_view message,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const Record& r : records_) {
        if (r.level == level && r.message == message) return true;
      }
      return false;
    });
  }

 private:
  LogCapture() = default;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Record> records_;  // guarded by mu_
};

}  // namespace tts::chainmonitoring
