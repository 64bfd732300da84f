// One client connection, and the I/O thread that serves it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "cmd/tts/http/dispatch_audio.h"
#include "cmd/tts/http/router.h"

namespace tts {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Limits and time-outs of a connection.
struct SessionOptions {
  // Between requests (keep-alive): how long a connection may wait for the
  // first byte of its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // The whole time a request's header may take, from the connection's start
  // (first request) or from its first byte (later requests); not extended
  // by each byte, so a header trickled byte by byte is cut.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // While a request's body is read: the longest time without progress.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  // While an answer is written: the longest time without progress.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  // After the last answer of a connection: how long unread input is drained
  // before the connection closes (so that the client sees the answer).
  std::chrono::milliseconds linger_timeout = std::chrono::seconds(2);
  // The metrics page: its path (empty: none) and its text, made on the I/O
  // thread (it must not block).
  std::string metrics_path;
  std::function<std::string()> metrics_page;
  // The page to try the service: its path (empty: none) and the body of its
  // info.json.
  std::string ui_path;
  std::string ui_info;
  uint32_t header_limit = 1 << 20;         // bytes of a request's header
  uint64_t body_limit = uint64_t{64} << 20;  // bytes of a request's body; more: 413
};

class Session;

// The hand-off of an answer's pieces from the audio worker to the I/O thread
// of its connection. The worker offers one piece at a time and waits until
// the I/O thread has written it, or the connection has closed; the piece
// belongs to this object meanwhile, so neither thread points into the
// other's memory. Thread-safe: Offer on the worker, the rest on the I/O
// thread.
//
//   idle --Offer--> offered --Take--> writing --Done--> idle
//   any --Close--> closed (a waiting Offer and every later one return false)
class PieceHandOff {
 public:
  // Worker: stores piece, calls wake (which must have the I/O thread call
  // Take and then Done), and blocks until the piece has been written (true)
  // or the connection closed (false).
  template <typename Wake>
  bool Offer(std::string piece, Wake wake) {
    {
      std::scoped_lock lock(mu_);
      if (closed_) return false;
      piece_ = std::move(piece);
      state_ = State::kOffered;
    }
    wake();
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return state_ == State::kIdle || closed_; });
    return state_ == State::kIdle && written_;
  }

  // I/O thread: the piece offered, to be written; it stays in place until
  // Done. nullptr when none is offered or the connection has closed.
  const std::string* Take();
  // I/O thread: the piece taken has been written completely, or not.
  void Done(bool written);
  // I/O thread: the connection has closed.
  void Close();
  // Any thread: whether Close was called.
  bool Closed();

 private:
  enum class State { kIdle, kOffered, kWriting };

  std::mutex mu_;
  std::condition_variable changed_;
  State state_ = State::kIdle;  // guarded by mu_
  bool written_ = false;        // guarded by mu_: the last piece's outcome
  bool closed_ = false;         // guarded by mu_
  std::string piece_;           // guarded by mu_ until taken; the I/O thread's until Done
};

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

// Serves the requests of one connection in order: reads a request, answers
// it (the router's fixed answers at once, audio requests through the audio
// worker), and only then reads the next. Lives on its I/O thread; kept alive
// by the handlers and audio calls that hold it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, IoThread& home, const SessionOptions& options, AudioWorker& worker);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start();

  // Closes the connection when its deadline has passed. On its thread.
  void CheckDeadline(Clock::time_point now);

  // For the audio responder, on the worker thread: hands piece to the
  // session's thread and blocks until it is written (true) or the
  // connection failed or stalled (false).
  bool WriteFromWorker(std::string piece);
  // For the audio responder: ends a connection whose answer failed midway.
  void CloseFromWorker();
  // For the audio responder, on any thread: whether the connection has
  // closed (also because the client hung up while its request waited).
  bool ClientClosed() { return hand_off_.Closed(); }
  // The server stops (on its thread): closes the connection unless it is
  // answering a request; then it closes after the answer.
  void OnServerStopping();
  // Closes the connection now (on its thread).
  void Close();
  // For the audio responder: processing has ended. Hands session (the
  // responder's reference) to the session's thread; sent tells whether an
  // answer was written.
  static void PostAudioDone(std::shared_ptr<Session> session, bool sent, bool completed);

 private:
  // What follows a write, on the session's thread; written tells whether
  // all of it went out (if not, the session has closed).
  using AfterWrite = void (Session::*)(bool written);

  void ReadRequest();
  // Feeds the input that has arrived to the parser; reads more while the
  // request is incomplete, then answers it.
  void Parse();
  void ReadMore();
  void OnRead(boost::system::error_code ec, size_t n);
  void OnReadError(boost::system::error_code ec);
  bool OnHeader();
  void Dispatch();
  void AnswerAndClose(int status);

  void WriteAnswer(std::string answer);
  void WriteStatic(const std::string& answer);
  // Writes data, which must stay in place until then runs.
  void Write(std::string_view data, AfterWrite then);
  void WriteSome();
  void OnWrite(boost::system::error_code ec, size_t n);
  void AfterAnswer(bool written);
  void AfterContinue(bool written);
  void WritePiece();
  void AfterPiece(bool written);
  void NextRequest();
  void OnAudioDone(bool sent, bool completed);

  void Linger();
  void Drain();
  // While the request waits for the worker: notices a client that hangs up.
  void WatchClient();
  void OnClientActivity(boost::system::error_code ec);
  void StartWaiting();
  void StopWaiting();

  tcp::socket socket_;
  IoThread& home_;
  std::list<Session*>::iterator link_;
  bool linked_ = false;
  const SessionOptions& options_;
  AudioWorker& worker_;

  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  RouteResult route_;
  bool routed_ = false;
  unsigned version_ = 11;     // of the request being answered
  bool keep_alive_ = true;    // the connection stays open after the answer
  bool head_ = false;

  std::string out_;           // an answer being written, unless static
  std::string_view writing_;  // what is left of the write in progress
  AfterWrite after_write_ = nullptr;
  PieceHandOff hand_off_;     // the only member the worker touches

  // What the connection is doing, for a server that stops or sheds.
  enum class Phase { kReading, kWorker, kWriting, kLingering };
  Phase phase_ = Phase::kReading;
  std::list<Session*>::iterator waiting_link_;
  bool waiting_ = false;      // in home_'s list of sessions waiting for a header
  bool first_request_ = true;

  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point header_deadline_ = Clock::time_point::max();
  bool closed_ = false;
};

}  // namespace tts
