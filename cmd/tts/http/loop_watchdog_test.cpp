// SPDX-License-Identifier: MIT
// The loop watchdog on two real io_contexts: pings while both loops turn,
// none while one of them is wedged, and pings again once it runs.
#include "cmd/tts/http/loop_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace tts {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool WaitFor(const std::atomic<int>& count, int n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (count.load() < n) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(LoopWatchdogTest, PingsOnlyWhileEveryLoopTurns) {
  asio::io_context first, second;
  auto keep_first = asio::make_work_guard(first);
  auto keep_second = asio::make_work_guard(second);
  std::atomic<int> pings{0};
  // Ticks every 100 ms; a loop that has not turned for 200 ms stops them.
  LoopWatchdog watchdog({&first, &second}, 400ms, [&] { ++pings; });
  watchdog.Start();
  std::thread a([&] { first.run(); });
  std::thread b([&] { second.run(); });

  EXPECT_TRUE(WaitFor(pings, 3, 10s)) << pings;

  // The second loop wedges for a second and a half.
  std::promise<void> release;
  std::promise<void> wedged;
  asio::post(second, [&] {
    wedged.set_value();
    release.get_future().wait();
  });
  wedged.get_future().wait();
  std::this_thread::sleep_for(400ms);  // its last turn is now stale
  const int before = pings.load();
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(pings.load(), before) << "pinged while a loop was wedged";
  release.set_value();
  EXPECT_TRUE(WaitFor(pings, before + 2, 10s)) << pings;

  watchdog.Stop();
  keep_first.reset();
  keep_second.reset();
  a.join();
  b.join();
}

}  // namespace
}  // namespace tts
