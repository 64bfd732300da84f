// SPDX-License-Identifier: MIT
// An I/O thread of the server and the sessions it serves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tts {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class Session;

// An io_context run by exactly one thread, and the sessions it serves. Since
// one thread runs every handler of a session, the context is the session's
// strand: no locks and no strand objects on the request path. A sweeper on
// the same thread closes sessions whose deadline has passed, once a second,
// so reads and writes need no timer of their own.
//
// The thread also keeps, in arrival order, the sessions that wait for a
// request's header (new and idle keep-alive connections, trickled headers):
// they are the first to go when the server has too many connections.
class IoThread {
 public:
  // open counts the sessions of every IoThread of a server.
  explicit IoThread(std::atomic<size_t>& open) : context_(1), sweeper_(context_), open_(open) {}
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context& context() { return context_; }

  // Starts the sweeper; call before running the context.
  void StartSweeper();
  void StopSweeper();

  // On this thread only.
  std::list<Session*>::iterator Link(Session* session);
  void Unlink(std::list<Session*>::iterator it);
  std::list<Session*>::iterator LinkWaiting(Session* session);
  void UnlinkWaiting(std::list<Session*>::iterator it);
  // Closes the session that has waited longest for a request header; false
  // when no session waits for one.
  bool ShedOldestWaiting();
  // The server stops: closes the sessions that are not answering a request
  // and has the others close after their answer.
  void StopSessions();
  bool stopping() const { return stopping_; }

 private:
  void Sweep();

  std::list<Session*> sessions_;  // used on this thread only
  std::list<Session*> waiting_;   // used on this thread only: oldest first
  bool stopping_ = false;         // used on this thread only
  asio::io_context context_;
  asio::steady_timer sweeper_;
  std::atomic<size_t>& open_;
};

}  // namespace tts
