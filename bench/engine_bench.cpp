// SPDX-License-Identifier: MIT
// The bundled speech engine alone: the time BabTTS_Write takes for a
// twenty-word sentence (WAV file written included), and its real-time factor
// (synthesis time divided by the length of the audio; below 1 is faster than
// real time).

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/figures.h"
#include "pkg/files/files.h"

namespace {

using tts::bench::kSentence;

struct Engine {
  int (*init)();
  int (*create)();
  int (*open)(int, char*, long);
  int (*write)(int, char*, char*, int);
  int id = 0;
};

Engine* Load() {
  static Engine* engine = [] () -> Engine* {
    const std::string path = std::string(TTS_BUILD_DIR) + "/engines/speech/AcaTTS.64.so";
    void* h = ::dlopen(path.c_str(), RTLD_LAZY);
    if (h == nullptr) return nullptr;
    auto* e = new Engine{reinterpret_cast<int (*)()>(::dlsym(h, "BabTTS_Init")),
                         reinterpret_cast<int (*)()>(::dlsym(h, "BabTTS_Create")),
                         reinterpret_cast<int (*)(int, char*, long)>(::dlsym(h, "BabTTS_Open")),
                         reinterpret_cast<int (*)(int, char*, char*, int)>(::dlsym(h, "BabTTS_Write"))};
    char voice[] = "en";
    if (!e->init || !e->create || !e->open || !e->write || e->init() == 0) return nullptr;
    e->id = e->create();
    if (e->open(e->id, voice, 4) != 0) return nullptr;
    return e;
  }();
  return engine;
}

// Seconds of 22050 Hz 16-bit mono audio in a WAV file with a 44-byte header.
double AudioSeconds(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  return size > 44 ? (size - 44) / (22050.0 * 2) : 0;
}

void BM_SpeakSentence(benchmark::State& state) {
  Engine* e = Load();
  if (e == nullptr) {
    state.SkipWithError("bundled engine not available");
    return;
  }
  std::string path = tts::files::TempDirectory() + "/engine_bench_" + std::to_string(::getpid()) + ".wav";
  std::string text = kSentence;
  double audio = 0;
  for (auto _ : state) {
    if (e->write(e->id, text.data(), path.data(), 65600) == 0) {
      state.SkipWithError("BabTTS_Write failed");
      break;
    }
    audio += AudioSeconds(path);
  }
  state.counters["audio_s"] = benchmark::Counter(audio, benchmark::Counter::kAvgIterations);
  // Elapsed time over seconds of audio: the real-time factor (printed with
  // an SI prefix: 2.5m is 0.0025). Its inverse: seconds of audio per second.
  state.counters["rtf"] = benchmark::Counter(audio, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["x_realtime"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
  std::remove(path.c_str());
}
BENCHMARK(BM_SpeakSentence)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
