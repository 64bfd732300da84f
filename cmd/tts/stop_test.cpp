// SPDX-License-Identifier: MIT
// The service's stop and its readiness notice, on the real binary: the test
// engine (slowed down where a request must be in progress), the real sox or
// a fake one on PATH that never ends.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpResponse;
using testing::ReadFile;

const std::string kDownload = R"({"CreateAudio":{"type":"download","message":"hello"}})";

// Gone: no such process, or a zombie (whoever adopted it may not reap it).
bool ProcessGone(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool WaitGone(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ProcessGone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// One service with a scratch directory of its own; fake_sox, when set, is
// the body of a shell script placed first on PATH as "sox".
class StopTest : public ::testing::Test {
 protected:
  // A test that stopped early leaves no service and no fake sox behind.
  void TearDown() override {
    service_.reset();
    for (const pid_t pid : SoxPids()) {
      if (!ProcessGone(pid)) ::kill(pid, SIGKILL);
    }
  }

  void Start(std::string extra_config, std::map<std::string, std::string> env,
             std::optional<std::string> fake_sox = std::nullopt) {
    fs::create_directories(scratch_);
    fs::create_directories(bin_);
    if (fake_sox) {
      testing::WriteFile(bin_ / "sox", "#!/bin/sh\n" + *fake_sox);
      fs::permissions(bin_ / "sox", fs::perms::owner_all);
    }
    port_ = testing::FreePort();
    testing::ServiceOptions options;
    options.config_yaml = testing::ConfigYaml(port_, "tmpdir: " + scratch_.string() + "\nchainmonitoring:\n" +
                                                         "  spool_directory: " + root_.path().string() + "\n" +
                                                         extra_config);
    options.voices_yaml = testing::VoicesYaml(testing::EngineDir("test"));
    options.env = std::move(env);
    options.env["PATH"] = bin_.string() + ":/usr/bin:/bin";
    options.env["TTS_TEST_ENGINE_LOG"] = (root_.path() / "engine.log").string();
    service_.emplace(std::move(options));
  }

  // Sends a download request on a thread of its own; waits until the
  // service has logged it, so that requests are queued in this order.
  testing::AsyncHttp Send(int nth) {
    auto answer = testing::HttpAsync(port_, "POST", "/v1/getaudio", kDownload, 30s);
    EXPECT_TRUE(WaitForCount("Received call of type download", nth)) << service_->Stdout();
    return answer;
  }

  bool WaitForCount(std::string_view text, size_t n, std::chrono::milliseconds timeout = 10s) {
    return service_->WaitForStdoutCount(text, n, timeout);
  }

  // The pids the fake sox wrote so far, one a line (a line still being
  // written does not count).
  std::vector<pid_t> SoxPids() const { return testing::PidsFromFile(SoxPidFile(), 0, 0ms); }
  std::string SoxPidFile() const { return (root_.path() / "sox.pids").string(); }

  // Waits until n fake sox processes have started: the "Recoding file" line
  // comes before sox does.
  bool WaitForSox(size_t n, std::chrono::milliseconds timeout = 10s) const {
    return testing::PidsFromFile(SoxPidFile(), n, timeout).size() >= n;
  }

  testing::TempDir root_;
  fs::path scratch_ = root_.path() / "scratch";
  fs::path bin_ = root_.path() / "bin";
  int port_ = 0;
  std::optional<testing::Service> service_;
};

TEST_F(StopTest, SigtermFinishesTheRequestInProgressAndTheQueuedOnes) {
  Start("", {{"TTS_TEST_ENGINE_DELAY_MS", "1000"}});
  ASSERT_TRUE(testing::WaitForPort(port_)) << service_->Stdout();
  auto first = Send(1), second = Send(2), third = Send(3);
  service_->Kill(SIGTERM);
  ASSERT_TRUE(service_->WaitForStdout("Stopping on SIGTERM")) << service_->Stdout();
  // No new connections while it drains (the requests take 3 s).
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = testing::ConnectLoopback(port_).get() < 0;
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);

  for (auto* answer : {&first, &second, &third}) {
    const auto res = answer->get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.substr(0, 4), "RIFF");
  }
  EXPECT_EQ(service_->Wait(20s), 0) << service_->Stdout();
  EXPECT_TRUE(fs::is_empty(scratch_));
  const std::string out = service_->Stdout();
  EXPECT_NE(out.find("Stopping on SIGTERM: finishing the audio requests taken, for up to 30 s"), std::string::npos)
      << out;
  EXPECT_NE(out.find("TTS service stopped"), std::string::npos) << out;
  // The engine is closed after the last call.
  const std::string engine = ReadFile(root_.path() / "engine.log");
  ASSERT_NE(engine.find("BabTTS_Close"), std::string::npos) << engine;
  EXPECT_GT(engine.find("BabTTS_Close"), engine.rfind("BabTTS_Write")) << engine;
}

TEST_F(StopTest, AnswersBeingSentFinishBeforeTheServiceEnds) {
  // A download of about 8 MB (the test engine's 90 s of 16-bit samples at
  // 44.1 kHz after sox), read slowly: it is still on its way at the stop.
  Start("", {{"TTS_TEST_ENGINE_WAV_MS", "90000"}});
  ASSERT_TRUE(testing::WaitForPort(port_)) << service_->Stdout();
  const std::string body = R"({"CreateAudio":{"type":"download","message":"long","rate":44100}})";
  const types::UniqueFd conn = testing::ConnectLoopback(port_, 16 * 1024);
  ASSERT_GE(conn.get(), 0);
  const std::string request = "POST /v1/getaudio HTTP/1.1\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(conn.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  pollfd p{conn.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);  // the answer has begun: handed to the connection

  service_->Kill(SIGTERM);
  ASSERT_TRUE(service_->WaitForStdout("Stopping on SIGTERM")) << service_->Stdout();
  std::string raw;
  char buf[65536];
  for (int reads = 0; ::poll(&p, 1, 20000) == 1; ++reads) {
    const ssize_t n = ::recv(conn.get(), buf, reads < 20 ? 4096 : sizeof buf, 0);  // slowly at first
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
    if (reads < 20) std::this_thread::sleep_for(50ms);
  }
  const auto answer = testing::ParseResponse(raw);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->Header("Content-Length"), std::to_string(answer->body.size()));
  EXPECT_GT(answer->body.size(), 4u << 20);
  EXPECT_EQ(answer->Header("Connection"), "close");
  EXPECT_EQ(service_->Wait(20s), 0) << service_->Stdout();
  EXPECT_EQ(service_->Stdout().find("answers still being sent"), std::string::npos) << service_->Stdout();
  EXPECT_TRUE(fs::is_empty(scratch_));
}

TEST_F(StopTest, AtTheDrainLimitSoxIsKilledAndTheQueuedAre503) {
  Start("shutdown_timeout_in_sec: 2\n", {},
        "echo $$ >> '" + (root_.path() / "sox.pids").string() + "'\nexec sleep 600\n");
  ASSERT_TRUE(testing::WaitForPort(port_)) << service_->Stdout();
  auto first = Send(1), second = Send(2), third = Send(3);
  ASSERT_TRUE(WaitForSox(1)) << service_->Stdout();
  const auto signalled = std::chrono::steady_clock::now();
  service_->Kill(SIGTERM);

  const auto in_progress = first.get();
  ASSERT_TRUE(in_progress);
  EXPECT_EQ(in_progress->status, 500);
  for (auto* answer : {&second, &third}) {
    const auto res = answer->get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->Header("Retry-After"), "5");
    EXPECT_EQ(res->Header("Tts-Error"), "the service is stopping");
  }
  EXPECT_EQ(service_->Wait(20s), 0) << service_->Stdout();
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s);
  ASSERT_EQ(SoxPids().size(), 1u);
  EXPECT_TRUE(WaitGone(SoxPids()[0], 5s));
  EXPECT_TRUE(fs::is_empty(scratch_));
  EXPECT_NE(service_->Stdout().find("TTS service stopped"), std::string::npos);
}

TEST_F(StopTest, ASecondSignalEndsItAtOnceWithoutOrphans) {
  Start("", {}, "echo $$ >> '" + (root_.path() / "sox.pids").string() + "'\nexec sleep 600\n");
  ASSERT_TRUE(testing::WaitForPort(port_)) << service_->Stdout();
  auto first = Send(1);
  ASSERT_TRUE(WaitForSox(1)) << service_->Stdout();
  service_->Kill(SIGTERM);
  ASSERT_TRUE(service_->WaitForStdout("Stopping on SIGTERM"));
  // The drain would take 30 s.
  EXPECT_FALSE(service_->Wait(500ms));
  service_->Kill(SIGINT);
  EXPECT_EQ(service_->Wait(5s), 128 + SIGINT);
  ASSERT_EQ(SoxPids().size(), 1u);
  EXPECT_TRUE(WaitGone(SoxPids()[0], 5s));
}

TEST_F(StopTest, AKilledServiceTakesItsSoxWithIt) {
  Start("", {}, "echo $$ >> '" + (root_.path() / "sox.pids").string() + "'\nexec sleep 600\n");
  ASSERT_TRUE(testing::WaitForPort(port_)) << service_->Stdout();
  auto first = Send(1);
  ASSERT_TRUE(WaitForSox(1)) << service_->Stdout();
  const auto sox = SoxPids();
  service_->Kill(SIGKILL);
  EXPECT_EQ(service_->Wait(5s), 128 + SIGKILL);
  EXPECT_TRUE(WaitGone(sox[0], 2s));
}

// A datagram socket standing in for the service manager's.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool bound() const { return bound_; }

  // The next message, or nullopt after the time-out.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  fs::path path_;
  types::UniqueFd fd_;
  bool bound_ = false;
};

TEST_F(StopTest, ReadinessAndStoppingAreNotified) {
  NotifySocket notify(root_.path() / "notify");
  ASSERT_TRUE(notify.bound());
  Start("", {{"NOTIFY_SOCKET", (root_.path() / "notify").string()}});
  const auto ready = notify.Receive(10s);
  ASSERT_EQ(ready, "READY=1") << service_->Stdout();
  // Ready means: the engine has started and the port answers, now.
  EXPECT_NE(ReadFile(root_.path() / "engine.log").find("BabTTS_DictGetNumLoaded"), std::string::npos);
  const auto liveness = testing::Http(port_, "GET", "/", "", {}, 5s);
  ASSERT_TRUE(liveness);
  EXPECT_EQ(liveness->status, 200);

  service_->Kill(SIGTERM);
  EXPECT_EQ(notify.Receive(10s), "STOPPING=1");
  EXPECT_EQ(service_->Wait(10s), 0) << service_->Stdout();
  EXPECT_NE(ReadFile(root_.path() / "engine.log").find("BabTTS_Close"), std::string::npos);
}

}  // namespace
}  // namespace tts
