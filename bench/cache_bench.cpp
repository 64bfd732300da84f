// SPDX-License-Identifier: MIT
// The audio cache's own costs, to explain what a cached request spends
// outside HTTP: a hit (key digest, status check, access-time touch), the
// one-time content check of an entry's first hit after a start, a store
// (what a miss pays on top of the engine and sox) and placing an entry at
// a client's path. Sizes: 256 KiB is about a 20-word sentence at the
// bundled engine's 22050 Hz, 16-bit mono.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "cmd/tts/audio_cache.h"
#include "cmd/tts/sha256.h"
#include "testing/service.h"

namespace {

namespace fs = std::filesystem;
using tts::AudioCache;
using tts::AudioKey;

constexpr uint64_t kLimit = 512ull << 20;

AudioKey Key(int n = 0) {
  AudioKey k;
  k.message =
      "Ladies and gentlemen, the train to the central station departs from platform four in about five minutes "
      "today, " +
      std::to_string(n);
  k.dictionary = "en";
  k.engine = {"build/engines/speech/AcaTTS.64.so",
              {1234567, 31337, 1'700'000'000'123'456'789, 1'700'000'000'123'456'789}};
  k.jingle =
      tts::FileStamp{"artifacts/ZQ-JINGLE.wav", {7654321, 40616, 1'700'000'000'000'000'000, 1'700'000'000'000'000'000}};
  k.rate = 16000;
  k.depth = 16;
  k.gain = -1;
  return k;
}

AudioCache OpenCache(const fs::path& dir) {
  auto cache = AudioCache::Open((dir / "cache").string(), kLimit);
  if (!cache) throw std::runtime_error(cache.error().text);
  return std::move(*cache);
}

fs::path Source(const fs::path& dir, size_t size) {
  const fs::path source = dir / "source.wav";
  tts::testing::WriteFile(source, std::string(size, 'a'));
  return source;
}

void BM_KeyDigest(benchmark::State& state) {
  const AudioKey key = Key();
  for (auto _ : state) benchmark::DoNotOptimize(tts::Sha256Hex(tts::KeyText(key)));
}
BENCHMARK(BM_KeyDigest);

void BM_LookupHit(benchmark::State& state) {
  tts::testing::TempDir dir;
  AudioCache cache = OpenCache(dir.path());
  const AudioKey key = Key();
  (void)cache.Store(key, Source(dir.path(), static_cast<size_t>(state.range(0))).string());
  if (!cache.Lookup(key)) throw std::runtime_error("no hit");
  for (auto _ : state) benchmark::DoNotOptimize(cache.Lookup(key));
}
BENCHMARK(BM_LookupHit)->Arg(256 << 10)->Arg(4 << 20);

void BM_LookupMiss(benchmark::State& state) {
  tts::testing::TempDir dir;
  AudioCache cache = OpenCache(dir.path());
  const AudioKey key = Key();
  for (auto _ : state) benchmark::DoNotOptimize(cache.Lookup(key));
}
BENCHMARK(BM_LookupMiss);

// The first hit of an entry after Open reads and hashes it in whole.
void BM_FirstHitAfterOpen(benchmark::State& state) {
  tts::testing::TempDir dir;
  const AudioKey key = Key();
  {
    AudioCache cache = OpenCache(dir.path());
    (void)cache.Store(key, Source(dir.path(), static_cast<size_t>(state.range(0))).string());
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<AudioCache> cache(OpenCache(dir.path()));
    state.ResumeTiming();
    if (!cache->Lookup(key)) throw std::runtime_error("no hit");
    state.PauseTiming();
    cache.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FirstHitAfterOpen)->Arg(256 << 10);

// What a miss pays on top of today's work: copy, hash and rename an entry.
void BM_Store(benchmark::State& state) {
  tts::testing::TempDir dir;
  AudioCache cache = OpenCache(dir.path());
  const fs::path source = Source(dir.path(), static_cast<size_t>(state.range(0)));
  int n = 0;
  for (auto _ : state) {
    auto stored = cache.Store(Key(n++ % 100), source.string());
    if (!stored || !*stored) throw std::runtime_error("not stored");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Store)->Arg(256 << 10);

// A "file" hit: the entry copied to the client's path as a whole file.
void BM_PlaceFile(benchmark::State& state) {
  tts::testing::TempDir dir;
  const fs::path source = Source(dir.path(), static_cast<size_t>(state.range(0)));
  const std::string target = (dir.path() / "announcement.wav").string();
  for (auto _ : state) {
    if (!tts::PlaceFile(source.string(), target)) throw std::runtime_error("not placed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlaceFile)->Arg(256 << 10);

}  // namespace

BENCHMARK_MAIN();
