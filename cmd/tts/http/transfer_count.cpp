// SPDX-License-Identifier: MIT
#include "cmd/tts/http/transfer_count.h"

namespace tts {

// Ends the count this token already holds before taking over the other's; otherwise that answer
// would stay counted and WaitIdle could not see zero.
TransferCount::Token& TransferCount::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    Release();
    count_ = other.count_;
    other.count_ = nullptr;
  }
  return *this;
}

// Clearing count_ makes a second call, such as the destructor's, do nothing.
void TransferCount::Token::Release() {
  if (count_ == nullptr) return;
  count_->End();
  count_ = nullptr;
}

TransferCount::Token TransferCount::Begin() {
  sync::MutexLock lock(mu_);
  ++in_flight_;
  return Token(this);
}

void TransferCount::End() {
  sync::MutexLock lock(mu_);
  if (--in_flight_ == 0) idle_.NotifyAll();
}

size_t TransferCount::InFlight() const {
  sync::MutexLock lock(mu_);
  return in_flight_;
}

bool TransferCount::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  sync::MutexLock lock(mu_);
  while (in_flight_ > 0) {
    // After a timeout the count decides, as the last End may coincide with the deadline.
    if (!idle_.WaitUntil(mu_, deadline)) return in_flight_ == 0;
  }
  return true;
}

}  // namespace tts
