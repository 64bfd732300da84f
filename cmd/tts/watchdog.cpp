// SPDX-License-Identifier: MIT
#include "cmd/tts/watchdog.h"

#include <unistd.h>

#include <utility>

#include "pkg/logging/logging.h"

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

Watchdog::Watch Watchdog::Arm(std::string what, std::chrono::seconds limit, std::vector<std::string> files) {
  {
    sync::MutexLock lock(mu_);
    armed_ = true;
    what_ = std::move(what);
    limit_ = limit;
    deadline_ = std::chrono::steady_clock::now() + limit;
    files_ = std::move(files);
  }
  wake_.NotifyAll();
  return Watch(this);
}

void Watchdog::Disarm() {
  {
    sync::MutexLock lock(mu_);
    armed_ = false;
    files_.clear();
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
    if (std::chrono::steady_clock::now() < deadline_) {
      wake_.WaitUntil(mu_, deadline_);
      continue;
    }
    // The worker is stuck in the step and holds the service lock: nothing
    // but a new process brings the service back.
    for (const std::string& f : files_) ::unlink(f.c_str());
    logging::Fatalf("{} did not finish within {} s", what_, limit_.count());
  }
}

}  // namespace tts
