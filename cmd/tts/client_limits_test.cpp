// SPDX-License-Identifier: MIT
// Limits that keep one client from taking the service from the others, on
// the real binary with the test engine and the real sox: the time for a
// request's header, the connection cap, the bound of the audio request
// queue, requests whose client hung up, and the metrics page.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpResponse;
using testing::ReadFile;

std::string Download(std::string_view message) {
  return R"({"CreateAudio":{"type":"download","message":")" + std::string(message) + R"("}})";
}

// A client connection that sends bits of a request and watches for the
// server closing it.
class Client {
 public:
  explicit Client(int port) : fd_(testing::ConnectLoopback(port)) {}
  bool connected() const { return fd_.get() >= 0; }
  bool Send(std::string_view data) { return ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL) > 0; }
  // True when the server has closed the connection (or reset it) within the
  // time-out; input that arrives first is skipped.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char buf[4096];
      if (::recv(fd_.get(), buf, sizeof buf, 0) <= 0) return true;
    }
  }
  // What arrives within the time-out, up to the first pause of 100 ms.
  std::string Receive(std::chrono::milliseconds timeout) {
    std::string got;
    pollfd p{fd_.get(), POLLIN, 0};
    for (int wait = static_cast<int>(timeout.count()); ::poll(&p, 1, wait) == 1; wait = 100) {
      char buf[4096];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  types::UniqueFd fd_;
};

// The service's side of the connections to port (/proc/net/tcp), by state:
// "01" established, "08" closed by the client but not yet by the service.
// An established one is counted as read once nothing is left unread: a
// session is counted as waiting for its header before it reads.
struct ServerSockets {
  int read = 0;     // established, nothing unread
  int unread = 0;   // established, data unread
  int closing = 0;  // the client has closed, the service not yet
  int all() const { return read + unread + closing; }
};
ServerSockets ServerSocketsOn(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  ServerSockets sockets;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const size_t colon = local.find(':');
    if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    if (state == "08") {
      ++sockets.closing;
    } else if (state == "01") {
      ++(queues.substr(queues.find(':') + 1) == "00000000" ? sockets.read : sockets.unread);
    }
  }
  return sockets;
}

// Waits until done(sockets) holds, for at most 10 s; the last reading.
template <typename Done>
ServerSockets WaitForServerSockets(int port, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  ServerSockets sockets = ServerSocketsOn(port);
  while (!done(sockets) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    sockets = ServerSocketsOn(port);
  }
  return sockets;
}

class ClientLimitsTest : public ::testing::Test {
 protected:
  void Start(std::string extra_config, std::map<std::string, std::string> env = {}) {
    fs::create_directories(scratch_);
    port_ = testing::FreePort();
    testing::ServiceOptions options;
    options.config_yaml = testing::ConfigYaml(port_, "tmpdir: " + scratch_.string() + "\nchainmonitoring:\n" +
                                                         "  spool_directory: " + root_.path().string() + "\n" +
                                                         extra_config);
    options.voices_yaml = testing::VoicesYaml(testing::EngineDir("test"));
    options.env = std::move(env);
    options.env["TTS_TEST_ENGINE_LOG"] = engine_log_.string();
    service_.emplace(std::move(options));
    ASSERT_TRUE(testing::WaitForPort(port_)) << service_->Stdout() << service_->Stderr();
  }

  testing::AsyncHttp SendAsync(const std::string& body) {
    return testing::HttpAsync(port_, "POST", "/v1/getaudio", body, 30s);
  }

  // Waits until the service has logged text n times.
  bool WaitForCount(std::string_view text, size_t n, std::chrono::milliseconds timeout = 10s) {
    return service_->WaitForStdoutCount(text, n, timeout);
  }

  std::optional<HttpResponse> Liveness() { return testing::Http(port_, "GET", "/", "", {}, 5s); }

  testing::TempDir root_;
  fs::path scratch_ = root_.path() / "scratch";
  fs::path engine_log_ = root_.path() / "engine.log";
  int port_ = 0;
  std::optional<testing::Service> service_;
};

TEST_F(ClientLimitsTest, ATrickledHeaderIsCutAtTheHeaderLimit) {
  Start("header_timeout_in_sec: 2\nmetrics_path: /metrics\n");
  Client trickle(port_);
  ASSERT_TRUE(trickle.connected());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(trickle.Send("GET / HTTP/1.1\r\n"));
  // One byte every 200 ms keeps the 60 s idle time from ever running out;
  // the header's own limit still does.
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - started < 10s) {
    trickle.Send("X");
    closed = trickle.ClosedWithin(200ms);
  }
  EXPECT_TRUE(closed);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 6s);  // the limit, and the once-a-second sweep
  // A header that is complete in time is answered.
  const auto res = Liveness();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The cut is counted by its reason.
  const auto metrics = testing::Http(port_, "GET", "/metrics", "", {}, 5s);
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("\ntts_clients_cut_total{reason=\"header_timeout\"} 1\n"), std::string::npos)
      << metrics->body;
}

TEST_F(ClientLimitsTest, AtTheCapConnectionsWithoutAHeaderGoFirst) {
  constexpr int kCap = 20;
  Start("max_connections: " + std::to_string(kCap) + "\n");
  // The connection that found the service ready is closed by the service
  // first: still open, it would take a place under the cap, and the last
  // idle connection would shed the first.
  auto sockets = WaitForServerSockets(port_, [](const ServerSockets& s) { return s.all() == 0; });
  ASSERT_EQ(sockets.all(), 0);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < kCap; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(idle.back()->connected()) << i;
    ASSERT_TRUE(idle.back()->Send("GET / HTTP/1.1\r\nX-Slow: ")) << i;
  }
  // All taken by the server, on both I/O threads: a new connection that
  // arrives earlier finds the server below its cap and sheds nothing.
  sockets = WaitForServerSockets(port_, [](const ServerSockets& s) { return s.read == kCap; });
  ASSERT_EQ(sockets.read, kCap) << sockets.unread << " unread, " << sockets.closing << " closing";
  for (int i = 0; i < kCap; ++i) ASSERT_FALSE(idle[i]->ClosedWithin(0ms)) << i;
  // Each new connection closes the oldest header-less one (of the I/O
  // thread it lands on: the two oldest go for two new ones), and is served.
  // They stay open, so the server stays at its cap. One after the other:
  // two that arrive at the same moment on both I/O threads may both find
  // the server one below its cap while the other sheds.
  std::vector<std::unique_ptr<Client>> served;
  for (int i = 0; i < 2; ++i) {
    served.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(served.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
    EXPECT_EQ(served.back()->Receive(5s).substr(0, 15), "HTTP/1.1 200 OK") << i;
  }
  std::string closed;
  for (int i = 0; i < kCap; ++i) {
    if (idle[i]->ClosedWithin(i < 2 ? 2s : 0ms)) closed += std::to_string(i) + " ";
  }
  EXPECT_EQ(closed, "0 1 ");

  // An audio request is answered too, and its connection is not shed while
  // it is processed.
  const auto audio = testing::Http(port_, "POST", "/v1/getaudio", Download("capped"), {}, 20s);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->status, 200);
  EXPECT_EQ(audio->body.substr(0, 4), "RIFF");
}

// The metrics page as Prometheus' own checker (promtool, Debian's prometheus
// package) reads it; its status code, its problems on standard output.
std::pair<int, std::string> Promtool(const testing::TempDir& dir, const std::string& page) {
  testing::WriteFile(dir.path() / "metrics.txt", page);
  const std::string out = (dir.path() / "promtool.out").string();
  const std::string command = "timeout 60 promtool check metrics < '" + (dir.path() / "metrics.txt").string() +
                              "' > '" + out + "' 2>&1";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out)};
}

// Also the metrics page: the queue, the 503 answers by reason, the version
// and the process, all as promtool wants them.
TEST_F(ClientLimitsTest, AFullQueueAnswers503AtOnce) {
  Start("max_queued_requests: 1\nmetrics_path: /metrics\n", {{"TTS_TEST_ENGINE_DELAY_MS", "1500"}});
  auto in_progress = SendAsync(Download("one"));
  ASSERT_TRUE(WaitForCount("Received call of type download", 1));
  ASSERT_TRUE(WaitForCount("Recode path set to", 1));  // taken by the worker
  auto queued = SendAsync(Download("two"));
  ASSERT_TRUE(WaitForCount("Received call of type download", 2));

  const auto refused = testing::Http(port_, "POST", "/v1/getaudio", Download("three"), {}, 20s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("Retry-After"), "5");
  EXPECT_EQ(refused->Header("Tts-Error"), "the audio request queue is full");
  // At once: the request in progress is not done yet.
  EXPECT_FALSE(in_progress.Ready());

  const auto metrics = testing::Http(port_, "GET", "/metrics", "", {}, 5s);
  ASSERT_TRUE(metrics);
  for (const char* line : {"\ntts_audio_requests_queued 1\n", "\ntts_unavailable_answers_total{reason=\"queue_full\"} 1\n",
                           "\ntts_unavailable_answers_total{reason=\"stopping\"} 0\n", "\ntts_build_info{version=\"",
                           "\nprocess_resident_memory_bytes ", "\nprocess_open_fds ", "\nprocess_start_time_seconds ",
                           "\nprocess_cpu_seconds_total ", "\nprocess_max_fds ",
                           "\ntts_clients_cut_total{reason=\"send_rate\"} 0\n",
                           "\ntts_audio_requests_total{outcome=\"good\"} 0\n",
                           "# TYPE tts_engine_duration_seconds histogram\n",
                           "# TYPE tts_sox_duration_seconds histogram\n"}) {
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line << " in\n" << metrics->body;
  }
  const auto [status, problems] = Promtool(root_, metrics->body);
  EXPECT_EQ(status, 0) << problems << "\n" << metrics->body;
  EXPECT_EQ(problems, "") << metrics->body;

  for (auto* answer : {&in_progress, &queued}) {
    const auto res = answer->get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_EQ(ReadFile(engine_log_).find("\"three\""), std::string::npos);
}

TEST_F(ClientLimitsTest, AQueuedRequestWhoseClientHungUpIsSkippedAndCountedBad) {
  Start("metrics_path: /metrics\n", {{"TTS_TEST_ENGINE_DELAY_MS", "1000"}});
  auto in_progress = SendAsync(Download("kept"));
  ASSERT_TRUE(WaitForCount("Recode path set to", 1));
  {
    Client gone(port_);
    const std::string body = Download("abandoned");
    ASSERT_TRUE(gone.Send("POST /v1/getaudio HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body));
    ASSERT_TRUE(WaitForCount("Received call of type download (abandoned)", 1));
  }  // hangs up while its request waits
  const auto kept = in_progress.get();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200);
  ASSERT_TRUE(WaitForCount("Skipped call of type download: the client has gone away", 1));
  const std::string engine = ReadFile(engine_log_);
  EXPECT_NE(engine.find("\"kept\""), std::string::npos) << engine;
  EXPECT_EQ(engine.find("\"abandoned\""), std::string::npos) << engine;

  // The metrics page counts it as a bad call.
  const auto metrics = testing::Http(port_, "GET", "/metrics", "", {}, 5s);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics->body.find("\ntts_calls_good_total 1\n"), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("\ntts_calls_bad_total 1\n"), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("\ntts_audio_request_duration_seconds_count 2\n"), std::string::npos)
      << metrics->body;
  EXPECT_NE(metrics->body.find("# TYPE tts_audio_request_duration_seconds histogram\n"), std::string::npos);
  // And by outcome; the engine and sox ran once.
  for (const char* line : {"\ntts_audio_requests_total{outcome=\"good\"} 1\n",
                           "\ntts_audio_requests_total{outcome=\"client_gone\"} 1\n",
                           "\ntts_audio_requests_total{outcome=\"refused\"} 0\n", "\ntts_engine_duration_seconds_count 1\n",
                           "\ntts_sox_duration_seconds_count 1\n"}) {
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line << " in\n" << metrics->body;
  }
  EXPECT_EQ(metrics->body.find("tts_cache_hits_total"), std::string::npos);  // no cache
}

}  // namespace
}  // namespace tts
