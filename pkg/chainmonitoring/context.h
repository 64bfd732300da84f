// SPDX-License-Identifier: MIT
// The stop signal of the monitoring threads and the periodic timer they wait
// on together with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "pkg/sync/sync.h"

namespace tts::chainmonitoring {

struct ContextWithCancel;
ContextWithCancel NewCancelContext();

// A stop signal that threads wait for. Copies share one signal. Once raised
// it stays raised. Thread-safe.
class Context {
 public:
  // True once the signal is raised.
  bool Done() const;
  // Waits until the signal is raised or the deadline passes; true when it
  // is raised (also when it already was, whatever the deadline).
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  friend ContextWithCancel NewCancelContext();
  struct State {
    sync::Mutex mu;
    sync::CondVar raised_cv;
    bool raised TTS_GUARDED_BY(mu) = false;
  };
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

struct ContextWithCancel {
  Context ctx;
  // Raises ctx and wakes every waiter; raising it again does nothing.
  std::function<void()> cancel;
};

// A new signal, not raised, with the operation that raises it.
ContextWithCancel NewCancelContext();

// A periodic timer whose ticks fall due at fixed times: one period, two
// periods and so on after its creation, so the schedule does not drift. At
// most one tick is pending: ticks that fall due while an earlier one is still
// pending are dropped. Used by one thread at a time.
class Ticker {
 public:
  // period must be positive.
  explicit Ticker(std::chrono::nanoseconds period);

  // Waits until a tick is pending or ctx is raised. Takes the tick and
  // returns true, or returns false when ctx is raised (which wins when both
  // are ready).
  bool Wait(const Context& ctx);

 private:
  std::chrono::steady_clock::time_point start_;
  std::chrono::nanoseconds period_;
  int64_t next_ = 1;  // number of the next tick not yet dropped or taken
};

}  // namespace tts::chainmonitoring
