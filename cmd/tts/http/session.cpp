// SPDX-License-Identifier: MIT
// One client connection, served on the one thread of its IoThread:
//
//   reading ------------ request complete ------------> answering
//     ^  \                                               |      |
//     |   `-- audio request --> waiting for the worker    |      | answer written,
//     |       (no deadline)  --- answer handed over ----->+      | not keep-alive
//     |                                                   |      v
//     |                                                   |   lingering --> closed
//     +--- answer written (and processing ended), --------+   (client closes, or 2 s)
//          keep-alive
//
// From every state, an error, a time-out or the client going away leads to
// closed. A fixed answer is written at once. An audio answer is handed over
// by the worker whole, its body as text and ranges of an open file, and
// written from here (the file's bytes by sendfile) while the worker goes on
// with the next request; the next request of the connection is read once
// the answer is written and the worker's "done" has arrived.
//
// Who touches what: the socket, the buffers, the parser and every member of
// Session belong to its I/O thread, which runs all of its handlers, so they
// need no lock. The audio worker reaches a session only through the
// SessionWriter it was given: it posts PostAnswer and PostAudioDone to the
// I/O thread and reads ClientClosed; nothing else. The sweeper, on the same
// thread, closes a session whose deadline has passed or whose answer goes
// too slowly.
#include "cmd/tts/http/session.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio/post.hpp>

#include "cmd/tts/http/dispatch_audio.h"
#include "cmd/tts/http/metrics.h"
#include "cmd/tts/http/session_writer.h"
#include "cmd/tts/http/ui.h"
#include "pkg/logging/logging.h"

namespace tts {

namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// Reads take at least this much room in the input buffer, at most 16 times it.
constexpr size_t kReadSize = 4096;
// An audio answer is written in turns of at most this many bytes: a client
// that reads as fast as the machine can write keeps the thread from its
// other connections no longer than one turn.
constexpr uint64_t kAnswerTurn = 1 << 20;
// What one read takes where the file system cannot send a file by itself.
constexpr uint64_t kFileReadSize = 64 * 1024;

std::string_view toStd(beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

Session::Session(tcp::socket socket, IoThread& home, const ServerOptions& options, AudioWorker& worker,
                 TransferCount& transfers)
    : socket_(std::move(socket)), home_(home), options_(options), worker_(worker), transfers_(transfers) {}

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
  if (closed_) return;
  if (now >= deadline_) return Close();
  if (answer_ && options_.serve.min_send_rate > 0) CheckSendRate(now);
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
      awaiting_audio_ = true;
      return WatchClient();
    case PushResult::kFull:
      // The writer has been dropped unused; its "done" is on its way and
      // is ignored (see OnAudioDone).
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
  SetWriteDeadline();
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

void Session::PostAnswer(std::shared_ptr<Session> session, WireAnswer answer) {
  // Counted from now, on the worker's thread: a stop that finds the worker
  // idle finds this answer counted.
  TransferCount::Token token = session->transfers_.Begin();
  auto executor = session->socket_.get_executor();
  asio::post(executor, [self = std::move(session), answer = std::move(answer), token = std::move(token)]() mutable {
    self->StartAnswer(std::move(answer), std::move(token));
  });
}

void Session::StartAnswer(WireAnswer answer, TransferCount::Token token) {
  if (closed_ || phase_ != Phase::kWorker) return;  // closed meanwhile: dropped with the token
  phase_ = Phase::kWriting;
  answer_ = std::move(answer);
  answer_token_ = std::move(token);
  answer_part_ = 0;
  answer_at_ = 0;
  answer_sent_ = 0;
  answer_started_ = Clock::now();
  SetWriteDeadline();
  SendAnswer();
}

void Session::SetWriteDeadline() {
  // A server that stops waits for stalled clients no longer than this.
  constexpr std::chrono::milliseconds kStoppingWriteTimeout = std::chrono::seconds(5);
  const auto limit = options_.session.write_timeout;
  deadline_ = Clock::now() + (home_.stopping() ? std::min(limit, kStoppingWriteTimeout) : limit);
}

void Session::SendAnswer() {
  if (closed_ || !answer_) return;
  const int fd = socket_.native_handle();
  const auto& parts = answer_->parts;
  uint64_t turn = 0;
  while (answer_part_ < parts.size()) {
    const WireAnswer::Part& part = parts[answer_part_];
    const uint64_t text = part.text.size();
    if (answer_at_ >= text + part.length) {
      ++answer_part_;
      answer_at_ = 0;
      continue;
    }
    if (turn >= kAnswerTurn) {
      // The other connections of this thread first.
      SetWriteDeadline();
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->SendAnswer(); });
      return;
    }
    ssize_t n = 0;
    if (answer_at_ < text) {
      // More follows: the kernel may join it with this into full segments.
      const bool more = part.length > 0 || answer_part_ + 1 < parts.size();
      n = ::send(fd, part.text.data() + answer_at_, text - answer_at_, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    } else {
      const uint64_t done = answer_at_ - text;
      n = SendFromFile(part.offset + done, std::min(part.length - done, kAnswerTurn - turn));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (turn > 0) SetWriteDeadline();
      socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
        if (self->closed_) return;
        if (ec) return self->Close();
        self->SendAnswer();
      });
      return;
    }
    // The client went away (or reset the connection); or the file ended
    // before its length: the answer cannot be completed, and a client that
    // counts its bytes sees it cut short.
    if (n <= 0) return Close();
    answer_at_ += static_cast<uint64_t>(n);
    answer_sent_ += static_cast<uint64_t>(n);
    turn += static_cast<uint64_t>(n);
  }
  OnAnswerWritten();
}

ssize_t Session::SendFromFile(uint64_t offset, uint64_t length) {
  const int fd = socket_.native_handle();
  const int file = answer_->file.get();
  if (!read_file_) {
    auto at = static_cast<off_t>(offset);
    const ssize_t n = ::sendfile(fd, file, &at, length);
    if (n >= 0 || (errno != EINVAL && errno != ENOSYS)) return n;
    read_file_ = true;  // a file system without it: read, then send
  }
  file_buffer_.resize(std::min(length, kFileReadSize));
  const ssize_t got = ::pread(file, file_buffer_.data(), file_buffer_.size(), static_cast<off_t>(offset));
  if (got <= 0) return got == 0 ? 0 : -1;
  // What the socket does not take now is read again next time.
  return ::send(fd, file_buffer_.data(), static_cast<size_t>(got), MSG_NOSIGNAL);
}

void Session::OnAnswerWritten() {
  EndAnswer();
  if (awaiting_audio_) {
    // The worker's "done" leads on; it follows soon after the answer.
    deadline_ = Clock::time_point::max();
    return;
  }
  RunAnswered();
  NextRequest();
}

void Session::EndAnswer() {
  answer_.reset();
  answer_token_.Release();
  file_buffer_ = std::string();
}

void Session::RunAnswered() {
  if (!answered_) return;
  auto answered = std::move(answered_);
  answered_ = nullptr;
  answered();
}

void Session::CheckSendRate(Clock::time_point now) {
  const auto grace = options_.session.send_rate_grace;
  if (now - answer_started_ <= grace) return;
  // What the client has taken: the bytes handed to the socket less those it
  // has not acknowledged yet.
  int unacknowledged = 0;
  if (::ioctl(socket_.native_handle(), SIOCOUTQ, &unacknowledged) != 0) unacknowledged = 0;
  const uint64_t taken = answer_sent_ - std::min<uint64_t>(answer_sent_, static_cast<uint64_t>(std::max(unacknowledged, 0)));
  const double seconds = std::chrono::duration<double>(now - answer_started_ - grace).count();
  const double rate = static_cast<double>(options_.serve.min_send_rate);
  if (static_cast<double>(taken) >= rate * seconds) return;
  error_code ec;
  const auto peer = socket_.remote_endpoint(ec);
  logging::Warnf("Closed the connection of {}: its client took {} of {} bytes of the answer in {:.0f} s, "
                 "below the minimum send rate of {} KB/s",
                 ec ? std::string("a client") : peer.address().to_string() + ":" + std::to_string(peer.port()), taken,
                 answer_->size(),
                 std::chrono::duration<double>(now - answer_started_).count(), options_.serve.min_send_rate / 1024);
  Close();
}

void Session::PostAudioDone(std::shared_ptr<Session> session, bool completed, std::function<void()> answered) {
  // The reference moves to the I/O thread: the session must not end on the
  // worker thread.
  auto executor = session->socket_.get_executor();
  asio::post(executor, [self = std::move(session), completed, answered = std::move(answered)]() mutable {
    self->OnAudioDone(completed, std::move(answered));
  });
}

void Session::OnAudioDone(bool completed, std::function<void()> answered) {
  if (!awaiting_audio_) return;  // refused at once (503): the writer was dropped unused
  awaiting_audio_ = false;
  answered_ = std::move(answered);
  if (closed_) return RunAnswered();
  if (answer_) return;  // its end leads on
  if (phase_ != Phase::kWorker) {
    // The answer has been written already.
    RunAnswered();
    return NextRequest();
  }
  RunAnswered();
  if (!completed) return Close();
  // Processing wrote nothing: an empty 200, as for any handler that writes
  // nothing.
  phase_ = Phase::kWriting;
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
  closed_for_worker_.store(true, std::memory_order_release);
  error_code ec;
  if (answer_ || !writing_.empty()) {
    // An answer cut short (the client stalled, went too slowly or went
    // away): what the socket still holds for it is dropped at once, rather
    // than trickled out by the kernel to a client that does not read.
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
  }
  if (answer_) {
    EndAnswer();
    // The answer has failed; unless the worker's "done" is still to come,
    // that is its end.
    if (!awaiting_audio_) RunAnswered();
  }
  StopWaiting();
  deadline_ = Clock::time_point::max();
  socket_.close(ec);  // pending operations end with operation_aborted
  if (linked_) {
    home_.Unlink(link_);
    linked_ = false;
  }
}

}  // namespace tts
