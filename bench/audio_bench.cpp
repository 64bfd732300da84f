// SPDX-License-Identifier: MIT
// A "download" request end to end through the service (bundled engine, real
// sox), against the same work done without the service: the engine library
// called directly, then sox started directly, on the same text. The two are
// interleaved in one run; prints the median latency of each and their ratio.
// A request's latency runs from connecting until the whole answer has
// arrived (Content-Length bytes of body); the time until the server closes
// the connection, after its clean-up, is printed beside it.
// Then the service's memory from /proc: resident when idle, its peak after
// 200 requests, and resident with 1,000 idle keep-alive connections open.
//
// Usage: audio_bench [pairs]   (default 40 measured pairs, after 5 warm-up)

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "bench/in_process_engine.h"
#include "testing/service.h"

extern char** environ;

namespace {

using tts::bench::kSentence;
using tts::bench::Median;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWarmup = 5;
constexpr int kRequestsForPeak = 200;
constexpr int kConnections = 1000;

// Targets the service is held to.
constexpr double kMaxRatio = 1.05;
constexpr double kMaxIdleMb = 15;
constexpr double kMaxPeakMb = 20;
constexpr double kMaxConnectionsMb = 60;

using Engine = tts::bench::InProcessEngine;

// sox in out, started directly, standard streams on /dev/null.
bool RunSox(const std::string& in, const std::string& out) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string program = "sox";
  char* argv[] = {program.data(), const_cast<char*>(in.c_str()), const_cast<char*>(out.c_str()), nullptr};
  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, "sox", &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A field of /proc/<pid>/status in MB ("VmRSS", "VmHWM"), or a count.
double StatusField(pid_t pid, const std::string& name, bool kb = true) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      const double value = std::atof(line.c_str() + name.size() + 1);
      return kb ? value / 1024.0 : value;
    }
  }
  return -1;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One request on a fresh connection, the way a lean client does it: the
// answer is complete when Content-Length bytes of body have arrived (no
// waiting for the server to close). Returns the status and the body size,
// or status 0 on failure.
struct Answer {
  int status = 0;
  size_t body = 0;
  Clock::time_point complete;  // when the whole answer had arrived
  Clock::time_point closed;    // when the server had closed the connection
};
Answer Post(int port, const std::string& body, std::string& buffer) {
  const tts::types::UniqueFd connection = tts::testing::ConnectLoopback(port);
  const int fd = connection.get();
  if (fd < 0) return {};
  const timeval limit{60, 0};  // a stuck server fails the run instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "POST /v1/getaudio HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
  size_t got = 0;
  size_t head_end = std::string::npos;
  size_t total = std::string::npos;
  Answer answer;
  while (total == std::string::npos || got < total) {
    if (buffer.size() - got < 65536) buffer.resize(buffer.size() * 2 + 65536);
    const ssize_t n = ::recv(fd, buffer.data() + got, buffer.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (head_end == std::string::npos) {
      const std::string_view seen(buffer.data(), got);
      head_end = seen.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      answer.status = std::atoi(buffer.c_str() + 9);
      const size_t length_at = seen.find("Content-Length: ");
      if (length_at == std::string::npos || length_at > head_end) break;
      answer.body = std::strtoull(buffer.c_str() + length_at + 16, nullptr, 10);
      total = head_end + 4 + answer.body;
    }
  }
  if (total == std::string::npos || got < total) return {};
  answer.complete = Clock::now();
  // The server closes the connection once the request has ended on its
  // side, scratch files removed.
  char rest[256];
  while (::recv(fd, rest, sizeof rest, 0) > 0) {
  }
  answer.closed = Clock::now();
  return answer;
}

// Opens a keep-alive connection and has it answered once ("/"), then leaves
// it open and idle. Returns the socket or -1.
int KeepAliveConnection(int port) {
  tts::types::UniqueFd connection = tts::testing::ConnectLoopback(port);
  const int fd = connection.get();
  if (fd < 0) return -1;
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
  std::string got;
  char buf[4096];
  while (got.find("</h1>") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  if (got.find("</h1>") == std::string::npos) return -1;
  return connection.release();
}

const char* Verdict(bool ok) { return ok ? "ok" : "OVER TARGET"; }

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  // Room for the keep-alive connections, here and in the service.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  const fs::path engine_dir = tts::testing::EngineDir("speech");
  Engine engine;
  if (!engine.Load(engine_dir / "AcaTTS.64.so")) {
    std::fprintf(stderr, "cannot load the bundled engine from %s\n", engine_dir.c_str());
    return 1;
  }

  tts::testing::TempDir tmp;
  const fs::path scratch = tmp.path() / "scratch";
  fs::create_directories(scratch);
  const int port = tts::testing::FreePort();
  tts::testing::ServiceOptions options;
  options.config_yaml = "host: 127.0.0.1\nport: " + std::to_string(port) + "\nvoice: english\ntmpdir: " +
                        scratch.string() + "\nlogging:\n  default_level: info\n  stdout_level: info\n" +
                        "chainmonitoring:\n  spool_directory: " + tmp.path().string() + "\n";
  options.voices_yaml = tts::testing::VoicesYaml(engine_dir);
  tts::testing::Service service(std::move(options));
  if (!tts::testing::WaitForPort(port)) {
    std::fprintf(stderr, "the service did not start:\n%s%s\n", service.Stdout().c_str(), service.Stderr().c_str());
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  const double idle_start = StatusField(service.pid(), "VmRSS");

  const std::string body =
      std::string(R"({"CreateAudio": {"type": "download", "message": ")") + kSentence + "\"}}";
  std::string text = kSentence;
  std::string speech = (tmp.path() / "direct-speech.wav").string();
  const std::string result = (tmp.path() / "direct-result.wav").string();

  std::string buffer(1 << 20, '\0');
  std::vector<double> via_service;
  std::vector<double> until_closed;
  std::vector<double> direct;
  size_t audio_bytes = 0;
  int requests = 0;
  for (int i = 0; i < kWarmup + pairs; ++i) {
    // Alternate which of the two goes first, so neither always follows the other.
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (i % 2 == 0)) {
        const auto t0 = Clock::now();
        const Answer res = Post(port, body, buffer);
        ++requests;
        if (res.status != 200 || res.body <= 44) {
          std::fprintf(stderr, "request %d failed (status %d)\n", i, res.status);
          return 1;
        }
        audio_bytes = res.body;
        if (i >= kWarmup) {
          via_service.push_back(Ms(res.complete - t0));
          until_closed.push_back(Ms(res.closed - t0));
        }
      } else {
        const auto t0 = Clock::now();
        const bool ok =
            engine.write(engine.id, text.data(), speech.data(), 65600) != 0 && RunSox(speech, result);
        const auto t1 = Clock::now();
        if (!ok) {
          std::fprintf(stderr, "direct run %d failed\n", i);
          return 1;
        }
        if (i >= kWarmup) direct.push_back(Ms(t1 - t0));
      }
    }
  }
  while (requests < kRequestsForPeak) {
    const Answer res = Post(port, body, buffer);
    ++requests;
    if (res.status != 200) {
      std::fprintf(stderr, "request %d failed\n", requests);
      return 1;
    }
  }
  std::this_thread::sleep_for(500ms);
  const double peak = StatusField(service.pid(), "VmHWM");
  const double idle_after = StatusField(service.pid(), "VmRSS");

  std::vector<int> sockets;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = KeepAliveConnection(port);
    if (fd < 0) break;
    sockets.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  const double with_connections = StatusField(service.pid(), "VmRSS");
  const double threads = StatusField(service.pid(), "Threads", false);
  for (int fd : sockets) ::close(fd);

  const double m_service = Median(via_service);
  const double m_direct = Median(direct);
  const double ratio = m_service / m_direct;
  std::printf("download of a %zu-byte answer, %d pairs (after %d warm-up), medians:\n", audio_bytes, pairs, kWarmup);
  std::printf("  through the service:   %8.2f ms (until the server closed: %.2f ms)\n", m_service,
              Median(until_closed));
  std::printf("  engine + sox directly: %8.2f ms\n", m_direct);
  std::printf("  ratio: %.3f (target <= %.2f): %s\n", ratio, kMaxRatio, Verdict(ratio <= kMaxRatio));
  std::printf("memory of the service (/proc/%d/status):\n", service.pid());
  std::printf("  resident when idle after start-up: %6.1f MB (target <= %.0f): %s\n", idle_start, kMaxIdleMb,
              Verdict(idle_start <= kMaxIdleMb));
  std::printf("  resident when idle after %d requests: %6.1f MB (target <= %.0f): %s\n", requests, idle_after,
              kMaxIdleMb, Verdict(idle_after <= kMaxIdleMb));
  std::printf("  peak resident after %d requests: %6.1f MB (target <= %.0f): %s\n", requests, peak, kMaxPeakMb,
              Verdict(peak <= kMaxPeakMb));
  std::printf("  resident with %zu idle keep-alive connections: %6.1f MB, %.0f threads (target <= %.0f): %s\n",
              sockets.size(), with_connections, threads, kMaxConnectionsMb,
              Verdict(with_connections <= kMaxConnectionsMb && sockets.size() == kConnections));
  return 0;
}
