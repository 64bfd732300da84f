// SPDX-License-Identifier: MIT
#include "cmd/tts/http/piece_hand_off.h"

namespace tts {

const std::string* PieceHandOff::Take() {
  sync::MutexLock lock(mu_);
  // A second Take before Done also gets nullptr, because the state is then kWriting.
  if (closed_ || state_ != State::kOffered) return nullptr;
  state_ = State::kWriting;
  return &piece_;
}

void PieceHandOff::Done(bool written) {
  {
    sync::MutexLock lock(mu_);
    state_ = State::kIdle;
    written_ = written;
  }
  changed_.NotifyAll();
}

void PieceHandOff::Close() {
  {
    sync::MutexLock lock(mu_);
    // state_ is left alone, so an Offer whose piece Done has already reported as written still
    // returns true.
    closed_ = true;
  }
  changed_.NotifyAll();
}

bool PieceHandOff::Closed() {
  sync::MutexLock lock(mu_);
  return closed_;
}

}  // namespace tts
