// SPDX-License-Identifier: MIT
// A log file that caps its own size: a line that would take the file past
// the limit first moves the full file to a dated backup name beside it and
// starts a new one. A cleanup thread keeps the backups of the newest names
// and removes those past the maximum age.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include <tl/expected.hpp>

#include "pkg/sync/sync.h"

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
  tl::expected<size_t, std::string> Write(std::string_view line) TTS_EXCLUDES(mu_);

  // Blocks until no cleanup is pending or running.
  void WaitForCleanup() TTS_EXCLUDES(cleanup_mu_);

 private:
  std::string Filename() const;
  tl::expected<void, std::string> OpenExistingOrNew(int64_t n) TTS_REQUIRES(mu_);
  tl::expected<void, std::string> OpenNew() TTS_REQUIRES(mu_);
  tl::expected<void, std::string> Rotate() TTS_REQUIRES(mu_);
  void CloseFile() TTS_REQUIRES(mu_);

  void RequestCleanup() TTS_EXCLUDES(cleanup_mu_);
  void CleanupLoop() TTS_EXCLUDES(cleanup_mu_);
  // Waits for a cleanup request and takes it (true), or for the stop
  // (false).
  bool TakeCleanupRequest() TTS_EXCLUDES(cleanup_mu_);
  void CleanupOnce();

  const Options options_;

  sync::Mutex mu_;
  int fd_ TTS_GUARDED_BY(mu_) = -1;       // owned
  int64_t size_ TTS_GUARDED_BY(mu_) = 0;  // bytes in the open file

  // Taken after mu_ when both are held.
  sync::Mutex cleanup_mu_ TTS_ACQUIRED_AFTER(mu_);
  sync::CondVar cleanup_cv_;
  bool cleanup_pending_ TTS_GUARDED_BY(cleanup_mu_) = false;  // the one request slot
  bool cleanup_running_ TTS_GUARDED_BY(cleanup_mu_) = false;
  bool stopping_ TTS_GUARDED_BY(cleanup_mu_) = false;
  std::thread cleanup_thread_ TTS_GUARDED_BY(cleanup_mu_);  // started by the first request
};

}  // namespace tts::logging
