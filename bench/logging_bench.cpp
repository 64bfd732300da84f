// SPDX-License-Identifier: MIT
// Cost of one log line through the service's routing: a text line to
// standard output and a JSON line to one rotating log file, with the
// formatters and the level gate on their own for comparison.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "pkg/logging/json_formatter.h"
#include "pkg/logging/routing.h"
#include "pkg/logging/text_formatter.h"

namespace {

namespace fs = std::filesystem;
using namespace tts::logging;

// A scratch directory for the log files, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = fs::temp_directory_path() / "tts-logbench-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Config OneFile(const fs::path& file) {
  Config config;
  config.DefaultLevel = "info";
  config.StdoutLevel = "info";
  LogFile entry;
  entry.Filename = file.string();
  config.LogFiles.push_back(entry);  // default size limit: rotates every 5 MiB
  return config;
}

// Standard output on /dev/null (arg 0) or on a regular file (arg 1).
void BM_LogLineToStdoutAndFile(benchmark::State& state) {
  ScratchDir dir;
  const std::string out_path = state.range(0) == 0 ? "/dev/null" : (dir.path() / "stdout").string();
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  Logger logger;
  InitLogger(logger, OneFile(dir.path() / "service.log"), out);
  int64_t i = 0;
  for (auto _ : state) {
    logger.Logf(Level::kInfo, "Handling request {} of type {} with message {}", ++i, "download",
                "Hello world, this is a test.");
  }
  ::close(out);
}
BENCHMARK(BM_LogLineToStdoutAndFile)->Arg(0)->Arg(1)->ArgName("stdout_is_file");

// Several threads logging at once: the lock paths under contention.
void BM_LogLineToStdoutAndFileThreaded(benchmark::State& state) {
  static ScratchDir* dir;
  static Logger* logger;
  static int out;
  if (state.thread_index() == 0) {
    dir = new ScratchDir;
    out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    logger = new Logger;
    InitLogger(*logger, OneFile(dir->path() / "service.log"), out);
  }
  for (auto _ : state) logger->Logf(Level::kInfo, "Handling request of type {}", "download");
  if (state.thread_index() == 0) {
    delete logger;
    delete dir;
    ::close(out);
  }
}
BENCHMARK(BM_LogLineToStdoutAndFileThreaded)->Threads(2)->UseRealTime();

void BM_FilteredOut(benchmark::State& state) {
  ScratchDir dir;
  const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Logger logger;
  InitLogger(logger, OneFile(dir.path() / "service.log"), out);
  for (auto _ : state) logger.Logf(Level::kDebug, "Handling request of type {}", "download");
  ::close(out);
}
BENCHMARK(BM_FilteredOut);

void BM_TextFormat(benchmark::State& state) {
  TextFormatter formatter;
  const Fields fields;
  const Entry entry{std::chrono::system_clock::now(), Level::kInfo,
                    "Handling request 42 of type download with message Hello world.", &fields};
  for (auto _ : state) benchmark::DoNotOptimize(formatter.Format(entry));
}
BENCHMARK(BM_TextFormat);

void BM_JsonFormat(benchmark::State& state) {
  JsonFormatter formatter({.time_key = "@timestamp", .message_key = "message"});
  const Fields fields;
  const Entry entry{std::chrono::system_clock::now(), Level::kInfo,
                    "Handling request 42 of type download with message Hello world.", &fields};
  for (auto _ : state) benchmark::DoNotOptimize(formatter.Format(entry));
}
BENCHMARK(BM_JsonFormat);

}  // namespace

BENCHMARK_MAIN();
