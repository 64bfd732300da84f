// SPDX-License-Identifier: MIT
// The audio worker's watchdog. The engine runs inside the service and cannot
// be stopped when it hangs; a service whose worker hangs answers its
// liveness page but no audio request again. So a step of the worker that
// overruns its limit ends the process (fatal log line, exit status 1), for
// the service manager to start it afresh (the systemd units restart it).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/sync/sync.h"

namespace tts {

// One thread that waits for the deadline of the step being watched. At most
// one step is watched at a time (there is one audio worker). Thread-safe.
class Watchdog {
 public:
  Watchdog();
  ~Watchdog();  // stops watching and joins the thread
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Watches a step from its construction to its destruction.
  class Watch {
   public:
    explicit Watch(Watchdog* dog) : dog_(dog) {}
    Watch(Watch&& other) noexcept : dog_(std::exchange(other.dog_, nullptr)) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    Watch& operator=(Watch&&) = delete;
    ~Watch() {
      if (dog_ != nullptr) dog_->Disarm();
    }

   private:
    Watchdog* dog_;
  };

  // What shows that a step is working: the file it writes growing.
  struct Progress {
    std::string path;  // the speech scratch file the engine writes
    // When set, the most audio the file may hold (see speech_length.h):
    // growth past that size is no progress, and the file is cut back to one
    // byte past it as often as it is seen larger, so an engine that does
    // not stop there costs no more disk (and the check after the engine
    // still sees the limit passed).
    std::optional<std::chrono::seconds> max_audio;
  };

  // Starts watching the step named what (e.g. "engine"): when it has not
  // ended within limit, the files are removed (the request's scratch
  // files) and the process ends with the fatal log line
  // "<what> did not finish within N s". With progress, limit is the longest
  // time without progress instead: the file is looked at ten times a limit
  // (at least once a second), every look that finds it grown starts the
  // limit afresh, and the fatal line says "<what> made no progress for N s".
  // Replaces a watch still armed.
  [[nodiscard]] Watch Arm(std::string what, std::chrono::seconds limit, std::vector<std::string> files,
                          std::optional<Progress> progress = std::nullopt) TTS_EXCLUDES(mu_);

 private:
  void Disarm() TTS_EXCLUDES(mu_);
  void Run() TTS_EXCLUDES(mu_);
  // Looks at the progress file: moves the deadline on when it has grown,
  // cuts it back when it is past its limit.
  void Look(std::chrono::steady_clock::time_point now) TTS_REQUIRES(mu_);

  sync::Mutex mu_;
  sync::CondVar wake_;
  bool armed_ TTS_GUARDED_BY(mu_) = false;
  bool stopping_ TTS_GUARDED_BY(mu_) = false;
  std::string what_ TTS_GUARDED_BY(mu_);
  std::chrono::seconds limit_ TTS_GUARDED_BY(mu_){0};
  std::chrono::steady_clock::time_point deadline_ TTS_GUARDED_BY(mu_);
  std::vector<std::string> files_ TTS_GUARDED_BY(mu_);
  std::optional<Progress> progress_ TTS_GUARDED_BY(mu_);
  uint64_t seen_size_ TTS_GUARDED_BY(mu_) = 0;  // of the progress file at the last look
  bool over_ TTS_GUARDED_BY(mu_) = false;       // the file passed its audio limit
  std::chrono::steady_clock::time_point next_look_ TTS_GUARDED_BY(mu_);
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace tts
