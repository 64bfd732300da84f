// SPDX-License-Identifier: MIT
#include "pkg/chainmonitoring/context.h"

#include <limits>

namespace tts::chainmonitoring {

bool Context::Done() const {
  State& state = *state_;
  sync::MutexLock lock(state.mu);
  return state.raised;
}

bool Context::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  State& state = *state_;
  sync::MutexLock lock(state.mu);
  while (!state.raised) {
    if (!state.raised_cv.WaitUntil(state.mu, deadline)) return state.raised;
  }
  return true;
}

ContextWithCancel NewCancelContext() {
  auto state = std::make_shared<Context::State>();
  auto cancel = [state] {
    {
      sync::MutexLock lock(state->mu);
      state->raised = true;
    }
    state->raised_cv.NotifyAll();
  };
  return ContextWithCancel{Context(state), cancel};
}

Ticker::Ticker(std::chrono::nanoseconds period)
    : start_(std::chrono::steady_clock::now()), period_(period) {}

namespace {
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// start + n * period, held at the end of the clock's range instead of
// overflowing, for periods of centuries.
steady_clock::time_point DueTime(steady_clock::time_point start, int64_t n, nanoseconds period) {
  int64_t offset = 0;
  int64_t due = 0;
  if (__builtin_mul_overflow(n, period.count(), &offset) ||
      __builtin_add_overflow(start.time_since_epoch().count(), offset, &due)) {
    return steady_clock::time_point::max();
  }
  return steady_clock::time_point(nanoseconds(due));
}
}  // namespace

bool Ticker::Wait(const Context& ctx) {
  if (ctx.WaitUntil(DueTime(start_, next_, period_))) return false;
  // Every tick due by now is taken as this one; the next is the first that
  // falls due later.
  const auto elapsed = steady_clock::now() - start_;
  next_ = elapsed / period_ + 1;
  return true;
}

}  // namespace tts::chainmonitoring
