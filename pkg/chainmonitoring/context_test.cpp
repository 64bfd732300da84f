#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/chainmonitoring/context.h"

namespace tts::chainmonitoring {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ContextTest, CancelWakesWaitersAndStays) {
  ContextWithCancel signal = NewCancelContext();
  EXPECT_FALSE(signal.ctx.WaitUntil(Clock::now() + 10ms));
  std::thread waiter([ctx = signal.ctx] { EXPECT_TRUE(ctx.WaitUntil(Clock::time_point::max())); });
  signal.cancel();
  waiter.join();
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
// during it comes at once, the ticks after it at their planned times.
// Margins are wide, since the machine may be busy.
TEST(TickerTest, StallLeavesOnePendingTickWithoutDrift) {
  constexpr auto kPeriod = 300ms;
  ContextWithCancel signal = NewCancelContext();
  const auto start = Clock::now();
  Ticker ticker(kPeriod);

  ASSERT_TRUE(ticker.Wait(signal.ctx));
  EXPECT_GE(Clock::now() - start, kPeriod);

  // Ticks 2 to 4 fall due during this stall; one of them stays pending.
  std::this_thread::sleep_until(start + 4 * kPeriod + 100ms);
  const auto before_pending = Clock::now();
  ASSERT_TRUE(ticker.Wait(signal.ctx));
  EXPECT_LT(Clock::now() - before_pending, 100ms);

  // The next is tick 5, on the original schedule.
  ASSERT_TRUE(ticker.Wait(signal.ctx));
  const auto fifth = Clock::now() - start;
  EXPECT_GE(fifth, 5 * kPeriod);
  EXPECT_LT(fifth, 5 * kPeriod + 150ms);
}

}  // namespace
}  // namespace tts::chainmonitoring
