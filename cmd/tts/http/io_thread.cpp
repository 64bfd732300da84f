// SPDX-License-Identifier: MIT
#include "cmd/tts/http/io_thread.h"

#include "cmd/tts/http/session.h"

namespace tts {

// Keeps the sessions of one thread in two lists of raw pointers and walks them from a timer that
// rearms itself. The iterators that linking returns stay valid while other sessions come and go,
// so each later removes its own entry without a search. Link and Unlink also keep the shared open
// count level with the session list.
void IoThread::StartSweeper() {
  sweeper_.expires_after(std::chrono::seconds(1));
  sweeper_.async_wait([this](boost::system::error_code ec) {
    // A cancelled wait arrives here with an error and ends the chain of rearming.
    if (ec) return;
    Sweep();
    StartSweeper();
  });
}

void IoThread::StopSweeper() { sweeper_.cancel(); }

void IoThread::Sweep() {
  const Clock::time_point now = Clock::now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session* session = *it++;  // closing unlinks only this one
    session->CheckDeadline(now);
  }
}

std::list<Session*>::iterator IoThread::Link(Session* session) {
  open_.fetch_add(1, std::memory_order_relaxed);
  return sessions_.insert(sessions_.end(), session);
}

void IoThread::Unlink(std::list<Session*>::iterator it) {
  sessions_.erase(it);
  open_.fetch_sub(1, std::memory_order_relaxed);
}

std::list<Session*>::iterator IoThread::LinkWaiting(Session* session) {
  // Appending keeps the longest waiter at the front, where ShedOldestWaiting takes it.
  return waiting_.insert(waiting_.end(), session);
}

void IoThread::UnlinkWaiting(std::list<Session*>::iterator it) { waiting_.erase(it); }

bool IoThread::ShedOldestWaiting() {
  if (waiting_.empty()) return false;
  waiting_.front()->Close();  // unlinks it
  return true;
}

void IoThread::StopSessions() {
  stopping_ = true;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session* session = *it++;  // closing unlinks only this one
    session->OnServerStopping();
  }
}

}  // namespace tts
