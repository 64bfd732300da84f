// SPDX-License-Identifier: MIT
// The formats of an answer, as a client sees them: one service with the
// bundled engine, the real sox and opusenc, and no cache. Each round asks
// for a 20-word "download" as a WAV (no format) and in every format, the
// order turning each round so that all see the same machine. Prints per
// format the median latency (connect to the last byte of the answer) and
// the CPU time the service and its children spent per request (from /proc;
// steadier than latencies on a busy machine, shown beside them), both as
// the time added to the WAV answer's, and the answer's size against the
// WAV's. The time goal is judged on the latency. Goals: MP3 and Ogg
// Opus at most 1/8 of the WAV's size at 22050 Hz (the engine's rate), and no
// format adding more than 30% to the WAV request's time.
//
// Usage: format_bench [rounds] [sox|builtin]   (default 20 rounds after 3
// warm-up, with the recoder the service uses by default: the sox program)

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_service.h"
#include "bench/figures.h"
#include "testing/service.h"

namespace {

using tts::bench::BenchServiceOptions;
using tts::bench::CpuMs;
using tts::bench::kSentence;
using tts::bench::Median;
using tts::bench::TimedAnswer;
using tts::bench::TimedDownload;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWarmup = 3;
constexpr double kMaxSizeRatio = 1.0 / 8;  // MP3 and Ogg Opus against the WAV
constexpr double kMaxAddedTime = 0.30;    // of the WAV request's time

// "" is the WAV answer of a request without format.
const char* const kFormats[] = {"", "wav", "mp3", "opus", "ogg", "flac", "ulaw", "alaw", "pcm"};
constexpr size_t kCount = std::size(kFormats);

// One "download" in format on a fresh connection; nullopt on failure.
std::optional<TimedAnswer> Download(int port, const std::string& format, std::string& buffer) {
  std::string body = R"({"CreateAudio": {"type": "download", "message": ")" + std::string(kSentence) + "\"";
  if (!format.empty()) body += R"(, "format": ")" + format + "\"";
  body += "}}";
  return TimedDownload(port, body, buffer);
}

const char* Verdict(bool ok) { return ok ? "ok" : "MISSES THE GOAL"; }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string recoder = argc > 2 ? argv[2] : "sox";
  tts::testing::TempDir dir;
  const int port = tts::testing::FreePort();
  tts::testing::Service service(BenchServiceOptions(dir.path(), port, "info", "recoder: " + recoder + "\n"));
  if (!tts::testing::WaitForPort(port)) {
    std::fprintf(stderr, "the service did not start:\n%s%s\n", service.Stdout().c_str(), service.Stderr().c_str());
    return 1;
  }

  std::string buffer(1 << 20, '\0');
  std::vector<double> times[kCount];
  double cpu[kCount] = {};
  size_t bytes[kCount] = {};
  for (int i = 0; i < kWarmup + rounds; ++i) {
    for (size_t turn = 0; turn < kCount; ++turn) {
      const size_t which = (turn + static_cast<size_t>(i)) % kCount;
      const double cpu_before = CpuMs(service.pid(), true);
      const auto answer = Download(port, kFormats[which], buffer);
      if (!answer) {
        std::fprintf(stderr, "round %d failed (format \"%s\")\n", i, kFormats[which]);
        return 1;
      }
      // sox (and opusenc) are reaped before the answer leaves; the rest of
      // the clean-up is counted with the next request.
      if (i < kWarmup) continue;
      cpu[which] += CpuMs(service.pid(), true) - cpu_before;
      times[which].push_back(answer->ms);
      bytes[which] = answer->bytes;
    }
  }

  const double wav_ms = Median(times[0]);
  const double wav_cpu = cpu[0] / rounds;
  std::printf("answer formats, a 20-word download at the engine's 22050 Hz, recoder %s, %d rounds (after %d warm-up):\n",
              recoder.c_str(), rounds, kWarmup);
  std::printf("  %-6s %10s %10s %12s %10s %10s %10s\n", "format", "median ms", "added", "CPU ms/req", "added",
              "bytes", "of WAV");
  bool all_ok = true;
  for (size_t f = 0; f < kCount; ++f) {
    const double ms = Median(times[f]);
    const double cpu_ms = cpu[f] / rounds;
    const double added = (ms - wav_ms) / wav_ms;
    const double cpu_added = (cpu_ms - wav_cpu) / wav_cpu;
    const double size_ratio = static_cast<double>(bytes[f]) / static_cast<double>(bytes[0]);
    const std::string name = kFormats[f][0] ? kFormats[f] : "(none)";
    std::printf("  %-6s %10.1f %+9.1f%% %12.1f %+9.1f%% %10zu %9.3f\n", name.c_str(), ms, added * 100, cpu_ms,
                cpu_added * 100, bytes[f], size_ratio);
    all_ok = all_ok && added <= kMaxAddedTime;
  }
  const double mp3 = static_cast<double>(bytes[2]) / static_cast<double>(bytes[0]);
  const double opus = static_cast<double>(bytes[3]) / static_cast<double>(bytes[0]);
  std::printf("  MP3 %.3f and Ogg Opus %.3f of the WAV's size (goal <= %.3f): %s\n", mp3, opus, kMaxSizeRatio,
              Verdict(mp3 <= kMaxSizeRatio && opus <= kMaxSizeRatio));
  std::printf("  every format's added latency <= %.0f%% of the WAV request's: %s\n",
              kMaxAddedTime * 100, Verdict(all_ok));
  return 0;
}
