// SPDX-License-Identifier: MIT
// The recode step run by the sox program (recoder: sox) against libsox in
// the service's own process (recoder: builtin), for a 20-word "download":
// plain, with the jingle, a rate and a gain, and as MP3.
//   - the recoding alone, on the engine's WAV of the sentence: the CPU the
//     sox program takes per run (its own, from the kernel's account of
//     children) against the CPU of one in-process run;
//   - the engine alone (the bundled library loaded here): its CPU for the
//     sentence, what a request cannot do with less;
//   - one service of each kind, both running, measured in turns so that
//     both see the same machine: the CPU per request of the service and its
//     children (one client, one request after the other), and the requests
//     per second that 2 clients get when each sends its next request as soon
//     as its answer has arrived.
// Goals: the in-process recoding at most 1 ms of CPU for the plain request,
// at least 1.6 times the requests per second of the program, and the plain
// request's CPU at most 1.15 times the engine's own.
//
// Usage: recode_bench [requests] [seconds]
//   (default 60 requests per case for the CPU figures, after 5 warm-up, and
//   8 s of 2 clients per case)

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_service.h"
#include "bench/figures.h"
#include "bench/in_process_engine.h"
#include "cmd/tts/builtin_recoder.h"
#include "testing/service.h"

extern char** environ;

namespace {

using tts::bench::BenchServiceOptions;
using tts::bench::CpuMs;
using tts::bench::kSentence;
using tts::bench::TimedDownload;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 5;
constexpr double kMaxRecodeCpuMs = 1.0;
constexpr double kMinThroughputGain = 1.6;
constexpr double kMaxCpuOverEngine = 1.15;

struct Case {
  const char* name;
  const char* members;  // added to the request's CreateAudio
  // The sox arguments of the recoding: the jingle, the speech and the
  // output are filled in ("J", "S", "O").
  std::vector<std::string> args;
};

const Case kCases[] = {
    {"plain", "", {"S", "O.wav"}},
    {"jingle, rate, gain", R"(, "jingle": true, "rate": 16000, "gain": -3)",
     {"J", "S", "-r", "16000", "--norm=-3.000000", "O.wav"}},
    {"mp3", R"(, "format": "mp3")", {"S", "-t", "mp3", "-C", "40.5", "O.mp3"}},
};
constexpr size_t kCount = std::size(kCases);

double RusageMs(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

using Engine = tts::bench::InProcessEngine;

// "sox ARGS", standard streams on /dev/null; whether it ended with status 0.
bool RunSox(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> words = {"sox"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, "sox", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> Filled(const Case& c, const std::string& jingle, const std::string& speech,
                                const std::string& out) {
  std::vector<std::string> args;
  for (const std::string& arg : c.args) {
    if (arg == "J") {
      args.push_back(jingle);
    } else if (arg == "S") {
      args.push_back(speech);
    } else if (arg.starts_with("O.")) {
      args.push_back(out + arg.substr(1));
    } else {
      args.push_back(arg);
    }
  }
  return args;
}

std::string Body(const Case& c) {
  return R"({"CreateAudio": {"type": "download", "message": ")" + std::string(kSentence) + "\"" + c.members + "}}";
}

struct ServiceFigures {
  double cpu_ms[kCount] = {};
  double per_second[kCount] = {};
};

// A running service that recodes with recoder.
struct RunningService {
  tts::testing::TempDir dir;
  int port = tts::testing::FreePort();
  std::optional<tts::testing::Service> service;
  ServiceFigures figures;
  double cpu_sum[kCount] = {};
  int answered[kCount] = {};
  double busy_seconds[kCount] = {};

  bool Start(const std::string& recoder) {
    service.emplace(BenchServiceOptions(dir.path(), port, "info", "recoder: " + recoder + "\n"));
    if (tts::testing::WaitForPort(port)) return true;
    std::fprintf(stderr, "the service did not start:\n%s%s\n", service->Stdout().c_str(), service->Stderr().c_str());
    return false;
  }
};

// requests one after the other; false when one failed.
bool Sequential(RunningService& s, size_t i, int requests) {
  std::string buffer(1 << 20, '\0');
  const std::string body = Body(kCases[i]);
  const double before = CpuMs(s.service->pid(), true);
  for (int r = 0; r < requests; ++r) {
    if (!TimedDownload(s.port, body, buffer)) return false;
  }
  s.cpu_sum[i] += CpuMs(s.service->pid(), true) - before;
  return true;
}

// 2 clients for seconds, each sending its next request when its answer has
// arrived; false when one failed.
bool TwoClients(RunningService& s, size_t i, double seconds) {
  const std::string body = Body(kCases[i]);
  std::atomic<int> done{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> clients;
  for (int t = 0; t < 2; ++t) {
    clients.emplace_back([&] {
      std::string own(1 << 20, '\0');
      while (Clock::now() < end) {
        if (!TimedDownload(s.port, body, own)) {
          failed = true;
          return;
        }
        ++done;
      }
    });
  }
  for (auto& client : clients) client.join();
  s.answered[i] += done;
  s.busy_seconds[i] += std::chrono::duration<double>(Clock::now() - start).count();
  return !failed;
}

// Both services, measured case by case in turns (a tenth of the requests
// and a second of 2 clients at a time), so that both see the same machine.
bool MeasureServices(RunningService& sox, RunningService& builtin, int requests, double seconds) {
  std::string buffer(1 << 20, '\0');
  for (size_t i = 0; i < kCount; ++i) {
    for (RunningService* s : {&sox, &builtin}) {
      for (int w = 0; w < kWarmup; ++w) {
        if (!TimedDownload(s->port, Body(kCases[i]), buffer)) return false;
      }
    }
    const int turns = 10;
    for (int turn = 0; turn < turns; ++turn) {
      for (RunningService* s : {&sox, &builtin}) {
        if (!Sequential(*s, i, std::max(1, requests / turns))) return false;
      }
    }
    const int windows = std::max(1, static_cast<int>(seconds));
    for (int w = 0; w < windows; ++w) {
      for (RunningService* s : {&sox, &builtin}) {
        if (!TwoClients(*s, i, seconds / windows)) return false;
      }
    }
    for (RunningService* s : {&sox, &builtin}) {
      s->figures.cpu_ms[i] = s->cpu_sum[i] / (turns * std::max(1, requests / turns));
      s->figures.per_second[i] = s->answered[i] / s->busy_seconds[i];
    }
  }
  return true;
}

const char* Verdict(bool ok) { return ok ? "ok" : "MISSES THE GOAL"; }

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const double seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 8;
  tts::testing::TempDir dir;
  const std::string speech = (dir.path() / "speech.wav").string();
  const std::string out = (dir.path() / "out").string();
  const std::string jingle = (tts::testing::SourceDir() / "artifacts" / "ZQ-JINGLE.wav").string();

  Engine engine;
  if (!engine.Load(tts::testing::EngineDir("speech") / "AcaTTS.64.so")) {
    std::fprintf(stderr, "the bundled engine could not be loaded\n");
    return 1;
  }
  for (int w = 0; w < kWarmup; ++w) engine.Speak(kSentence, speech);
  // The bundled engine speaks in a child process it waits for, so its CPU
  // is this process's and its children's.
  const auto self_and_children = [] { return RusageMs(RUSAGE_SELF) + RusageMs(RUSAGE_CHILDREN); };
  double before = self_and_children();
  for (int r = 0; r < requests; ++r) {
    if (!engine.Speak(kSentence, speech)) {
      std::fprintf(stderr, "the engine failed\n");
      return 1;
    }
  }
  const double engine_ms = (self_and_children() - before) / requests;

  auto recoder = tts::BuiltinRecoder::Start();
  if (!recoder) {
    std::fprintf(stderr, "%s\n", recoder.error().text.c_str());
    return 1;
  }
  double program_ms[kCount] = {};
  double builtin_ms[kCount] = {};
  for (size_t i = 0; i < kCount; ++i) {
    const auto args = Filled(kCases[i], jingle, speech, out);
    for (int w = 0; w < kWarmup; ++w) {
      if (!RunSox(args) || !(*recoder)->Run(args)) {
        std::fprintf(stderr, "recoding \"%s\" failed\n", kCases[i].name);
        return 1;
      }
    }
    before = RusageMs(RUSAGE_CHILDREN);
    for (int r = 0; r < requests; ++r) RunSox(args);
    program_ms[i] = (RusageMs(RUSAGE_CHILDREN) - before) / requests;
    before = RusageMs(RUSAGE_SELF);
    for (int r = 0; r < requests; ++r) (void)(*recoder)->Run(args);
    builtin_ms[i] = (RusageMs(RUSAGE_SELF) - before) / requests;
  }

  RunningService sox_service;
  RunningService builtin_service;
  if (!sox_service.Start("sox") || !builtin_service.Start("builtin")) return 1;
  if (!MeasureServices(sox_service, builtin_service, requests, seconds)) {
    std::fprintf(stderr, "a request failed\n");
    return 1;
  }
  const ServiceFigures* sox = &sox_service.figures;
  const ServiceFigures* builtin = &builtin_service.figures;

  std::printf("the recode step, a 20-word download (%d requests per CPU figure, %g s of 2 clients):\n", requests,
              seconds);
  std::printf("  engine alone: %.2f ms CPU for the sentence\n", engine_ms);
  std::printf("  %-20s %12s %12s %14s %14s %10s %10s %8s\n", "case", "recode sox", "builtin", "request sox",
              "builtin", "req/s sox", "builtin", "ratio");
  for (size_t i = 0; i < kCount; ++i) {
    std::printf("  %-20s %9.2f ms %9.2f ms %11.2f ms %11.2f ms %10.1f %10.1f %7.2fx\n", kCases[i].name,
                program_ms[i], builtin_ms[i], sox->cpu_ms[i], builtin->cpu_ms[i], sox->per_second[i],
                builtin->per_second[i], builtin->per_second[i] / sox->per_second[i]);
  }
  std::printf("  (recode: CPU of the recoding alone; request: CPU of the service and its children per request)\n");
  std::printf("  in-process recoding of the plain request %.2f ms CPU (goal <= %.1f): %s\n", builtin_ms[0],
              kMaxRecodeCpuMs, Verdict(builtin_ms[0] <= kMaxRecodeCpuMs));
  const double gain = builtin->per_second[0] / sox->per_second[0];
  std::printf("  requests per second, 2 clients, plain: %.2fx the program's (goal >= %.1fx): %s\n", gain,
              kMinThroughputGain, Verdict(gain >= kMinThroughputGain));
  const double over = builtin->cpu_ms[0] / engine_ms;
  std::printf("  plain request's CPU %.2fx the engine's own (goal <= %.2fx): %s\n", over, kMaxCpuOverEngine,
              Verdict(over <= kMaxCpuOverEngine));
  return 0;
}
