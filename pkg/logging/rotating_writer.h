// SPDX-License-Identifier: MIT
// A log file that caps its own size: a line that would take the file past
// the limit first moves the full file to a dated backup name beside it and
// starts a new one. A cleanup thread keeps the backups of the newest names
// and removes those past the maximum age.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <tl/expected.hpp>

namespace tts::logging {

inline constexpr int64_t kMegabyte = 1024 * 1024;

// The byte limit for a size limit in megabytes: 0 means 100; values whose
// product does not fit saturate.
int64_t LimitBytes(int64_t size_limit_mb);

// The path used for an empty file name: <temp dir>/<executable>-default.log,
// the temp dir being $TMPDIR when set and not empty, otherwise /tmp.
std::string DefaultLogPath();

class RotatingWriter {
 public:
  struct Options {
    std::string filename;  // empty: DefaultLogPath(), looked up at each open
    int64_t max_bytes = LimitBytes(0);  // a negative limit refuses every line
    int max_backups = 3;                // 0 keeps every name
    std::chrono::seconds max_age = std::chrono::hours(24);  // 0 keeps every age
  };

  // Opens nothing: the file is opened or created by the first Write.
  explicit RotatingWriter(Options options);
  // Stops the cleanup thread and closes the file.
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends one line with one write, rotating first when the line would take
  // the file past the limit. Returns the bytes written, or the error text of
  // a refused line (longer than the limit) or a failed open, rotation or
  // write; the writer stays usable either way. Thread-safe.
  tl::expected<size_t, std::string> Write(std::string_view line);

  // Blocks until no cleanup is pending or running.
  void WaitForCleanup();

 private:
  std::string Filename() const;
  tl::expected<void, std::string> OpenExistingOrNew(int64_t n);
  tl::expected<void, std::string> OpenNew();
  tl::expected<void, std::string> Rotate();
  void CloseFile();

  void RequestCleanup();
  void CleanupLoop();
  void CleanupOnce();

  const Options options_;

  std::mutex mu_;
  int fd_ = -1;       // guarded by mu_; owned
  int64_t size_ = 0;  // guarded by mu_: bytes in the open file

  // Taken after mu_ when both are held.
  std::mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  bool cleanup_pending_ = false;  // guarded by cleanup_mu_: the one request slot
  bool cleanup_running_ = false;  // guarded by cleanup_mu_
  bool stopping_ = false;         // guarded by cleanup_mu_
  std::thread cleanup_thread_;    // started by the first request
};

}  // namespace tts::logging
