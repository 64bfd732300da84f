// SPDX-License-Identifier: MIT
// Tells the service manager that the server's I/O loops still turn: the
// "WATCHDOG=1" notices behind systemd's WatchdogSec=.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tts {

// A timer on each I/O loop notes when that loop last ran it; the timer on
// the first loop calls ping when every loop has done so within the last
// half interval. A loop that is wedged (a handler that never returns) stops
// the pings, and the service manager ends the process once interval has
// passed without one. Timers tick every quarter interval. Start before the
// loops run; the loops' io_contexts must outlive this object, and Stop (or
// stopping the loops) must come before it is destroyed.
class LoopWatchdog {
 public:
  LoopWatchdog(std::vector<boost::asio::io_context*> loops, std::chrono::milliseconds interval,
               std::function<void()> ping);
  LoopWatchdog(const LoopWatchdog&) = delete;
  LoopWatchdog& operator=(const LoopWatchdog&) = delete;

  void Start();
  // Cancels the timers, each on its own loop; thread-safe.
  void Stop();

 private:
  struct Loop {
    explicit Loop(boost::asio::io_context& context) : context(context), timer(context) {}
    boost::asio::io_context& context;
    boost::asio::steady_timer timer;
    std::atomic<std::chrono::steady_clock::rep> last_turn{0};  // steady_clock ticks
  };

  void Arm(Loop& loop, bool first);

  std::vector<std::unique_ptr<Loop>> loops_;
  std::chrono::milliseconds interval_;
  std::function<void()> ping_;
};

}  // namespace tts
