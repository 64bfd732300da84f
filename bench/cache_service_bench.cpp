// SPDX-License-Identifier: MIT
// The audio cache as a client sees it: two services side by side with the
// bundled engine and real sox, one with the cache on and one without.
//   repeated: the same 20-word "download" again and again; with the cache
//             on every request after the first is a hit.
//   first:    a text never asked before (a new one each round); with the
//             cache on it is a miss that also stores its result.
// Requests alternate between the two services (the order flipping each
// round), so that both see the same machine. Prints, per request, the
// median latency (connect to the last byte of the answer) and the CPU time
// the service spent (its own, the engine's, and its sox children's, from
// /proc), and the ratios against their goals: a repeated request at least
// 40 times faster, a first request at most 2% slower. On a busy machine the
// latencies of single requests scatter by more than 2%; the CPU times, summed
// over all rounds, do not.
//
// Usage: cache_service_bench [rounds]   (default 40, after 5 warm-up)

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
using tts::bench::TimedDownload;
using tts::bench::Median;
using tts::bench::CpuMs;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWarmup = 5;
constexpr double kMinHitSpeedup = 40;
constexpr double kMaxMissSlowdown = 1.02;

// One "download" on a fresh connection; the milliseconds until the whole
// answer has arrived, or nullopt on failure.
std::optional<double> Download(int port, const std::string& message, std::string& buffer) {
  const auto answer =
      TimedDownload(port, R"({"CreateAudio": {"type": "download", "message": ")" + message + "\"}}", buffer);
  if (!answer) return std::nullopt;
  return answer->ms;
}

struct Instance {
  tts::testing::TempDir dir;
  int port = tts::testing::FreePort();
  std::optional<tts::testing::Service> service;

  bool Start(bool cached) {
    service.emplace(BenchServiceOptions(dir.path(), port, "info",
                                        cached ? "cache:\n  directory: " + (dir.path() / "cache").string() + "\n"
                                               : std::string()));
    if (tts::testing::WaitForPort(port)) return true;
    std::fprintf(stderr, "the service did not start:\n%s%s\n", service->Stdout().c_str(), service->Stderr().c_str());
    return false;
  }
};

struct Result {
  double latency[2];  // median ms: [cache on, cache off]
  double cpu[2];      // ms per request
};

// Runs rounds (after the warm-up) of one request to each instance, the
// message of round i given by message(i).
template <typename Message>
std::optional<Result> Measure(Instance& on, Instance& off, int rounds, Message message) {
  std::string buffer(1 << 20, '\0');
  std::vector<double> times[2];
  double cpu_start[2] = {0, 0};
  for (int i = 0; i < kWarmup + rounds; ++i) {
    if (i == kWarmup) {
      cpu_start[0] = CpuMs(on.service->pid(), true);
      cpu_start[1] = CpuMs(off.service->pid(), true);
    }
    for (int turn = 0; turn < 2; ++turn) {
      const int which = (turn + i) % 2;  // 0: cache on
      const auto ms = Download(which == 0 ? on.port : off.port, message(i), buffer);
      if (!ms) {
        std::fprintf(stderr, "round %d failed (cache %s)\n", i, which == 0 ? "on" : "off");
        return std::nullopt;
      }
      if (i >= kWarmup) times[which].push_back(*ms);
    }
  }
  // The last request's clean-up (and store) ends after its answer.
  std::this_thread::sleep_for(100ms);
  Result r{};
  for (int which = 0; which < 2; ++which) {
    r.latency[which] = Median(times[which]);
    r.cpu[which] = (CpuMs((which == 0 ? on : off).service->pid(), true) - cpu_start[which]) / rounds;
  }
  return r;
}

const char* Verdict(bool ok) { return ok ? "ok" : "MISSES THE GOAL"; }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  Instance on;
  Instance off;
  if (!on.Start(true) || !off.Start(false)) return 1;
  std::this_thread::sleep_for(300ms);

  const auto repeated = Measure(on, off, rounds, [](int) { return std::string(kSentence); });
  // Every round a text neither service has seen; the warm-up's too.
  const auto first = Measure(on, off, rounds, [](int i) { return std::string(kSentence) + " Round " + std::to_string(i) + "."; });
  if (!repeated || !first) return 1;

  const double speedup = repeated->latency[1] / repeated->latency[0];
  const double slowdown = first->latency[0] / first->latency[1];
  const double cpu_slowdown = first->cpu[0] / first->cpu[1];
  std::printf("audio cache, a 20-word download, %d rounds (after %d warm-up):\n", rounds, kWarmup);
  std::printf("  repeated: cache on (hit) %8.2f ms, cache off %8.2f ms (medians): %.1fx faster (goal >= %.0fx): %s\n",
              repeated->latency[0], repeated->latency[1], speedup, kMinHitSpeedup, Verdict(speedup >= kMinHitSpeedup));
  std::printf("            CPU per request: cache on %6.2f ms, cache off %6.2f ms\n", repeated->cpu[0],
              repeated->cpu[1]);
  std::printf("  first:    cache on (miss) %7.2f ms, cache off %8.2f ms (medians): %+.1f%%\n", first->latency[0],
              first->latency[1], (slowdown - 1) * 100);
  std::printf("            CPU per request: cache on %6.2f ms, cache off %6.2f ms: %+.1f%% (goal <= %+.0f%%): %s\n",
              first->cpu[0], first->cpu[1], (cpu_slowdown - 1) * 100, (kMaxMissSlowdown - 1) * 100,
              Verdict(cpu_slowdown <= kMaxMissSlowdown));
  return 0;
}
