// SPDX-License-Identifier: MIT
// The HTTP server in process, talked to by real clients on loopback.
#include "cmd/tts/http/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/logging/logging.h"
#include "testing/service.h"

namespace tts {
namespace {

using namespace std::chrono_literals;
using testing::Http;
using testing::RawHttp;

// Collects the logger's lines while it lives.
class LogCapture : public logging::Output {
 public:
  // Puts a fresh capture in the place of the process-wide logger's output and hands the caller a
  // share of it, so a test can read the text while the server logs. HttpServerTest::TearDown puts
  // a stderr output back.
  static std::shared_ptr<LogCapture> Install() {
    auto capture = std::make_shared<LogCapture>();
    logging::StandardLogger().SetOutput(capture);
    return capture;
  }
  ~LogCapture() override = default;

  // Lines are joined into one text in the order they arrive. The lock is needed because the
  // server's threads log while the test thread searches.
  tl::expected<void, std::string> Write(std::string_view line) override {
    std::scoped_lock lock(mu_);
    text_ += line;
    return {};
  }
  // Counts matches in what has been logged so far. The search resumes one character after the last
  // hit, so overlapping matches count too: "aa" is found twice in "aaa".
  size_t Count(std::string_view needle) {
    std::scoped_lock lock(mu_);
    size_t n = 0;
    for (size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) ++n;
    return n;
  }
  // Polls until the text holds at least `count` matches; more also satisfy it. The count is
  // checked before the clock, so text that is already there gives true whatever the time-out, and
  // the lock is not held during the sleep.
  bool WaitFor(std::string_view needle, size_t count = 1, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Count(needle) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Answers with their "Date" lines (which every answer carries) left out.
std::string WithoutDate(const std::string& answers) {
  // Matches just the fixed-width form of the date. A "Date" line written in another form stays in
  // the text and makes the comparison fail.
  static const std::regex kDate("Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
  return std::regex_replace(answers, kDate, "");
}

// A raw client connection to 127.0.0.1.
class Connection {
 public:
  // A failed connect is not reported here: connected() tells, and Send then returns false.
  explicit Connection(int port) : fd_(testing::ConnectLoopback(port)) {}

  bool connected() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }

  // send may accept just a part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns
  // a write to a closed connection into an error return; without it SIGPIPE would end the test
  // process.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until `bytes` bytes have arrived, the peer closed or the time-out
  // passed; returns what arrived.
  std::string Read(size_t bytes, std::chrono::milliseconds timeout = 10s) {
    // The deadline is set once for the whole call, so a peer that sends a little at a time cannot
    // stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Bytes left over from an earlier recv count first, as several answers can arrive in one read.
    // After the peer has closed, later calls still hand out what is buffered.
    while (buffered_.size() < bytes && !closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Also keeps a negative value from poll, which would take it as "wait without limit".
      if (left.count() <= 0) break;
      pollfd p{fd_.get(), POLLIN, 0};
      // Zero (time passed) and an error such as an interrupting signal both lead back to the
      // deadline check.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      // An orderly end (0) and an error such as a reset both count as closed.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      buffered_.append(buf, static_cast<size_t>(n));
    }
    // Fewer bytes than asked are returned when the peer closed or time ran out; anything beyond
    // them stays for the next call.
    const size_t take = std::min(bytes, buffered_.size());
    std::string out = buffered_.substr(0, take);
    buffered_.erase(0, take);
    return out;
  }

  // Reads exactly the length of `want` and the "Date" line that each of its
  // answers (not a 100) carries besides, and returns it without those lines,
  // to compare answers byte for byte.
  std::string ReadLike(std::string_view want) {
    // The date format has a fixed width, so one line of it is 37 bytes, whatever the date.
    static constexpr size_t kDateLine = std::string_view("Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n").size();
    size_t answers = 0;
    for (size_t at = want.find("HTTP/1."); at != std::string_view::npos; at = want.find("HTTP/1.", at + 1)) {
      // The status starts 9 characters after "HTTP/1.", behind "HTTP/1.1 ". For kLiveness, 93
      // bytes with one answer, 93 + 37 = 130 bytes are read.
      answers += want.substr(at + 9, 3) != "100";
    }
    // An answer shorter than expected holds this up until Read times out or the peer closes; a
    // longer one leaves its rest in the buffer, where the next comparison meets it.
    return WithoutDate(Read(want.size() + answers * kDateLine));
  }

  // True when the server closes the connection within the time-out.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    // Asks for more bytes than can ever arrive, so Read ends just on close or time-out. What
    // arrives meanwhile is thrown away, so compare answers before calling this.
    Read(std::string::npos, timeout);
    return closed_;
  }

 private:
  types::UniqueFd fd_;
  // Set by Read when recv reports the end or an error, and not reset afterwards.
  bool closed_ = false;
  // Received, but not yet returned by Read.
  std::string buffered_;
};

// `extra` holds whole header lines, each with its own line end, because the blank line that ends
// the header follows directly. The length is taken from the body: "{}" gives Content-Length: 2.
std::string Post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

// Written as it looks once WithoutDate has run. The page is 29 bytes long, the length that the
// expected answer to HEAD cuts off again.
const std::string kLiveness =
    "HTTP/1.1 200 OK\r\nContent-Length: 29\r\nContent-Type: text/html\r\n\r\n<h1>TTS Service is Alive</h1>";
// 19 bytes of body: 18 characters and the newline.
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 19\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n\r\n404 page not found\n";

// Records the payloads it is given and answers 200 with "TYPE|MESSAGE".
struct EchoProcess {
  // Guards `seen`, which the audio worker thread fills and the test thread reads.
  std::mutex mu;
  std::vector<types::AudioPayload> seen;

  // The returned function keeps a pointer to this object, which must therefore stay in place as
  // long as requests can reach it.
  ProcessFunction Function() {
    return [this](ResponseWriter& w, const Request& r, types::AudioPayload a) {
      {
        std::scoped_lock lock(mu);
        // Recorded before the answer goes out, so a client that has its answer can rely on its
        // payload being here.
        seen.push_back(a);
      }
      http::response<http::string_body> res{http::status::ok, r.version()};
      res.body() = a.CreateAudio.Type + "|" + a.CreateAudio.Message;
      // Sets Content-Length from the body, so it must come after the body is filled in.
      res.prepare_payload();
      w.Send(std::move(res));
    };
  }
};

// Stands in for request processing where a test holds the service lock:
// under a lock of its own, answers as processCall answers a request without
// a message, 400 with no body.
struct LockedProcess {
  // A test that holds this keeps the audio worker waiting inside the first request it takes up;
  // later audio requests then queue behind that one.
  std::mutex m;

  ProcessFunction Function() {
    return [this](ResponseWriter& w, const Request& r, types::AudioPayload) {
      // Blocks the audio worker thread, not an I/O thread, so answers that need no processing are
      // not held up here.
      std::scoped_lock lock(m);
      RequestResponder(w, r).SendStatus(400, {});
    };
  }
};

// The settings the service runs with unless configured otherwise.
ServerOptions WithProcess(ProcessFunction process = nullptr) {
  // The session limits keep their defaults; tests that need shorter ones change them before
  // StartServer.
  ServerOptions options;
  options.serve.header_timeout = 10s;
  // Must stay above the number of requests a test lets wait at once:
  // LivenessAnswersWhileAudioRequestsWait has 18 outstanding.
  options.serve.max_queued_requests = 64;
  options.process = std::move(process);
  return options;
}

// Gives each test a server of its own on loopback, with the log captured from before the server
// starts until after it is gone. A test calls StartServer once its options are ready, then talks
// to port_.
class HttpServerTest : public ::testing::Test {
 protected:
  void StartServer(ServerOptions options = WithProcess()) {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide; the
    // real number is read back below.
    auto server = HttpServer::Listen("127.0.0.1:0", std::move(options));
    ASSERT_TRUE(server) << server.error().text;
    server_ = std::move(*server);
    server_->Start();
    port_ = server_->Port();
  }
  void TearDown() override {
    // The server goes first, so that what it logs while shutting down still lands in this test's
    // capture and not on stderr.
    server_.reset();
    logging::StandardLogger().SetOutput(std::make_shared<logging::FdOutput>(STDERR_FILENO));
  }

  // Initialized before the test body runs, so the lines of the server's start are captured as
  // well.
  std::shared_ptr<LogCapture> log_ = LogCapture::Install();
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

// Requests without a body are listed without the blank line that ends their header, so that the
// loop can add a field first. Those with a body are complete.
TEST_F(HttpServerTest, RouterAnswersByteForByte) {
  EchoProcess echo;
  StartServer(WithProcess(echo.Function()));
  const std::string close = "Connection: close\r\n";
  // Puts the line directly behind the status line: "HTTP/1.1 200 OK", then "Connection: close",
  // then the other fields in their order.
  auto closing = [&](std::string answer) { return answer.insert(answer.find("\r\n") + 2, close); };
  const struct {
    std::string request;
    std::string answer;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n", kLiveness},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", kLiveness},
      {"PUT / HTTP/1.1\r\nHost: x\r\n", kLiveness},
      {"DELETE / HTTP/1.1\r\nHost: x\r\n", kLiveness},
      {"OPTIONS / HTTP/1.1\r\nHost: x\r\n", kLiveness},
      {"BREW / HTTP/1.1\r\nHost: x\r\n", kLiveness},
      {"HEAD / HTTP/1.1\r\nHost: x\r\n", kLiveness.substr(0, kLiveness.size() - 29)},
      {"GET /index.html HTTP/1.1\r\nHost: x\r\n", kNotFound},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"GET * HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 301 Moved Permanently\r\nContent-Length: 0\r\nLocation: /%2A\r\n\r\n"},
      {"HEAD /index.html HTTP/1.1\r\nHost: x\r\n", kNotFound.substr(0, kNotFound.size() - 19)},
      {"GET /v1/getaudio HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n"},
      {"DELETE /v1/getaudio HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n"},
      {"POST /v1/getaudio/ HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", kNotFound},
      {"POST //v1/getaudio?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Length: 0\r\nLocation: /v1/getaudio?x=1\r\n\r\n"},
      {"POST /v1/./getaudio HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Length: 0\r\nLocation: /v1/getaudio\r\n\r\n"},
      {"POST /a/../v1/getaudio HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Length: 0\r\nLocation: /v1/getaudio\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // Once with Connection: close (the answer says so, the server closes),
    // once on a kept-alive connection followed by a liveness request.
    std::string request = c.request;
    const size_t head_end = request.find("\r\n\r\n");
    // With a body present, the new line goes between the last field's line end and the blank line:
    // head_end + 2 steps over the first of the two line ends and leaves the second to close the
    // header.
    const std::string with_close = head_end == std::string::npos
                                       ? request + close + "\r\n"
                                       : request.substr(0, head_end + 2) + close + request.substr(head_end + 2);
    auto got = RawHttp(port_, with_close);
    ASSERT_TRUE(got) << c.request;
    EXPECT_EQ(WithoutDate(got->raw), closing(c.answer)) << c.request;

    const std::string kept = head_end == std::string::npos ? request + "\r\n" : request;
    Connection conn(port_);
    // The second request follows in the same write. If the server left a body such as "hello"
    // unread, those bytes would become the start of the next request and the liveness comparison
    // would fail.
    ASSERT_TRUE(conn.Send(kept + "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(conn.ReadLike(c.answer), c.answer) << c.request;
    // This also catches a body wrongly sent after a HEAD answer, since its bytes would stand in
    // front of the liveness answer.
    EXPECT_EQ(conn.ReadLike(kLiveness), kLiveness) << c.request;
  }
  std::scoped_lock lock(echo.mu);
  // Redirects, the 405s and the path with a trailing slash must be answered by the router, without
  // reaching processing.
  EXPECT_TRUE(echo.seen.empty()) << "no audio request was routed";
}

TEST_F(HttpServerTest, VersionsAndKeepAlive) {
  StartServer();
  // HTTP/1.0 closes unless asked to keep the connection.
  {
    Connection conn(port_);
    ASSERT_TRUE(conn.Send("GET / HTTP/1.0\r\n\r\n"));
    // 1000 is more than the answer holds, so Read returns once the server closes, and extra bytes
    // would show.
    EXPECT_EQ(WithoutDate(conn.Read(1000)), "HTTP/1.0 200 OK\r\nContent-Length: 29\r\nContent-Type: text/html\r\n\r\n"
                               "<h1>TTS Service is Alive</h1>");
    EXPECT_TRUE(conn.WaitClosed(5s));
  }
  {
    Connection conn(port_);
    // Just the first request asks to keep the connection. Its answer must say so, and the second
    // request, which does not ask, ends the connection.
    ASSERT_TRUE(conn.Send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.0\r\n\r\n"));
    const std::string not_found = "HTTP/1.0 404 Not Found\r\nConnection: keep-alive\r\nContent-Length: 19\r\n"
                                  "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n\r\n"
                                  "404 page not found\n";
    EXPECT_EQ(conn.ReadLike(not_found), not_found);
    EXPECT_EQ(conn.Read(1000).substr(0, 15), "HTTP/1.0 200 OK");
    EXPECT_TRUE(conn.WaitClosed(5s));
  }
  // Many requests on one HTTP/1.1 connection, sent at once, answered in order.
  {
    Connection conn(port_);
    std::string requests, answers;
    for (int i = 0; i < 50; ++i) {
      // Two answers of different length and content alternate, so a swapped, lost or doubled
      // answer shifts the comparison.
      requests += i % 2 ? "GET / HTTP/1.1\r\n\r\n" : "GET /nothing HTTP/1.1\r\n\r\n";
      answers += i % 2 ? kLiveness : kNotFound;
    }
    ASSERT_TRUE(conn.Send(requests));
    EXPECT_EQ(conn.ReadLike(answers), answers);
  }
}

TEST_F(HttpServerTest, MalformedRequestsAnswer400AndClose) {
  StartServer();
  const struct {
    const char* request;
    const char* reason;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost\r\n\r\n", "malformed request: bad field"},
      {"GET /%zz HTTP/1.1\r\n\r\n", "the request target cannot be decoded"},
      {"GET index.html HTTP/1.1\r\n\r\n", "the request target cannot be decoded"},
      {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", "malformed request: bad Content-Length"},
      {"GET / HTTP/2.0\r\n\r\n", "malformed request: bad version"},
  };
  for (const auto& c : cases) {
    Connection conn(port_);
    ASSERT_TRUE(conn.Send(c.request));
    // The date is matched in place, which also pins its position behind the status line. The
    // reason is pasted into the pattern as it stands, so a new case needs one without regex
    // special characters. A request for HTTP/2.0 is likewise answered as HTTP/1.1.
    EXPECT_TRUE(std::regex_match(conn.Read(1000),
                                 std::regex("HTTP/1\\.1 400 Bad Request\r\nDate: [^\r]+ GMT\r\nConnection: close\r\n"
                                            "Content-Length: 15\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                            "Tts-Error: " +
                                            std::string(c.reason) + "\r\n\r\n400 Bad Request")))
        << c.request;
    EXPECT_TRUE(conn.WaitClosed(5s)) << c.request;
  }
}

TEST_F(HttpServerTest, AudioRequestsAreDecodedLoggedAndProcessed) {
  EchoProcess echo;
  StartServer(WithProcess(echo.Function()));
  const struct {
    std::string method;
    std::string body;
    std::string answer_body;
  } cases[] = {
      {"POST", R"({"CreateAudio":{"type":"download","message":"Hello","rate":16000}})", "download|Hello"},
      {"PUT", R"({"createAudio":{"type":"file","message":"lower"}})", "file|lower"},
      {"POST", R"({"type":"file","message":"flat"})", "|"},
      {"POST", R"({"CreateAudio":{"type":"file","rate":"8000","message":"m"}})", "file|m"},
      {"POST", R"({"CreateAudio":{"type":"a","message":"b"}} and more)", "a|b"},
      {"POST", R"({"CreateAudio":{"type":"a","message":"b",}})", "|"},
      {"POST", "", "|"},
  };
  for (const auto& c : cases) {
    // The query string must not keep the request from being routed to audio processing.
    auto got = Http(port_, c.method, "/v1/getaudio?q=1", c.body);
    ASSERT_TRUE(got) << c.body;
    EXPECT_EQ(got->status, 200) << c.body;
    // A payload that cannot be decoded is still processed, as an empty one, hence the answer "|".
    // Text after a complete object is ignored, while a stray comma inside it empties the whole
    // payload.
    EXPECT_EQ(got->body, c.answer_body) << c.body;
  }
  EXPECT_EQ(log_->Count("Received call of type download (Hello)"), 1u);
  EXPECT_EQ(log_->Count("Received call of type file (lower)"), 1u);
  // The flat object, the stray comma and the empty body. An empty type leaves two spaces in the
  // line.
  EXPECT_EQ(log_->Count("Received call of type  ()"), 3u);
  std::scoped_lock lock(echo.mu);
  // The requests went out one after another, so the index in `seen` is the index of the case.
  ASSERT_EQ(echo.seen.size(), std::size(cases));
  EXPECT_EQ(echo.seen[0].CreateAudio.Rate, 16000);
  // A rate given as a string is dropped and stays 0, while the type and message beside it are
  // kept.
  EXPECT_EQ(echo.seen[3].CreateAudio.Rate, 0);
}

TEST_F(HttpServerTest, AnOverlongMessageIsLoggedWholeAndCutBeforeItWaits) {
  EchoProcess echo;
  ServerOptions options = WithProcess(echo.Function());
  // After the cut an overlong message is still longer than the limit: "toolong" (7 bytes) becomes
  // "toolon" (6), which differs in length from one that just fits (5).
  options.serve.max_message_length = 5;
  StartServer(std::move(options));
  const struct {
    std::string message;
    std::string processed;
  } cases[] = {
      {"short", "short"},          // at the limit: whole
      {"toolong", "toolon"},       // one byte more than the limit is left
      {std::string(100000, 'x'), "xxxxxx"},
  };
  for (const auto& c : cases) {
    auto got = Http(port_, "POST", "/v1/getaudio", R"({"CreateAudio":{"type":"file","message":")" + c.message + "\"}}");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "file|" + c.processed);
    // The closing parenthesis is part of the search, so a message cut before logging would not
    // match.
    EXPECT_EQ(log_->Count("Received call of type file (" + c.message + ")"), 1u);
  }
}

TEST_F(HttpServerTest, AnswersOfProcessing) {
  testing::TempDir dir;
  const std::string audio(200'000, 'a');
  testing::WriteFile(dir.path() / "a.wav", audio);
  StartServer(WithProcess([&](ResponseWriter& w, const Request& r, types::AudioPayload a) {
    if (a.CreateAudio.Type == "nothing") return;  // writes no answer
    if (a.CreateAudio.Type == "throw") throw std::runtime_error("boom");
    http::response<http::empty_body> head{http::status::ok, r.version()};
    head.set(http::field::content_type, "application/octet-stream");
    // The file is not part of this message, so its length must be stated by hand. It has to agree
    // with the bytes sent from the file, or the client would look for the next answer in the wrong
    // place.
    head.content_length(audio.size());
    WireAnswer body;
    body.file = types::UniqueFd(::open((dir.path() / "a.wav").c_str(), O_RDONLY | O_CLOEXEC));
    body.parts.push_back({"", 0, audio.size()});
    EXPECT_TRUE(w.Send(std::move(head), std::move(body)));
    // The request was already answered by the Send above, so a second one must be refused and must
    // not reach the connection.
    EXPECT_FALSE(w.Send(http::response<http::string_body>{http::status::ok, 11})) << "one answer per request";
  }));

  // A file answer, followed on the same connection by the next request.
  Connection conn(port_);
  ASSERT_TRUE(conn.Send(Post("/v1/getaudio", R"({"CreateAudio":{"type":"download"}})") + "GET / HTTP/1.1\r\n\r\n"));
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 200000\r\n\r\n";
  // Takes the head and its date line and nothing more, so the next Read starts at the first byte
  // of the audio.
  EXPECT_EQ(conn.ReadLike(head), head);
  // Compared inside EXPECT_TRUE, so a mismatch does not print 200000 bytes.
  EXPECT_TRUE(conn.Read(audio.size()) == audio);
  EXPECT_EQ(conn.ReadLike(kLiveness), kLiveness);

  // Processing that writes nothing gives an empty 200.
  ASSERT_TRUE(conn.Send(Post("/v1/getaudio", R"({"CreateAudio":{"type":"nothing"}})")));
  const std::string empty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(conn.ReadLike(empty), empty);

  // Processing that fails closes the connection; the service goes on.
  ASSERT_TRUE(conn.Send(Post("/v1/getaudio", R"({"CreateAudio":{"type":"throw"}})")));
  EXPECT_TRUE(conn.WaitClosed(5s));
  // Polled, since a closed connection does not tell whether the log line has been written yet.
  EXPECT_TRUE(log_->WaitFor("audio request failed: boom"));
  // Needs a new connection, as the failure closed the other. An answer here shows that the worker
  // thread survived the exception.
  auto again = Http(port_, "POST", "/v1/getaudio", R"({"CreateAudio":{"type":"nothing"}})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(HttpServerTest, RequestResponderAnswersStatusesAndFiles) {
  StartServer(WithProcess([](ResponseWriter& w, const Request& r, types::AudioPayload a) {
    RequestResponder responder(w, r);
    if (a.CreateAudio.Type == "busy") {
      EXPECT_TRUE(responder.SendStatus(503, {{"Retry-After", "5"}}));
      return;
    }
    // A file that cannot be opened must leave the request unanswered, so that the status below can
    // still be sent.
    EXPECT_FALSE(responder.OpenFile("/nonexistent/a.wav", "attachment", "audio/wav"));  // nothing sent
    EXPECT_TRUE(responder.SendStatus(500, {}));
    EXPECT_FALSE(responder.SendStatus(200, {})) << "one answer per request";
  }));
  auto busy = Http(port_, "POST", "/v1/getaudio", R"({"CreateAudio":{"type":"busy"}})");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->Header("Retry-After"), "5");
  EXPECT_EQ(busy->Header("Content-Length"), "0");
  auto missing = Http(port_, "POST", "/v1/getaudio", R"({"CreateAudio":{"type":"download"}})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 500);
  EXPECT_EQ(missing->body, "");
}

TEST_F(HttpServerTest, LivenessAnswersWhileAudioRequestsWait) {
  LockedProcess process;
  StartServer(WithProcess(process.Function()));  // it waits for the service lock
  // Taken before the first client starts, so no audio request can slip through before the checks.
  std::unique_lock service_lock(process.m);
  constexpr int kWaiting = 17;  // one held by the lock, 16 queued behind it
  std::vector<std::thread> clients;
  // Each thread writes its own element, and they are read after the joins, so no lock is needed.
  // -1 means the thread stored nothing, 0 that no answer came.
  std::vector<int> statuses(kWaiting, -1);
  for (int i = 0; i < kWaiting; ++i) {
    clients.emplace_back([&, i] {
      // An empty message: answered 400 without the engine.
      auto got = Http(port_, "POST", "/v1/getaudio", R"({"CreateAudio":{"type":"file","message":""}})", {}, 60s);
      statuses[i] = got ? got->status : 0;
    });
  }
  // Every request has been read, decoded and logged, though none can run.
  ASSERT_TRUE(log_->WaitFor("Received call of type file ()", kWaiting));

  for (int i = 0; i < 20; ++i) {
    auto live = Http(port_, "GET", "/", "", {}, 10s);
    ASSERT_TRUE(live) << "the liveness page must not wait for audio requests";
    EXPECT_EQ(live->status, 200);
    auto other = Http(port_, "GET", "/v1/getaudio", "", {}, 10s);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 405);
  }
  // A second request on a connection waits for the answer of the first.
  std::optional<testing::HttpResponse> pipelined;
  std::thread ordered([&] {
    pipelined = RawHttp(port_, Post("/v1/getaudio", "{}") + "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 60s);
  });
  // Empty type here, "file" above: the two searches cannot count each other's lines.
  ASSERT_TRUE(log_->WaitFor("Received call of type  ()"));

  // Must come before the joins, because the clients wait for answers that the worker cannot give
  // while the lock is held.
  service_lock.unlock();
  for (auto& client : clients) client.join();
  ordered.join();
  for (int status : statuses) EXPECT_EQ(status, 400);
  ASSERT_TRUE(pipelined);
  EXPECT_EQ(pipelined->raw.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << pipelined->raw;
  // The 400 has no body, so the second answer must start right behind the blank line of the first.
  // This shows both the order and that nothing stands between them.
  EXPECT_NE(WithoutDate(pipelined->raw).find("\r\n\r\nHTTP/1.1 200 OK\r\nConnection: close\r\n"), std::string::npos)
      << pipelined->raw;
}

TEST_F(HttpServerTest, LargeRequestsAndLimits) {
  EchoProcess echo;
  StartServer(WithProcess(echo.Function()));
  // A 3 MiB body and a 900 KiB header pass (beyond Beast's own defaults).
  const std::string message(3 << 20, 'x');
  std::vector<std::pair<std::string, std::string>> fields;
  // 15 fields of 60000 bytes make about 900000, under the header limit of 1048576, and each stays
  // below the limit for a single field.
  for (int i = 0; i < 15; ++i) fields.emplace_back("X-Big-" + std::to_string(i), std::string(60'000, 'h'));
  auto got = Http(port_, "POST", "/v1/getaudio", R"({"CreateAudio":{"type":"big","message":")" + message + "\"}}",
                  fields);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  // The 4 bytes are "big|" in front of the echoed message.
  EXPECT_EQ(got->body.size(), 4 + message.size());

  // Exactly 64 MiB pass; more is refused as soon as it is announced.
  const std::string json = R"({"CreateAudio":{"type":"max"}})";
  // Spaces after the JSON fill the body to exactly 67108864 bytes without changing what is
  // decoded.
  got = Http(port_, "POST", "/v1/getaudio", json + std::string((64 << 20) - json.size(), ' '), {}, 60s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "max|");
  // Both announce one byte too many: 67108865 in decimal and 4000001 in hexadecimal are the same
  // number. Just one byte of body follows, so the refusal has to come from the announced size.
  for (const std::string request : {"POST /v1/getaudio HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n{",
                                    "POST /v1/getaudio HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n{"}) {
    Connection conn(port_);
    ASSERT_TRUE(conn.Send(request));
    const auto answer = testing::ParseResponse(conn.Read(std::string::npos, 5s));
    ASSERT_TRUE(answer) << request;
    EXPECT_EQ(answer->status, 413) << request;
    EXPECT_EQ(answer->Header("Connection"), "close") << request;
    EXPECT_EQ(answer->Header("Tts-Error"), "the request body is larger than 67108864 bytes") << request;
  }
  // A chunked body is decoded.
  Connection chunked(port_);
  // Chunk sizes are hexadecimal: 11 is 17 bytes and 13 is 19. The cut falls inside the key
  // "message", so decoding works only if the chunks are joined first.
  ASSERT_TRUE(chunked.Send("POST /v1/getaudio HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "11\r\n{\"CreateAudio\":{\"\r\n13\r\nmessage\":\"chunks\"}}\r\n0\r\n\r\n"));
  const std::string chunked_answer = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n|chunks";
  EXPECT_EQ(chunked.ReadLike(chunked_answer), chunked_answer);
  // A header above 1 MiB is refused, and so is a single field longer than
  // the request record can hold (64 KiB).
  got = Http(port_, "GET", "/", "", {{"X-Big", std::string(1 << 20, 'h')}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 431);
  // Over 65536 bytes in one field, though the whole header is far below 1 MiB.
  got = Http(port_, "GET", "/", "", {{"X-Big", std::string(70'000, 'h')}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 431);
  got = Http(port_, "GET", "/", "", {{"X-Big", std::string(60'000, 'h')}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
}

TEST_F(HttpServerTest, ExpectContinue) {
  EchoProcess echo;
  StartServer(WithProcess(echo.Function()));
  const std::string body = R"({"CreateAudio":{"type":"t","message":"m"}})";
  Connection conn(port_);
  ASSERT_TRUE(conn.Send("POST /v1/getaudio HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n"));
  // 25 bytes are the whole interim answer, which has no date line. The body is sent after it has
  // arrived, so the server cannot have waited for the body first.
  EXPECT_EQ(conn.Read(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn.Send(body));
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nt|m";
  EXPECT_EQ(conn.ReadLike(answer), answer);
  // Where the body is not wanted, the answer comes at once and the
  // connection closes.
  Connection other(port_);
  ASSERT_TRUE(other.Send("POST /nothing HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"));
  // 24 bytes of status line and 17 of "Connection: close" make 41; the 37 are the date line, which
  // WithoutDate removes again.
  EXPECT_EQ(WithoutDate(other.Read(41 + 37)), "HTTP/1.1 404 Not Found\r\nConnection: close");
  EXPECT_TRUE(other.WaitClosed(5s));
}

TEST_F(HttpServerTest, StalledClientsAreDisconnected) {
  EchoProcess echo;
  ServerOptions options = WithProcess(echo.Function());
  options.session.idle_timeout = 1s;
  // Five times the slow client's pauses, so that a busy machine cannot make
  // one of them look like a stall; its whole body takes twice as long.
  options.session.request_timeout = 2s;
  options.session.write_timeout = 1s;
  StartServer(std::move(options));

  Connection silent(port_), partial_header(port_), partial_body(port_), idle(port_), slow(port_);
  ASSERT_TRUE(partial_header.Send("GET / HTTP/1.1\r\nHost:"));
  ASSERT_TRUE(partial_body.Send("POST /v1/getaudio HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"Create"));
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(idle.ReadLike(kLiveness), kLiveness);
  // A slow client that keeps making progress is served.
  const std::string body = R"({"CreateAudio":{"type":"slow","message":"m"}})";
  ASSERT_TRUE(slow.Send("POST /v1/getaudio HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  // 45 bytes in steps of 5 make 9 pauses of 400 ms, 3.6 s in all. That exceeds the request
  // time-out of 2 s, so the request succeeds only if progress restarts the clock.
  for (size_t i = 0; i < body.size(); i += 5) {
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(slow.Send(body.substr(i, 5)));
  }
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nslow|m";
  EXPECT_EQ(slow.ReadLike(answer), answer);

  // These connections have been still while the slow client was served, longer than the idle (1 s)
  // and request (2 s) time-outs set above.
  for (Connection* conn : {&silent, &partial_header, &partial_body, &idle}) {
    EXPECT_TRUE(conn->WaitClosed(5s));
  }
}

TEST_F(HttpServerTest, AClientThatStopsReadingHoldsUpOnlyItsOwnAnswer) {
  // Both are changed on the audio worker thread and read by the test thread.
  std::atomic<int> failed_sends = 0;
  std::atomic<bool> big_started = false;
  ServerOptions options = WithProcess([&](ResponseWriter& w, const Request& r, types::AudioPayload a) {
    if (a.CreateAudio.Type == "big") big_started = true;
    http::response<http::string_body> res{http::status::ok, r.version()};
    // 64 MiB is more than the socket buffers take, so the answer stays unfinished as long as its
    // client does not read.
    res.body() = a.CreateAudio.Type == "big" ? std::string(64 << 20, 'a') : "small";
    res.prepare_payload();
    // Success means that the answer was handed over, not that the client received it. The count
    // therefore stays 0 even though the big answer is cut short later.
    if (!w.Send(std::move(res))) ++failed_sends;
  });
  options.session.write_timeout = 1s;
  StartServer(std::move(options));

  Connection stuck(port_);
  const int small = 4096;
  ::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(stuck.Send(Post("/v1/getaudio", R"({"CreateAudio":{"type":"big"}})")));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!big_started && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // From here on the worker has taken up the big request, so the next one really comes after it.
  ASSERT_TRUE(big_started);
  // The next audio request is answered while the stuck answer waits for its
  // client: the worker handed it over and went on.
  auto got = Http(port_, "POST", "/v1/getaudio", R"({"CreateAudio":{"type":"next"}})", {}, 20s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "small");
  // The stuck answer gives up after the write time-out, and its connection
  // closes with the answer cut short.
  while (server_->AnswersInFlight() > 0 && std::chrono::steady_clock::now() < deadline + 10s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(server_->AnswersInFlight(), 0u);
  // First discards what had reached the client's buffers, then sees the close.
  EXPECT_TRUE(stuck.WaitClosed(10s));
  EXPECT_EQ(failed_sends, 0);
}

// Lets this process hold at least n descriptors (the service raises its own
// limit at start-up; a test process keeps the soft limit it was given, often
// 1024). False when the hard limit is lower.
bool AllowOpenFiles(rlim_t n) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // Unlimited is tested on its own and not by size, both here and for the hard limit.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < n) {
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < n) return false;
    // Raises the soft limit up to n, leaving the hard one as it is, which needs no privileges. It
    // stays raised for the rest of the process.
    limit.rlim_cur = n;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  }
  return true;
}

TEST_F(HttpServerTest, HoldsThousandsOfOpenConnections) {
  // Two descriptors per connection make 6000; the 200 on top leave room for the test's and the
  // server's other files.
  constexpr int kConnections = 3000;
  // Both ends of every connection live in this process.
  if (!AllowOpenFiles(2 * kConnections + 200)) GTEST_SKIP() << "the hard limit on open files is too low";
  LockedProcess process;
  StartServer(WithProcess(process.Function()));
  std::unique_lock service_lock(process.m);  // an audio request waits meanwhile
  std::optional<testing::HttpResponse> audio;
  std::thread waiting([&] { audio = Http(port_, "POST", "/v1/getaudio", "{}", {}, 60s); });
  ASSERT_TRUE(log_->WaitFor("Received call of type  ()"));

  // Keeps the connections open until the test ends; they are served at the same time, not one
  // after another.
  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(conns.back()->connected()) << i;
    ASSERT_TRUE(conns.back()->Send("GET / HTTP/1.1\r\n\r\n")) << i;
  }
  // Every connection is served and stays open for its next request.
  for (int i = 0; i < kConnections; ++i) ASSERT_EQ(conns[i]->ReadLike(kLiveness), kLiveness) << i;
  // A sample of 30 connections sends a second request, which shows that they were kept alive and
  // not just left unclosed.
  for (int i = 0; i < kConnections; i += 100) {
    ASSERT_TRUE(conns[i]->Send("GET /x HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(conns[i]->ReadLike(kNotFound), kNotFound) << i;
  }
  service_lock.unlock();
  waiting.join();
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->status, 400);
}

TEST_F(HttpServerTest, AcceptedSocketsAreCloseOnExec) {
  StartServer();
  Connection conn(port_);
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\n\r\n"));
  // Waiting for an answer makes sure the server has accepted the connection, so its end is among
  // the descriptors checked below.
  ASSERT_EQ(conn.ReadLike(kLiveness), kLiveness);
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error code form does not throw when an entry has gone since it was listed. Links of
    // sockets read "socket:[number]".
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target.string().rfind("socket:", 0) != 0) continue;
    const int fd = std::stoi(entry.path().filename().string());
    ++sockets;
    // A descriptor without this flag would be inherited by programs the process starts, and could
    // hold a connection open after the server closed its end.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  EXPECT_GE(sockets, 3);  // the listener, the client and the server's end
}

TEST(ListenTcpTest, Addresses) {
  // Port 0 lets the system choose; an IPv6 host is written in brackets. Tests
  // listen on loopback only, so the empty host (every interface) is not bound.
  auto v6 = listenTcp("[::1]:0");
  if (v6) {
    EXPECT_NE(v6->port, 0);
    EXPECT_EQ(v6->shown, "[::1]:" + std::to_string(v6->port));
  } else {
    // A machine without IPv6 loopback.
    EXPECT_NE(v6.error().text.find("cannot assign requested address"), std::string::npos) << v6.error().text;
  }
  auto local = listenTcp("localhost:0");
  ASSERT_TRUE(local) << local.error().text;
  // The name is resolved to the IPv4 loopback, and the address is shown as numbers with the port
  // the system chose.
  EXPECT_EQ(local->shown, "127.0.0.1:" + std::to_string(local->port));

  // `local` still holds its listening socket, which makes the last case below fail. It must stay
  // alive until the loop is done.
  const std::string in_use = "127.0.0.1:" + std::to_string(local->port);
  const struct {
    std::string address;
    std::string error;
  } failures[] = {
      {"::1:8080", "listen tcp: address ::1:8080: too many colons in address"},
      {"[::1:8080", "listen tcp: address [::1:8080: missing ']' in address"},
      {"[::1]x:8080", "listen tcp: address [::1]x:8080: missing port in address"},
      {"a]:80", "listen tcp: address a]:80: unexpected ']' in address"},
      {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
      {in_use, "listen tcp " + in_use + ": bind: address already in use"},
  };
  for (const auto& f : failures) {
    auto got = listenTcp(f.address);
    ASSERT_FALSE(got) << f.address;
    EXPECT_EQ(got.error().text, f.error);
  }
  // Names under .invalid are reserved and do not resolve. Just the start of the error is compared,
  // because the rest depends on the machine's resolver.
  auto unknown = listenTcp("no-such-host.invalid:0");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text.rfind("listen tcp: lookup no-such-host.invalid: ", 0), 0u) << unknown.error().text;
}

}  // namespace
}  // namespace tts
