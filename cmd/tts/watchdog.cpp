// SPDX-License-Identifier: MIT
#include "cmd/tts/watchdog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "cmd/tts/speech_length.h"
#include "pkg/logging/logging.h"
#include "pkg/types/types.h"

namespace tts {

Watchdog::Watchdog() : thread_([this] { Run(); }) {}

Watchdog::~Watchdog() {
  {
    sync::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.NotifyAll();
  thread_.join();
}

namespace {

// How often a progress file is looked at: ten times a limit, at least once
// a second.
std::chrono::milliseconds lookInterval(std::chrono::seconds limit) {
  return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(limit) / 10,
                    std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

}  // namespace

Watchdog::Watch Watchdog::Arm(std::string what, std::chrono::seconds limit, std::vector<std::string> files,
                              std::optional<Progress> progress) {
  {
    sync::MutexLock lock(mu_);
    armed_ = true;
    what_ = std::move(what);
    limit_ = limit;
    const auto now = std::chrono::steady_clock::now();
    deadline_ = now + limit;
    files_ = std::move(files);
    progress_ = std::move(progress);
    seen_size_ = 0;
    over_ = false;
    next_look_ = now + lookInterval(limit);
  }
  wake_.NotifyAll();
  return Watch(this);
}

void Watchdog::Disarm() {
  {
    sync::MutexLock lock(mu_);
    armed_ = false;
    files_.clear();
    progress_.reset();
  }
  wake_.NotifyAll();
}

void Watchdog::Run() {
  sync::MutexLock lock(mu_);
  while (!stopping_) {
    if (!armed_) {
      wake_.Wait(mu_);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (progress_ && now >= next_look_) {
      Look(now);
      next_look_ = now + lookInterval(limit_);
      continue;
    }
    if (now < deadline_) {
      wake_.WaitUntil(mu_, progress_ ? std::min(deadline_, next_look_) : deadline_);
      continue;
    }
    // The worker is stuck in the step and holds the service lock: nothing
    // but a new process brings the service back.
    for (const std::string& f : files_) ::unlink(f.c_str());
    if (over_) {
      logging::Fatalf("{} went on past max_audio_length_in_sec for {} s", what_, limit_.count());
    } else if (progress_) {
      logging::Fatalf("{} made no progress for {} s", what_, limit_.count());
    }
    logging::Fatalf("{} did not finish within {} s", what_, limit_.count());
  }
}

void Watchdog::Look(std::chrono::steady_clock::time_point now) {
  // Not following a link: the file is the service's own.
  const types::UniqueFd fd(::open(progress_->path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (progress_->max_audio) {
    const uint64_t most = speechBytesLimit(readWavLayout(fd.get()), *progress_->max_audio);
    if (size > most + 1) {
      over_ = true;
      // Disk blocks past the limit are given back; the engine's further
      // writes land past a hole. One byte past it stays, so that the check
      // after the engine sees the limit passed.
      if (::ftruncate(fd.get(), static_cast<off_t>(most + 1)) != 0) {
        logging::Debugf("cutting {} back failed: {}", progress_->path, types::SystemErrorText(errno));
      }
    }
  }
  if (size > seen_size_ && !over_) deadline_ = now + limit_;
  seen_size_ = size;
}

}  // namespace tts
