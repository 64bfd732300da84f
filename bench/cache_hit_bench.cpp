// SPDX-License-Identifier: MIT
// The service time of a cache hit: the same 20-word "download" asked again
// and again of a service with the cache on (bundled engine, real sox), on
// one kept-alive connection, so that neither connecting nor the client's
// start-up is counted. A request's time runs from handing its last byte to
// the socket until the last byte of its answer (Content-Length bytes of
// body) has arrived: the service's whole part, the loopback transfer of the
// answer included. The liveness page on the same kind of connection is the
// floor: what any answer costs on this machine right now. Prints the
// median, 90th and 99th percentiles of each, the service's CPU time per hit
// (from /proc), and the median against its goal of 0.3 ms.
//
// Usage: cache_hit_bench [requests]   (default 2000, after 200 warm-up)

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_service.h"
#include "bench/figures.h"
#include "testing/service.h"

namespace {

using tts::bench::BenchServiceOptions;
using tts::bench::kSentence;
using tts::bench::Percentile;
using tts::bench::CpuMs;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWarmup = 200;
constexpr double kGoalMs = 0.3;

// One kept-alive client connection.
class Client {
 public:
  explicit Client(int port) : fd_(tts::testing::ConnectLoopback(port)), buffer_(1 << 20, '\0') {
    const timeval limit{30, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  // Sends request and reads one answer; the milliseconds from the request's
  // last byte to the answer's, or nullopt on failure (or another status
  // than 200). body_bytes is the answer's body size.
  std::optional<double> Ask(const std::string& request, size_t& body_bytes) {
    if (::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return std::nullopt;
    }
    const auto t0 = Clock::now();
    const auto body = tts::bench::ReadAnswer(fd_.get(), buffer_);
    if (!body) return std::nullopt;
    body_bytes = *body;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }

 private:
  tts::types::UniqueFd fd_;
  std::string buffer_;
};

struct Series {
  std::vector<double> ms;
  size_t body_bytes = 0;
  double cpu_ms = 0;  // the service's, per request
};

std::optional<Series> Run(int port, pid_t pid, const std::string& request, int requests) {
  Client client(port);
  Series s;
  double cpu_start = 0;
  for (int i = 0; i < kWarmup + requests; ++i) {
    if (i == kWarmup) cpu_start = CpuMs(pid, false);
    const auto ms = client.Ask(request, s.body_bytes);
    if (!ms) {
      std::fprintf(stderr, "request %d failed\n", i);
      return std::nullopt;
    }
    if (i >= kWarmup) s.ms.push_back(*ms);
  }
  s.cpu_ms = (CpuMs(pid, false) - cpu_start) / requests;
  return s;
}

void Print(const char* name, const Series& s) {
  std::printf("  %-22s median %7.3f ms, p90 %7.3f ms, p99 %7.3f ms, %7zu bytes of body, service CPU %6.3f ms\n",
              name, Percentile(s.ms, 0.5), Percentile(s.ms, 0.9), Percentile(s.ms, 0.99), s.body_bytes, s.cpu_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  tts::testing::TempDir dir;
  const int port = tts::testing::FreePort();
  tts::testing::Service service(
      BenchServiceOptions(dir.path(), port, "warning", "cache:\n  directory: " + (dir.path() / "cache").string() + "\n"));
  if (!tts::testing::WaitForPort(port)) {
    std::fprintf(stderr, "the service did not start:\n%s%s\n", service.Stdout().c_str(), service.Stderr().c_str());
    return 1;
  }
  std::this_thread::sleep_for(300ms);

  const std::string body = std::string(R"({"CreateAudio": {"type": "download", "message": ")") + kSentence + "\"}}";
  const std::string hit = "POST /v1/getaudio HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string liveness = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  // Liveness first, then the hits (the first warm-up request is the miss
  // that fills the cache), then liveness again: the machine may change.
  const auto live_before = Run(port, service.pid(), liveness, requests);
  const auto hits = Run(port, service.pid(), hit, requests);
  const auto live_after = Run(port, service.pid(), liveness, requests);
  if (!live_before || !hits || !live_after) return 1;

  const double median = Percentile(hits->ms, 0.5);
  std::printf("cache hit of a 20-word download on a kept-alive connection, %d requests (after %d warm-up):\n",
              requests, kWarmup);
  Print("liveness (before)", *live_before);
  Print("cache hit", *hits);
  Print("liveness (after)", *live_after);
  std::printf("  cache hit median %.3f ms (goal < %.1f ms): %s\n", median, kGoalMs,
              median < kGoalMs ? "ok" : "MISSES THE GOAL");
  return 0;
}
