// Helpers for the monitoring tests: a record of the process's log messages,
// a scratch directory, whole-file reads and writes.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/logging/logging.h"

namespace tts::chainmonitoring {

// A fresh directory under the system temporary directory, removed with its
// content on destruction.
class TestDir {
 public:
  TestDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "monitoring-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void WriteTextFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The whole file, or "" when it cannot be read.
inline std::string ReadTextFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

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
