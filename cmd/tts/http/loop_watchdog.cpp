// SPDX-License-Identifier: MIT
#include "cmd/tts/http/loop_watchdog.h"

#include <utility>

#include <boost/asio/post.hpp>

namespace tts {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Each loop's timer handler stamps that loop's last_turn and arms the timer again, so a blocked
// loop simply stops stamping. The first loop's handler also reads the stamps of the others, which
// is why they are atomic, and runs ping on its own thread.
LoopWatchdog::LoopWatchdog(std::vector<asio::io_context*> loops, std::chrono::milliseconds interval,
                           std::function<void()> ping)
    : interval_(interval), ping_(std::move(ping)) {
  for (asio::io_context* context : loops) loops_.push_back(std::make_unique<Loop>(*context));
}

void LoopWatchdog::Start() {
  const auto now = Clock::now().time_since_epoch().count();
  for (size_t i = 0; i < loops_.size(); ++i) {
    // Seeds the stamp, so that a first tick does not measure a loop against time zero.
    loops_[i]->last_turn = now;
    Arm(*loops_[i], i == 0);
  }
}

void LoopWatchdog::Stop() {
  for (auto& loop : loops_) asio::post(loop->context, [&timer = loop->timer] { timer.cancel(); });
}

void LoopWatchdog::Arm(Loop& loop, bool first) {
  loop.timer.expires_after(interval_ / 4);
  loop.timer.async_wait([this, &loop, first](boost::system::error_code ec) {
    if (ec) return;
    const Clock::time_point now = Clock::now();
    loop.last_turn = now.time_since_epoch().count();
    if (first) {
      bool all_turned = true;
      for (const auto& other : loops_) {
        // Another loop may stamp after now was taken; the negative difference counts as turned.
        const Clock::time_point turned{Clock::duration(other->last_turn.load())};
        all_turned = all_turned && now - turned <= interval_ / 2;
      }
      if (all_turned) ping_();
    }
    Arm(loop, first);
  });
}

}  // namespace tts
