// SPDX-License-Identifier: MIT
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/chainmonitoring/context.h"

namespace tts::chainmonitoring {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ContextTest, CancelWakesWaitersAndStays) {
  ContextWithCancel signal = NewCancelContext();
  EXPECT_FALSE(signal.ctx.WaitUntil(Clock::now() + 10ms));
  // Both monitoring threads wait on the one signal; raising it wakes each.
  std::atomic<int> waiting{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([ctx = signal.ctx, &waiting] {
      ++waiting;
      EXPECT_TRUE(ctx.WaitUntil(Clock::now() + 60s));
    });
  }
  while (waiting < 2) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);  // most likely asleep in the wait by now
  signal.cancel();
  for (auto& waiter : waiters) waiter.join();
  signal.cancel();
  EXPECT_TRUE(signal.ctx.Done());
  EXPECT_TRUE(signal.ctx.WaitUntil(Clock::now() + 1h));  // at once
}

TEST(TickerTest, StopWinsAndEndsTheWait) {
  ContextWithCancel signal = NewCancelContext();
  Ticker ticker(1h);
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    signal.cancel();
  });
  EXPECT_FALSE(ticker.Wait(signal.ctx));
  stopper.join();
}

// The ticks keep their schedule after a stall: the one tick that fell due
// during it comes at once, the ticks after it at their planned times. The
// stall ends half a period before the next planned tick, so a timer that
// drifted (next tick one period after the late one: 5.5 periods) or queued
// the missed ticks (at once) is told apart from the right one (5 periods)
// by half a period, which leaves a busy machine wide margins.
TEST(TickerTest, StallLeavesOnePendingTickWithoutDrift) {
  constexpr std::chrono::milliseconds kPeriod = 1s;
  ContextWithCancel signal = NewCancelContext();
  const auto start = Clock::now();
  Ticker ticker(kPeriod);

  ASSERT_TRUE(ticker.Wait(signal.ctx));
  EXPECT_GE(Clock::now() - start, kPeriod);

  // Ticks 2 to 4 fall due during this stall; one of them stays pending.
  std::this_thread::sleep_until(start + 4 * kPeriod + kPeriod / 2);
  ASSERT_TRUE(ticker.Wait(signal.ctx));
  EXPECT_LT(Clock::now() - start, 5 * kPeriod - 100ms);

  // The next is tick 5, on the original schedule.
  ASSERT_TRUE(ticker.Wait(signal.ctx));
  const auto fifth = Clock::now() - start;
  EXPECT_GE(fifth, 5 * kPeriod);
  EXPECT_LT(fifth, 5 * kPeriod + kPeriod / 2 - 100ms);
}

}  // namespace
}  // namespace tts::chainmonitoring
