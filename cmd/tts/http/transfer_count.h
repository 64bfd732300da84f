// SPDX-License-Identifier: MIT
// The answers that connections are writing on their own, for a stop that
// waits for them.
#pragma once

#include <chrono>
#include <cstddef>

#include "pkg/sync/sync.h"

namespace tts {

// Counts the answers handed to connections and not yet written (or failed).
// Thread-safe; outlives every Token.
class TransferCount {
 public:
  // One answer in flight, from the moment it is handed over until the
  // token is destroyed (on whatever thread).
  class Token {
   public:
    Token() = default;
    explicit Token(TransferCount* count) : count_(count) {}
    Token(Token&& other) noexcept : count_(other.count_) { other.count_ = nullptr; }
    Token& operator=(Token&& other) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { Release(); }

    void Release();

   private:
    TransferCount* count_ = nullptr;
  };

  Token Begin() TTS_EXCLUDES(mu_);
  size_t InFlight() const TTS_EXCLUDES(mu_);
  // Waits until no answer is in flight or the deadline passes: true when
  // none is.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) TTS_EXCLUDES(mu_);

 private:
  void End() TTS_EXCLUDES(mu_);

  mutable sync::Mutex mu_;
  sync::CondVar idle_;
  size_t in_flight_ TTS_GUARDED_BY(mu_) = 0;
};

}  // namespace tts
