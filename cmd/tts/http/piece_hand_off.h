// SPDX-License-Identifier: MIT
// The hand-off of an answer's pieces from the audio worker to the I/O
// thread of its connection.
#pragma once

#include <string>
#include <utility>

#include "pkg/sync/sync.h"

namespace tts {

// The worker offers one piece at a time and waits until the I/O thread has
// written it, or the connection has closed; the piece belongs to this object
// meanwhile, so neither thread points into the other's memory. Thread-safe:
// Offer on the worker, the rest on the I/O thread.
//
//   idle --Offer--> offered --Take--> writing --Done--> idle
//   any --Close--> closed (a waiting Offer and every later one return false)
class PieceHandOff {
 public:
  // Worker: stores piece, calls wake (which must have the I/O thread call
  // Take and then Done), and blocks until the piece has been written (true)
  // or the connection closed (false).
  template <typename Wake>
  bool Offer(std::string piece, Wake wake) TTS_EXCLUDES(mu_) {
    {
      sync::MutexLock lock(mu_);
      if (closed_) return false;
      piece_ = std::move(piece);
      state_ = State::kOffered;
    }
    wake();
    sync::MutexLock lock(mu_);
    while (state_ != State::kIdle && !closed_) changed_.Wait(mu_);
    return state_ == State::kIdle && written_;
  }

  // I/O thread: the piece offered, to be written; it stays in place until
  // Done. nullptr when none is offered or the connection has closed.
  const std::string* Take() TTS_EXCLUDES(mu_);
  // I/O thread: the piece taken has been written completely, or not.
  void Done(bool written) TTS_EXCLUDES(mu_);
  // I/O thread: the connection has closed.
  void Close() TTS_EXCLUDES(mu_);
  // Any thread: whether Close was called.
  bool Closed() TTS_EXCLUDES(mu_);

 private:
  enum class State { kIdle, kOffered, kWriting };

  sync::Mutex mu_;
  sync::CondVar changed_;
  State state_ TTS_GUARDED_BY(mu_) = State::kIdle;
  bool written_ TTS_GUARDED_BY(mu_) = false;  // the last piece's outcome
  bool closed_ TTS_GUARDED_BY(mu_) = false;
  // Once taken, the I/O thread reads it through Take's pointer until Done.
  std::string piece_ TTS_GUARDED_BY(mu_);
};

}  // namespace tts
