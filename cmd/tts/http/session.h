// SPDX-License-Identifier: MIT
// One client connection, served on the one thread of its IoThread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "cmd/tts/http/audio_worker.h"
#include "cmd/tts/http/io_thread.h"
#include "cmd/tts/http/router.h"
#include "cmd/tts/http/server_options.h"
#include "cmd/tts/http/transfer_count.h"
#include "cmd/tts/http/wire_answer.h"

namespace tts {

// Serves the requests of one connection in order: reads a request, answers
// it (the router's fixed answers at once, audio requests through the audio
// worker), and only then reads the next. Lives on its I/O thread; kept alive
// by the handlers and audio calls that hold it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // options, worker and transfers outlive the session.
  Session(tcp::socket socket, IoThread& home, const ServerOptions& options, AudioWorker& worker,
          TransferCount& transfers);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start();

  // Closes the connection when its deadline has passed, or when the answer
  // it writes goes below the minimum send rate. On its thread.
  void CheckDeadline(Clock::time_point now);

  // For the audio writer, on the worker thread: hands the answer to the
  // session's thread, which writes it on its own; counted in transfers
  // until it has been written or has failed.
  static void PostAnswer(std::shared_ptr<Session> session, WireAnswer answer);
  // For the audio writer, on any thread: whether the connection has closed
  // (also because the client hung up while its request waited).
  bool ClientClosed() const { return closed_for_worker_.load(std::memory_order_acquire); }
  // The server stops (on its thread): closes the connection unless it is
  // answering a request; then it closes after the answer.
  void OnServerStopping();
  // Closes the connection now (on its thread).
  void Close();
  // For the audio writer: processing has ended (completed false: it failed).
  // Hands session (the writer's reference) to the session's thread, which
  // runs answered (when set) once the answer is written or has failed.
  static void PostAudioDone(std::shared_ptr<Session> session, bool completed, std::function<void()> answered);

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
  // Answers status with reason (in "Tts-Error", and logged as a refusal)
  // and closes the connection.
  void AnswerAndClose(int status, std::string_view reason);
  // 403 for a request from a foreign web page, before its body is read.
  void RefuseForeignOrigin(const std::string& reason);
  // Whether the request carries an API key that is accepted (always, when
  // no keys are set); if not, answers 401 and closes after it.
  bool CheckKey(const Request& request);
  // Whether the route answers in the speech API's form (errors as its
  // JSON envelope).
  bool SpeechRoute() const;
  // An error answer of the speech API: the envelope, and reason in
  // "Tts-Error".
  std::string SpeechError(int status, std::string_view reason, std::string_view code,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> more = {}) const;
  std::string MetricsPage() const;
  // The body of the page's info.json when that is the route, else empty.
  std::string UiInfo() const;

  // Writes a whole answer, with the "Date" field added.
  void WriteAnswer(std::string answer);
  // Writes data, which must stay in place until then runs.
  void Write(std::string_view data, AfterWrite then);
  void WriteSome();
  void OnWrite(boost::system::error_code ec, size_t n);
  void AfterAnswer(bool written);
  void AfterContinue(bool written);
  void NextRequest();
  void OnAudioDone(bool completed, std::function<void()> answered);

  // The answer the worker handed over: written from this thread, without
  // waiting for the worker.
  void StartAnswer(WireAnswer answer, TransferCount::Token token);
  void SendAnswer();
  // Sends up to length bytes of the answer's file at offset; as send(2).
  ssize_t SendFromFile(uint64_t offset, uint64_t length);
  void OnAnswerWritten();
  void EndAnswer();
  void RunAnswered();
  // Whether the client of the audio answer keeps the minimum send rate,
  // given what the socket has had acknowledged; if not, cuts it (false).
  bool CheckSendRate(Clock::time_point now, uint64_t acknowledged);
  // Closes a connection whose answer has not been taken, with a warning
  // that names the client, the bytes sent and taken, and the rate.
  void Cut(std::string_view why, Clock::time_point now, uint64_t acknowledged);
  // For a fixed answer: the write time-out from now.
  void SetWriteDeadline();
  // For an audio answer: the minimum send rate applies instead, if there
  // is one.
  void SetAnswerDeadline();
  // Bytes of the connection the socket holds still unacknowledged
  // (SIOCOUTQ), and those the client has acknowledged.
  uint64_t Unacknowledged();
  uint64_t Acknowledged();
  // Ends the connection once the client has taken what the socket holds.
  void Flush();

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

  // The audio request of the connection: its processing and its answer.
  TransferCount& transfers_;
  bool awaiting_audio_ = false;          // queued or processed: its "done" is to come
  std::function<void()> answered_;       // given with the "done"; run at the answer's end
  std::optional<WireAnswer> answer_;     // handed over and being written
  TransferCount::Token answer_token_;    // counts answer_ while it is written
  size_t answer_part_ = 0;               // the part being written
  uint64_t answer_at_ = 0;               // bytes of that part written: its text, then its file bytes
  uint64_t answer_sent_ = 0;             // bytes of the answer handed to the socket
  Clock::time_point answer_started_;
  uint64_t answer_size_ = 0;             // bytes of the last audio answer
  uint64_t answer_base_ = 0;             // sent_total_ when it began
  // The last audio answer is not all taken yet: the send-rate rule applies
  // (while it is written, and after, until the client has acknowledged it).
  bool watching_answer_ = false;
  uint64_t last_acknowledged_ = 0;
  uint64_t sent_total_ = 0;              // bytes handed to the socket on this connection
  bool flushing_ = false;                // ends once the client has taken what the socket holds
  bool read_file_ = false;               // the file system cannot send by itself: read, then send
  std::string file_buffer_;              // for read_file_
  std::atomic<bool> closed_for_worker_{false};  // closed_, for the worker's thread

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
