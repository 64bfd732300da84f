// SPDX-License-Identifier: MIT
// One client connection, served on the one thread of its IoThread:
//
//   reading ------------ request complete ------------> answering
//     ^  \                                               |      |
//     |   `-- audio request --> waiting for the worker    |      | answer written,
//     |       (no deadline)  <---- piece written ---------+      | not keep-alive
//     |                      ----- next piece ----------->+      v
//     |                                                   |   lingering --> closed
//     +--------- answer written, keep-alive --------------+   (client closes, or 2 s)
//
// From every state, an error, a time-out or the client going away leads to
// closed. A fixed answer is written at once; an audio answer is written
// piece by piece as the worker hands the pieces over, and the worker's
// "done" then leads on like a written answer.
//
// Who touches what: the socket, the buffers, the parser and every member of
// Session belong to its I/O thread, which runs all of its handlers, so they
// need no lock. The audio worker reaches a session only through the
// SessionWriter it was given: it hands answer pieces over through hand_off_
// (which has a lock of its own), and posts CloseFromWorker and PostAudioDone
// to the I/O thread; nothing else. The sweeper, on the same thread, closes a
// session whose deadline has passed.
#include "cmd/tts/http/session.h"

#include <poll.h>

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "cmd/tts/http/dispatch_audio.h"
#include "cmd/tts/http/metrics.h"
#include "cmd/tts/http/session_writer.h"
#include "cmd/tts/http/ui.h"

namespace tts {

namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// Reads take at least this much room in the input buffer, at most 16 times it.
constexpr size_t kReadSize = 4096;

std::string_view toStd(beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

Session::Session(tcp::socket socket, IoThread& home, const ServerOptions& options, AudioWorker& worker)
    : socket_(std::move(socket)), home_(home), options_(options), worker_(worker) {}

Session::~Session() {
  if (waiting_) home_.UnlinkWaiting(waiting_link_);
  if (linked_) home_.Unlink(link_);
}

void Session::Start() {
  link_ = home_.Link(this);
  linked_ = true;
  ReadRequest();
}

void Session::CheckDeadline(Clock::time_point now) {
  if (!closed_ && now >= deadline_) Close();
}

void Session::ReadRequest() {
  phase_ = Phase::kReading;
  StartWaiting();
  // The first request's header is timed from the connection's start; a
  // later one's from its first byte (see OnRead), or from now when some of
  // it has arrived already.
  header_deadline_ = first_request_ || buffer_.size() > 0 ? HeaderDeadline() : Clock::time_point::max();
  first_request_ = false;
  parser_.emplace();
  parser_->header_limit(options_.session.header_limit);
  parser_->body_limit(options_.session.body_limit);
  routed_ = false;
  if (buffer_.size() == 0 && buffer_.capacity() > kReadSize) buffer_.shrink_to_fit();  // after a large request
  Parse();
}

Clock::time_point Session::HeaderDeadline() const {
  const auto limit = options_.serve.header_timeout;
  return limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
}

void Session::Parse() {
  while (!parser_->is_done()) {
    if (buffer_.size() == 0) return ReadMore();
    error_code ec;
    size_t used = 0;
    try {
      used = parser_->put(buffer_.data(), ec);
    } catch (const std::length_error&) {
      return AnswerAndClose(431);  // a single field too long to be stored
    }
    buffer_.consume(used);
    if (ec == http::error::need_more) return ReadMore();
    if (ec) return OnReadError(ec);
    if (parser_->is_header_done() && !routed_) {
      routed_ = true;
      StopWaiting();
      if (!OnHeader()) return;
    }
    if (used == 0) return ReadMore();
  }
  Dispatch();
}

void Session::ReadMore() {
  // Until the header is complete the idle time-out and the header's own
  // limit apply, then the request time-out from one piece of the body to
  // the next.
  const Clock::time_point now = Clock::now();
  deadline_ = routed_ ? now + options_.session.request_timeout
                       : std::min(now + options_.session.idle_timeout, header_deadline_);
  const size_t room = buffer_.capacity() - buffer_.size();
  socket_.async_read_some(buffer_.prepare(std::clamp(room, kReadSize, 16 * kReadSize)),
                          [self = shared_from_this()](error_code ec, size_t n) { self->OnRead(ec, n); });
}

void Session::OnRead(error_code ec, size_t n) {
  if (closed_) return;
  if (ec) return Close();  // the client went away (a request cut short too), or the read failed
  if (!routed_ && n > 0 && header_deadline_ == Clock::time_point::max()) {
    header_deadline_ = HeaderDeadline();
  }
  buffer_.commit(n);
  Parse();
}

void Session::OnReadError(error_code ec) {
  if (ec == http::error::body_limit) return AnswerAndClose(413);
  if (ec == http::error::header_limit) return AnswerAndClose(431);
  AnswerAndClose(400);  // a malformed request
}

bool Session::OnHeader() {
  const auto& request = parser_->get();
  version_ = request.version() == 10 ? 10 : 11;
  keep_alive_ = request.keep_alive();
  head_ = request.method() == http::verb::head;
  route_ = route(toStd(request.method_string()), toStd(request.target()),
                 {.metrics = options_.serve.metrics_path, .ui = options_.serve.ui_path});
  if (route_.kind == RouteKind::kBadRequest) {
    AnswerAndClose(400);
    return false;
  }
  const bool expects_continue =
      version_ == 11 && beast::iequals(request[http::field::expect], "100-continue") && !parser_->is_done();
  if (!expects_continue) return true;
  if (route_.kind == RouteKind::kAudio) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    Write(kContinue, &Session::AfterContinue);
    return false;
  }
  // The body is not wanted: answer without reading it, then close.
  keep_alive_ = false;
  Dispatch();
  return false;
}

void Session::Dispatch() {
  switch (route_.kind) {
    case RouteKind::kLiveness:
      return WriteStatic(livenessAnswer(version_, keep_alive_, head_));
    case RouteKind::kRedirect:
      return WriteAnswer(redirectAnswer(version_, keep_alive_, route_.location));
    case RouteKind::kMethodNotAllowed:
      return WriteAnswer(methodNotAllowedAnswer(version_, keep_alive_, route_.allow));
    case RouteKind::kServerOptions:
      return WriteAnswer(serverOptionsAnswer(version_, keep_alive_));
    case RouteKind::kUiPage:
    case RouteKind::kUiInfo:
    case RouteKind::kUiOpenApi:
      return WriteAnswer(uiAnswer(route_.kind, version_, keep_alive_, head_, UiInfo()));
    case RouteKind::kNotFound:
      return WriteAnswer(notFoundAnswer(version_, keep_alive_, head_));
    case RouteKind::kBadRequest:
      return AnswerAndClose(400);
    case RouteKind::kMetrics:
      return WriteAnswer(
          formatAnswer(version_, keep_alive_, head_, 200, {{"Content-Type", kMetricsContentType}}, MetricsPage()));
    case RouteKind::kAudio:
      break;
  }
  // Processing may take long (it waits for the service lock): no deadline
  // until it writes.
  deadline_ = Clock::time_point::max();
  phase_ = Phase::kWorker;
  auto writer = std::make_unique<SessionWriter>(shared_from_this(), worker_, version_, keep_alive_);
  switch (dispatchAudio(worker_, std::move(writer), parser_->release(), options_.serve.max_message_length)) {
    case PushResult::kQueued:
      return WatchClient();
    case PushResult::kFull:
      // The writer has been dropped unused; its "done" is on its way and
      // finds the session writing (see OnAudioDone).
      phase_ = Phase::kWriting;
      return WriteAnswer(formatAnswer(version_, keep_alive_, false, 503, {{"Retry-After", kRetryAfter}}, ""));
    case PushResult::kStopping:
      phase_ = Phase::kWriting;
      keep_alive_ = false;
      return WriteAnswer(formatAnswer(version_, false, false, 503, {{"Retry-After", kRetryAfter}}, ""));
  }
}

std::string Session::MetricsPage() const {
  // The request logic's part, then the server's own, then the process's.
  return (options_.serve.metrics ? options_.serve.metrics() : std::string()) + worker_.latencies().Text() +
         QueueMetricsText(worker_.Queued(), worker_.RefusedFull(), worker_.RefusedStopping()) + ProcessMetricsText();
}

std::string Session::UiInfo() const {
  if (route_.kind != RouteKind::kUiInfo) return {};
  const ServeOptions& serve = options_.serve;
  return uiInfo(serve.ui_path, serve.version, serve.voice);
}

void Session::WatchClient() {
  // A client that hung up before now (the request and its end may come
  // together) raises no new readiness.
  OnClientActivity({});
  if (closed_) return;
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](error_code ec) { self->OnClientActivity(ec); });
}

void Session::OnClientActivity(error_code ec) {
  if (ec || closed_ || phase_ != Phase::kWorker) return;
  // Readable: the client hung up (or reset the connection), or it sent its
  // next request early, which waits in the socket until this answer is out.
  pollfd p{socket_.native_handle(), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) Close();
}

void Session::OnServerStopping() {
  keep_alive_ = false;
  if (phase_ == Phase::kReading) Close();
}

void Session::StartWaiting() {
  if (waiting_) return;
  waiting_link_ = home_.LinkWaiting(this);
  waiting_ = true;
}

void Session::StopWaiting() {
  if (!waiting_) return;
  home_.UnlinkWaiting(waiting_link_);
  waiting_ = false;
}

void Session::AnswerAndClose(int status) {
  keep_alive_ = false;
  const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  WriteAnswer(formatAnswer(version_, false, false, status, {{"Content-Type", "text/plain; charset=utf-8"}},
                           std::to_string(status) + " " + std::string(reason)));
}

void Session::WriteAnswer(std::string answer) {
  out_ = std::move(answer);
  Write(out_, &Session::AfterAnswer);
}

void Session::WriteStatic(const std::string& answer) { Write(answer, &Session::AfterAnswer); }

void Session::Write(std::string_view data, AfterWrite then) {
  if (phase_ == Phase::kReading) phase_ = Phase::kWriting;
  writing_ = data;
  after_write_ = then;
  WriteSome();
}

void Session::WriteSome() {
  // A server that stops waits for stalled clients no longer than this.
  constexpr std::chrono::milliseconds kStoppingWriteTimeout = std::chrono::seconds(5);
  const auto limit = options_.session.write_timeout;
  deadline_ = Clock::now() + (home_.stopping() ? std::min(limit, kStoppingWriteTimeout) : limit);
  socket_.async_write_some(asio::buffer(writing_.data(), writing_.size()),
                           [self = shared_from_this()](error_code ec, size_t n) { self->OnWrite(ec, n); });
}

void Session::OnWrite(error_code ec, size_t n) {
  if (ec) {
    Close();
    return (this->*after_write_)(false);
  }
  writing_.remove_prefix(n);
  if (!writing_.empty()) return WriteSome();
  (this->*after_write_)(true);
}

void Session::AfterAnswer(bool written) {
  if (written) NextRequest();
}

void Session::AfterContinue(bool written) {
  if (written) Parse();
}

void Session::NextRequest() {
  out_.clear();
  if (!keep_alive_ || home_.stopping()) return Linger();
  ReadRequest();
}

bool Session::WriteFromWorker(std::string piece) {
  return hand_off_.Offer(std::move(piece), [this] {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->WritePiece(); });
  });
}

void Session::WritePiece() {
  const std::string* piece = hand_off_.Take();
  if (piece == nullptr) return;  // closed meanwhile: the worker has its answer
  Write(*piece, &Session::AfterPiece);
}

void Session::AfterPiece(bool written) {
  deadline_ = Clock::time_point::max();  // the worker prepares more
  hand_off_.Done(written);
}

void Session::CloseFromWorker() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
}

void Session::PostAudioDone(std::shared_ptr<Session> session, bool sent, bool completed) {
  // The reference moves to the I/O thread: the session must not end on the
  // worker thread.
  auto executor = session->socket_.get_executor();
  asio::post(executor, [self = std::move(session), sent, completed] { self->OnAudioDone(sent, completed); });
}

void Session::OnAudioDone(bool sent, bool completed) {
  if (closed_ || phase_ != Phase::kWorker) return;  // closed, or refused at once (503)
  if (sent) return NextRequest();
  if (!completed) return Close();
  // Processing wrote nothing: an empty 200, as for any handler that writes
  // nothing.
  WriteAnswer(formatAnswer(version_, keep_alive_, false, 200, {}, ""));
}

void Session::Linger() {
  // Half-close, then read what the client still sends until it closes too:
  // closing with unread input would reset the connection and could destroy
  // the answer before the client has read it.
  phase_ = Phase::kLingering;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  deadline_ = Clock::now() + options_.session.linger_timeout;
  buffer_.clear();
  Drain();
}

void Session::Drain() {
  socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, size_t) {
    if (ec) return self->Close();
    self->Drain();
  });
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  hand_off_.Close();
  StopWaiting();
  deadline_ = Clock::time_point::max();
  error_code ec;
  socket_.close(ec);  // pending operations end with operation_aborted
  if (linked_) {
    home_.Unlink(link_);
    linked_ = false;
  }
}

}  // namespace tts
