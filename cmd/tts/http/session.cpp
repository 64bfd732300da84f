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
#include <fmt/format.h>

#include "cmd/tts/http/dispatch_audio.h"
#include "cmd/tts/http/http.h"
#include "cmd/tts/http/metrics.h"
#include "cmd/tts/http/origin.h"
#include "cmd/tts/http/session_writer.h"
#include "cmd/tts/http/speech_request.h"
#include "cmd/tts/http/static_file.h"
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

constexpr std::string_view kBadTarget = "the request target cannot be decoded";

}  // namespace

Session::Session(tcp::socket socket, IoThread& home, const ServerOptions& options, AudioWorker& worker,
                 TransferCount& transfers)
    : socket_(std::move(socket)), home_(home), options_(options), worker_(worker), transfers_(transfers) {}

Session::~Session() {
  // The server's end: a connection whose client has not taken its answer
  // is reset, not left to the kernel.
  if (socket_.is_open() && Unacknowledged() > 0) {
    error_code ec;
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
  }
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
  if (watching_answer_) {
    const uint64_t acknowledged = Acknowledged();
    if (!answer_ && acknowledged == sent_total_) {
      watching_answer_ = false;  // the client has taken all of it
    } else {
      if (acknowledged > last_acknowledged_) {
        // Progress: what the client took, not what the socket took from us.
        last_acknowledged_ = acknowledged;
        if (phase_ == Phase::kWriting || flushing_) SetAnswerDeadline();
      }
      if (options_.serve.min_send_rate > 0 && !CheckSendRate(now, acknowledged)) return;
    }
  }
  if (flushing_ && Unacknowledged() == 0) return Close();
  if ((answer_ || flushing_) && home_.stopping() && deadline_ == Clock::time_point::max()) {
    SetWriteDeadline();  // a stop waits for no client for long
  }
  if (now < deadline_) return;
  if (!flushing_ && Unacknowledged() > 0) {
    // Waiting for the next request, or for the client to close, while it
    // has not taken the last answer yet: the answer goes on under the
    // send-rate rule.
    if (watching_answer_ && phase_ == Phase::kReading && !routed_ && buffer_.size() == 0 &&
        header_deadline_ == Clock::time_point::max()) {
      deadline_ = now + options_.session.idle_timeout;
      return;
    }
    if (phase_ == Phase::kLingering) return Flush();
  }
  if (answer_ || watching_answer_) {
    if (!home_.stopping()) worker_.cuts().Count(ClientCuts::kWriteTimeout);
    return Cut(home_.stopping() ? "the service stops" : "no progress within the write time-out", now,
               Acknowledged());
  }
  // A connection idle between requests is closed without counting.
  if (phase_ == Phase::kReading && routed_) {
    worker_.cuts().Count(ClientCuts::kBodyTimeout);
  } else if (phase_ == Phase::kReading && now >= header_deadline_) {
    worker_.cuts().Count(ClientCuts::kHeaderTimeout);
  }
  Close();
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
      return AnswerAndClose(431, "a header field is too long");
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
  // A client that has sent all it will may still be taking the last answer.
  if (ec == asio::error::eof && !routed_ && buffer_.size() == 0 && Unacknowledged() > 0) return Flush();
  if (ec) return Close();  // the client went away (a request cut short too), or the read failed
  if (!routed_ && n > 0 && header_deadline_ == Clock::time_point::max()) {
    header_deadline_ = HeaderDeadline();
  }
  buffer_.commit(n);
  Parse();
}

void Session::OnReadError(error_code ec) {
  if (ec == http::error::body_limit) {
    return AnswerAndClose(413, fmt::format("the request body is larger than {} bytes", options_.session.body_limit));
  }
  if (ec == http::error::header_limit) return AnswerAndClose(431, "the request header is too large");
  AnswerAndClose(400, "malformed request: " + ec.message());
}

bool Session::OnHeader() {
  const auto& request = parser_->get();
  version_ = request.version() == 10 ? 10 : 11;
  keep_alive_ = request.keep_alive();
  head_ = request.method() == http::verb::head;
  route_ = route(toStd(request.method_string()), toStd(request.target()),
                 {.metrics = options_.serve.metrics_path, .ui = options_.serve.ui_path});
  if (route_.kind == RouteKind::kBadRequest) {
    AnswerAndClose(400, kBadTarget);
    return false;
  }
  if (doesWork(route_.kind)) {
    // A web page of another site must not make the service work: a
    // browser sends such a request (text/plain, a form) without asking.
    std::vector<std::string_view> origins;
    for (auto it = request.find(http::field::origin); it != request.end() && it->name() == http::field::origin; ++it) {
      origins.push_back(toStd(it->value()));
    }
    if (!origins.empty()) {
      if (auto why = foreignOrigin(origins, toStd(request[http::field::host]), options_.serve.allowed_origins)) {
        RefuseForeignOrigin(*why);
        return false;
      }
    }
  }
  if (!CheckKey(request)) return false;
  const bool expects_continue =
      version_ == 11 && beast::iequals(request[http::field::expect], "100-continue") && !parser_->is_done();
  if (!expects_continue) return true;
  if (route_.kind == RouteKind::kAudio || route_.kind == RouteKind::kSpeech) {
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
      return WriteAnswer(livenessAnswer(version_, keep_alive_, head_));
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
      return AnswerAndClose(400, kBadTarget);
    case RouteKind::kMetrics:
      return WriteAnswer(
          formatAnswer(version_, keep_alive_, head_, 200, {{"Content-Type", kMetricsContentType}}, MetricsPage()));
    case RouteKind::kVoices: {
      const std::string_view voices = options_.serve.voices_json;
      return WriteAnswer(formatAnswer(version_, keep_alive_, head_, 200, {{"Content-Type", "application/json"}},
                                      voices.empty() ? std::string_view("{\"voices\":[]}\n") : voices));
    }
    case RouteKind::kModels:
      return WriteAnswer(
          formatAnswer(version_, keep_alive_, head_, 200, {{"Content-Type", "application/json"}}, ModelsDocument()));
    case RouteKind::kSpeechNotFound:
      return WriteAnswer(SpeechError(404, "no such path of the speech API", "unknown_url"));
    case RouteKind::kAudio:
    case RouteKind::kSpeech:
      break;
  }
  // Processing may take long (it waits for the service lock): no deadline
  // until it writes.
  deadline_ = Clock::time_point::max();
  phase_ = Phase::kWorker;
  auto writer = std::make_unique<SessionWriter>(shared_from_this(), worker_, version_, keep_alive_);
  const size_t max_message = options_.serve.max_message_length;
  const size_t max_logged = options_.serve.max_logged_message_length;
  const PushResult pushed =
      route_.kind == RouteKind::kSpeech
          ? dispatchSpeech(worker_, std::move(writer), parser_->release(), max_message, max_logged)
          : dispatchAudio(worker_, std::move(writer), parser_->release(), max_message, max_logged);
  const auto busy = [this](std::string_view why) {
    LogRefusal(503, why);
    if (SpeechRoute()) return SpeechError(503, why, "overloaded", {{"Retry-After", kRetryAfter}});
    return formatAnswer(version_, keep_alive_, false, 503, {{"Retry-After", kRetryAfter}, {kErrorHeader, why}}, "");
  };
  switch (pushed) {
    case PushResult::kQueued:
      awaiting_audio_ = true;
      return WatchClient();
    case PushResult::kFull:
      // The writer has been dropped unused; its "done" is on its way and
      // is ignored (see OnAudioDone).
      phase_ = Phase::kWriting;
      return WriteAnswer(busy(kQueueFull));
    case PushResult::kStopping:
      phase_ = Phase::kWriting;
      keep_alive_ = false;
      return WriteAnswer(busy(kStoppingReason));
  }
}

std::string Session::MetricsPage() const {
  // The request logic's part, then the server's own, then the process's.
  return (options_.serve.metrics ? options_.serve.metrics() : std::string()) + worker_.latencies().Text() +
         QueueMetricsText(worker_.Queued(), worker_.RefusedFull(), worker_.RefusedStopping()) +
         LaneQueueMetricsText(worker_.QueuedByLane()) + ForeignOriginMetricsText(worker_.RefusedForeignOrigin()) +
         UnauthorizedMetricsText(worker_.RefusedUnauthorized()) + worker_.cuts().Text() + ProcessMetricsText();
}

std::string Session::UiInfo() const {
  if (route_.kind != RouteKind::kUiInfo) return {};
  const ServeOptions& serve = options_.serve;
  return uiInfo(serve.ui_path, serve.version, serve.voice, serve.max_message_length);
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

void Session::RefuseForeignOrigin(const std::string& reason) {
  worker_.CountForeignOrigin();
  const std::string shown = HeaderSafeText(reason);
  LogRefusal(403, shown);
  // The body, if any, is not read: the connection closes after the answer.
  keep_alive_ = false;
  WriteAnswer(formatAnswer(version_, false, false, 403, {{kErrorHeader, shown}}, ""));
}

bool Session::SpeechRoute() const {
  return routed_ && (route_.kind == RouteKind::kSpeech || route_.kind == RouteKind::kSpeechNotFound);
}

std::string Session::SpeechError(int status, std::string_view reason, std::string_view code,
                                 std::initializer_list<std::pair<std::string_view, std::string_view>> more) const {
  const std::string shown = HeaderSafeText(reason);
  std::vector<std::pair<std::string_view, std::string_view>> fields = {{"Content-Type", "application/json"},
                                                                       {kErrorHeader, shown}};
  fields.insert(fields.end(), more.begin(), more.end());
  // formatAnswer takes a list: the fields are few and fixed in number.
  const std::string body = SpeechErrorBody(status, reason, {}, code);
  if (fields.size() == 2) return formatAnswer(version_, keep_alive_, head_, status, {fields[0], fields[1]}, body);
  return formatAnswer(version_, keep_alive_, head_, status, {fields[0], fields[1], fields[2]}, body);
}

bool Session::CheckKey(const Request& request) {
  const auto& accept = options_.serve.accept_key;
  if (!accept || !needsKey(route_.kind)) return true;
  // "Bearer" is matched without regard to case (RFC 6750); the key is what
  // follows it, spaces around it left out.
  std::string_view given = toStd(request[http::field::authorization]);
  bool bearer = given.size() > 7 && beast::iequals(beast::string_view(given.data(), 7), "Bearer ");
  if (bearer) {
    given.remove_prefix(7);
    while (!given.empty() && given.front() == ' ') given.remove_prefix(1);
    while (!given.empty() && given.back() == ' ') given.remove_suffix(1);
    bearer = !given.empty();
  }
  if (bearer && accept(given)) return true;
  worker_.CountUnauthorized();
  const std::string_view reason = bearer ? "the API key is not valid" : "an API key is needed (Authorization: Bearer KEY)";
  LogRefusal(401, reason);
  // The body, if any, is not read: the connection closes after the answer.
  keep_alive_ = false;
  if (SpeechRoute() || route_.kind == RouteKind::kModels) {
    WriteAnswer(SpeechError(401, reason, "invalid_api_key", {{"WWW-Authenticate", "Bearer"}}));
  } else {
    WriteAnswer(formatAnswer(version_, false, head_, 401, {{"WWW-Authenticate", "Bearer"}, {kErrorHeader, reason}}, ""));
  }
  return false;
}

void Session::AnswerAndClose(int status, std::string_view reason) {
  keep_alive_ = false;
  LogRefusal(status, reason);
  if (SpeechRoute()) return WriteAnswer(SpeechError(status, reason, ""));
  const auto phrase = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  WriteAnswer(formatAnswer(version_, false, false, status,
                           {{"Content-Type", "text/plain; charset=utf-8"}, {kErrorHeader, HeaderSafeText(reason)}},
                           std::to_string(status) + " " + std::string(phrase)));
}

void Session::WriteAnswer(std::string answer) {
  out_ = std::move(answer);
  // Every answer carries the time it was made (RFC 9110, 6.6.1), right
  // after the status line.
  if (const size_t line_end = out_.find("\r\n"); line_end != std::string::npos) {
    out_.insert(line_end + 2, "Date: " + currentHttpDate() + "\r\n");
  }
  Write(out_, &Session::AfterAnswer);
}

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
  sent_total_ += n;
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
  answer_size_ = answer_->size();
  answer_token_ = std::move(token);
  answer_part_ = 0;
  answer_at_ = 0;
  answer_sent_ = 0;
  answer_base_ = sent_total_;
  answer_started_ = Clock::now();
  watching_answer_ = true;
  last_acknowledged_ = Acknowledged();
  SetAnswerDeadline();
  SendAnswer();
}

void Session::SetWriteDeadline() {
  // A server that stops waits for stalled clients no longer than this.
  constexpr std::chrono::milliseconds kStoppingWriteTimeout = std::chrono::seconds(5);
  const auto limit = options_.session.write_timeout;
  deadline_ = Clock::now() + (home_.stopping() ? std::min(limit, kStoppingWriteTimeout) : limit);
}

void Session::SetAnswerDeadline() {
  // With a minimum send rate, that rule alone says when a client is too
  // slow: a pause of the window (a client that reads in bursts, a receiver
  // that opens its window only once a segment's worth is free) is no fault.
  if (options_.serve.min_send_rate > 0 && !home_.stopping()) {
    deadline_ = Clock::time_point::max();
    return;
  }
  SetWriteDeadline();
}

uint64_t Session::Unacknowledged() {
  int queued = 0;
  if (!socket_.is_open() || ::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0) return 0;
  return static_cast<uint64_t>(std::max(queued, 0));
}

uint64_t Session::Acknowledged() { return sent_total_ - std::min(sent_total_, Unacknowledged()); }

void Session::Flush() {
  // No more requests: the connection ends once the client has taken what
  // the socket holds (checked by the sweeper), or is cut when it falls
  // behind: by the send-rate rule while its audio answer is watched, else
  // after the write time-out.
  flushing_ = true;
  phase_ = Phase::kLingering;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (watching_answer_) {
    SetAnswerDeadline();
  } else {
    SetWriteDeadline();
  }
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
      SetAnswerDeadline();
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
      if (turn > 0) SetAnswerDeadline();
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
    sent_total_ += static_cast<uint64_t>(n);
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

bool Session::CheckSendRate(Clock::time_point now, uint64_t acknowledged) {
  const auto grace = options_.session.send_rate_grace;
  if (now - answer_started_ <= grace) return true;
  // What the client has taken of the answer: acknowledged, not merely
  // handed to the socket.
  const uint64_t taken = std::min(acknowledged - std::min(acknowledged, answer_base_), answer_size_);
  const double seconds = std::chrono::duration<double>(now - answer_started_ - grace).count();
  if (static_cast<double>(taken) >= static_cast<double>(options_.serve.min_send_rate) * seconds) return true;
  worker_.cuts().Count(ClientCuts::kSendRate);
  Cut(fmt::format("below the minimum send rate of {} KB/s", options_.serve.min_send_rate / 1024), now,
      acknowledged);
  return false;
}

void Session::Cut(std::string_view why, Clock::time_point now, uint64_t acknowledged) {
  error_code ec;
  const auto peer = socket_.remote_endpoint(ec);
  const uint64_t taken = std::min(acknowledged - std::min(acknowledged, answer_base_), answer_size_);
  const double seconds = std::max(std::chrono::duration<double>(now - answer_started_).count(), 0.001);
  logging::Warnf("Cut the connection of {}: its client took {} of {} bytes of the answer ({} sent) in {:.0f} s, "
                 "{:.1f} KB/s: {}",
                 ec ? std::string("a client") : peer.address().to_string() + ":" + std::to_string(peer.port()), taken,
                 answer_size_, answer_sent_, seconds, static_cast<double>(taken) / 1024 / seconds, why);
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
    if (self->closed_) return;
    // The client has closed its side, but may still take the answer.
    if (ec == asio::error::eof && self->Unacknowledged() > 0) return self->Flush();
    if (ec) return self->Close();
    self->Drain();
  });
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  closed_for_worker_.store(true, std::memory_order_release);
  error_code ec;
  if (answer_ || !writing_.empty() || Unacknowledged() > 0) {
    // An answer cut short, or one the client has not taken (it stalled,
    // went too slowly or went away): the connection is reset, and what the
    // socket still holds is dropped at once, rather than left to the
    // kernel to trickle out to a client that does not read.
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
