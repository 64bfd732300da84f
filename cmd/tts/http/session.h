// SPDX-License-Identifier: MIT
// One client connection, served on the one thread of its IoThread.
#pragma once

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "cmd/tts/http/audio_worker.h"
#include "cmd/tts/http/io_thread.h"
#include "cmd/tts/http/piece_hand_off.h"
#include "cmd/tts/http/router.h"
#include "cmd/tts/http/server_options.h"

namespace tts {

// Serves the requests of one connection in order: reads a request, answers
// it (the router's fixed answers at once, audio requests through the audio
// worker), and only then reads the next. Lives on its I/O thread; kept alive
// by the handlers and audio calls that hold it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // options and worker outlive the session.
  Session(tcp::socket socket, IoThread& home, const ServerOptions& options, AudioWorker& worker);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start();

  // Closes the connection when its deadline has passed. On its thread.
  void CheckDeadline(Clock::time_point now);

  // For the audio writer, on the worker thread: hands piece to the
  // session's thread and blocks until it is written (true) or the
  // connection failed or stalled (false).
  bool WriteFromWorker(std::string piece);
  // For the audio writer: ends a connection whose answer failed midway.
  void CloseFromWorker();
  // For the audio writer, on any thread: whether the connection has closed
  // (also because the client hung up while its request waited).
  bool ClientClosed() { return hand_off_.Closed(); }
  // The server stops (on its thread): closes the connection unless it is
  // answering a request; then it closes after the answer.
  void OnServerStopping();
  // Closes the connection now (on its thread).
  void Close();
  // For the audio writer: processing has ended. Hands session (the writer's
  // reference) to the session's thread; sent tells whether an answer was
  // written.
  static void PostAudioDone(std::shared_ptr<Session> session, bool sent, bool completed);

 private:
  // What follows a write, on the session's thread; written tells whether
  // all of it went out (if not, the session has closed).
  using AfterWrite = void (Session::*)(bool written);

  void ReadRequest();
  // When the header of a request that has begun must be complete.
  Clock::time_point HeaderDeadline() const;
  // Feeds the input that has arrived to the parser; reads more while the
  // request is incomplete, then answers it.
  void Parse();
  void ReadMore();
  void OnRead(boost::system::error_code ec, size_t n);
  void OnReadError(boost::system::error_code ec);
  bool OnHeader();
  void Dispatch();
  void AnswerAndClose(int status);
  std::string MetricsPage() const;
  // The body of the page's info.json when that is the route, else empty.
  std::string UiInfo() const;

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
  const ServerOptions& options_;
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
