// SPDX-License-Identifier: MIT
// Several voices in one service (bundled engine, real sox):
//   - throughput of "download" requests from concurrent clients, all for one
//     voice against half for each of two voices: two voices of different
//     engine libraries (engines/speech and engines/speech-cut, separate
//     files), and two voices of the same library (separate copies of it);
//   - resident memory for each voice served beyond the first, from one voice
//     against all the repository's voices;
//   - start-up time to ready (the port accepts) with all repository voices.
//
// Usage: voices_bench [requests per run]   (default 48, over 4 clients)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "testing/service.h"

namespace {

using tts::bench::kSentence;
using tts::bench::Median;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kClients = 4;
constexpr double kMinSpeedup = 1.7;
constexpr double kMaxExtraVoiceMb = 10;
constexpr double kMaxStartMs = 300;

double RssMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

std::string Voice(const std::string& type, const std::string& dictionary, const std::string& engine) {
  return "  - type: " + type + "\n    dictionary: " + dictionary + "\n    engine: " +
         tts::testing::EngineDir(engine).string() + "\n";
}

struct Run {
  std::optional<tts::testing::Service> service;
  int port = 0;
  Clock::duration start;
};

void StartService(Run& run, const std::string& voices, const std::string& serve) {
  run.port = tts::testing::FreePort();
  tts::testing::ServiceOptions options;
  options.config_yaml = "host: 127.0.0.1\nport: " + std::to_string(run.port) +
                        "\nvoice: english\nlogging:\n  default_level: warning\n  stdout_level: warning\n"
                        "max_queued_requests: 1000\n" +
                        serve;
  options.voices_yaml = "voices:\n" + voices;
  const auto t0 = Clock::now();
  run.service.emplace(std::move(options));
  if (!tts::testing::WaitForPort(run.port, 20s)) {
    std::fprintf(stderr, "the service did not start:\n%s%s\n", run.service->Stdout().c_str(),
                 run.service->Stderr().c_str());
    std::exit(1);
  }
  run.start = Clock::now() - t0;
}

// Requests per second: n downloads from kClients clients, request i for
// voices[i % size].
double Throughput(int port, const std::vector<std::string>& voices, int n) {
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = next++; i < n; i = next++) {
        const std::string body = std::string(R"({"CreateAudio": {"type": "download", "message": ")") + kSentence +
                                 R"(", "voice": ")" + voices[static_cast<size_t>(i) % voices.size()] + "\"}}";
        auto r = tts::testing::Http(port, "POST", "/v1/getaudio", body, {}, 60s);
        if (!r || r->status != 200) failed += 1;
      }
    });
  }
  for (auto& t : clients) t.join();
  if (failed > 0) std::fprintf(stderr, "%d requests failed\n", failed.load());
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

void Compare(const char* what, const std::string& voices, int n) {
  Run run;
  StartService(run, voices, "serve_voices: all\n");
  Throughput(run.port, {"english"}, kClients);  // warm-up
  Throughput(run.port, {"english", "other"}, kClients);
  const double one = Throughput(run.port, {"english"}, n);
  const double two = Throughput(run.port, {"english", "other"}, n);
  const double ratio = two / one;
  std::printf("%s: one voice %.2f req/s, two voices %.2f req/s: %.2fx (goal %.1fx)%s\n", what, one, two, ratio,
              kMinSpeedup, ratio >= kMinSpeedup ? "" : "  BELOW GOAL");
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 48;
  std::printf("%d downloads per run from %d clients, %u CPUs\n", n, kClients, std::thread::hardware_concurrency());
  Compare("different libraries", Voice("english", "en", "speech") + Voice("other", "en", "speech-cut"), n);
  Compare("one library, two copies", Voice("english", "en", "speech") + Voice("other", "de", "speech"), n);

  // Memory and start-up with the repository's voices.
  const std::vector<std::pair<std::string, std::string>> all = {
      {"english", "en"}, {"english-us", "en-us"}, {"german", "de"}, {"french", "fr"},
      {"spanish", "es"}, {"italian", "it"},       {"dutch", "nl"}};
  std::string voices;
  for (const auto& [type, dictionary] : all) voices += Voice(type, dictionary, "speech");
  std::vector<double> one_mb, all_mb, start_ms;
  for (int i = 0; i < 5; ++i) {
    Run single;
    StartService(single, voices, "");
    std::this_thread::sleep_for(200ms);
    one_mb.push_back(RssMb(single.service->pid()));
    single.service.reset();
    Run every;
    StartService(every, voices, "serve_voices: all\n");
    start_ms.push_back(std::chrono::duration<double, std::milli>(every.start).count());
    std::this_thread::sleep_for(200ms);
    all_mb.push_back(RssMb(every.service->pid()));
  }
  const double extra = (Median(all_mb) - Median(one_mb)) / static_cast<double>(all.size() - 1);
  std::printf("resident: one voice %.1f MB, %zu voices %.1f MB: %.1f MB per extra voice (goal <= %.0f MB)%s\n",
              Median(one_mb), all.size(), Median(all_mb), extra, kMaxExtraVoiceMb,
              extra <= kMaxExtraVoiceMb ? "" : "  ABOVE GOAL");
  const double start = Median(start_ms);
  std::printf("start-up to ready with %zu voices: %.0f ms median of 5 (goal < %.0f ms)%s\n", all.size(), start,
              kMaxStartMs, start < kMaxStartMs ? "" : "  ABOVE GOAL");
  return 0;
}
