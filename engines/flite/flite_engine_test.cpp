// SPDX-License-Identifier: MIT
// The Flite engine, called directly as the service calls it: each voice's
// audio (format, length, level), what it refuses, odd messages, several
// threads.

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/engineapi/engineapi.h"
#include "testing/service.h"
#include "testing/wav_reader.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using testing::ReadWav;

// Twenty words.
constexpr char kSentence[] =
    "The quick brown fox jumps over the lazy dog while the sun sets slowly behind the quiet "
    "green hills tonight.";

constexpr const char* kVoices[] = {"slt", "rms", "awb", "kal16"};

// The root mean square and the peak of a WAV file's 16-bit samples.
struct Level {
  double rms = 0;
  int peak = 0;
};

Level LevelOf(const fs::path& wav) {
  const std::string data = testing::ReadFile(wav).substr(44);
  double sum = 0;
  Level level;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const int v = static_cast<int16_t>(testing::LittleEndian(data, i, 2));
    sum += double(v) * v;
    level.peak = std::max(level.peak, std::abs(v));
  }
  if (data.size() > 1) level.rms = std::sqrt(sum / double(data.size() / 2));
  return level;
}

class FliteEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    handle_ = ::dlopen((testing::EngineDir("flite") / "AcaTTS.64.so").c_str(), RTLD_LAZY);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
  }
  template <typename F>
  static F Fn(const char* name) {
    auto f = reinterpret_cast<F>(::dlsym(handle_, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  int Init() { return Fn<decltype(&BabTTS_Init)>("BabTTS_Init")(); }
  int Create() { return Fn<decltype(&BabTTS_Create)>("BabTTS_Create")(); }
  int Open(int id, std::string dict) { return Fn<decltype(&BabTTS_Open)>("BabTTS_Open")(id, dict.data(), 4); }
  int Count(int id) { return Fn<decltype(&BabTTS_DictGetNumLoaded)>("BabTTS_DictGetNumLoaded")(id); }
  int Write(int id, std::string text, const fs::path& path) {
    std::string p = path.string();
    return Fn<decltype(&BabTTS_Write)>("BabTTS_Write")(id, text.data(), p.data(), 65600);
  }
  int Close(int id) { return Fn<decltype(&BabTTS_Close)>("BabTTS_Close")(id); }
  int Rate(int id) { return Fn<decltype(&TTS_SampleRate)>("TTS_SampleRate")(id); }
  int TakesSsml() { return Fn<decltype(&TTS_TakesSsml)>("TTS_TakesSsml")(); }

  static inline void* handle_ = nullptr;
  testing::TempDir dir_;
};

TEST_F(FliteEngine, EachVoiceSpeaksASentence) {
  ASSERT_EQ(Init(), 1);
  EXPECT_EQ(TakesSsml(), 0);
  for (const char* voice : kVoices) {
    SCOPED_TRACE(voice);
    const int id = Create();
    ASSERT_GT(id, 0);
    EXPECT_EQ(Rate(id), 0);  // no voice yet
    ASSERT_EQ(Open(id, voice), 0);
    EXPECT_EQ(Count(id), 1);
    const fs::path wav = dir_.path() / (std::string(voice) + ".wav");
    testing::WriteFile(wav, "old content, longer than nothing");
    ASSERT_EQ(Write(id, kSentence, wav), 1);
    const auto f = ReadWav(wav);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->encoding, 1);
    EXPECT_EQ(f->channels, 1);
    EXPECT_EQ(f->bits, 16);
    EXPECT_EQ(f->rate, static_cast<uint32_t>(Rate(id)));
    EXPECT_EQ(f->rate, 16000u);
    // Twenty words take a few seconds to say, heard at a speaking level:
    // neither near silence nor clipped throughout.
    EXPECT_GT(f->Seconds(), 3.0);
    EXPECT_LT(f->Seconds(), 15.0);
    const Level level = LevelOf(wav);
    EXPECT_GT(level.rms, 300);
    EXPECT_LT(level.rms, 12000);
    EXPECT_GT(level.peak, 3000);

    // A short text is short.
    ASSERT_EQ(Write(id, "Hi.", wav), 1);
    EXPECT_LT(ReadWav(wav)->Seconds(), f->Seconds() / 3);
    EXPECT_EQ(Close(id), 0);
  }
}

TEST_F(FliteEngine, RefusesUnknownVoicesAndInstances) {
  ASSERT_EQ(Init(), 1);
  const int id = Create();
  for (const char* unknown : {"", "en", "SLT", "slt ", "kal", "cmu_us_slt", "../slt"}) {
    EXPECT_EQ(Open(id, unknown), 2) << unknown;
  }
  EXPECT_EQ(Count(id), 0);
  EXPECT_EQ(Write(id, "Hi.", dir_.path() / "none.wav"), 0);  // no voice open
  EXPECT_EQ(Open(id + 1000, "slt"), 1);
  ASSERT_EQ(Open(id, "rms"), 0);
  EXPECT_NE(Open(id, "nothing"), 0);  // keeps rms
  ASSERT_EQ(Open(id, "rms"), 0);
  EXPECT_EQ(Count(id), 1);
  EXPECT_EQ(Write(id + 1000, "Hi.", dir_.path() / "none.wav"), 0);
  EXPECT_EQ(Rate(id + 1000), 0);
  EXPECT_FALSE(fs::exists(dir_.path() / "none.wav"));
  // A path that cannot be written is a failure, not a crash.
  EXPECT_EQ(Write(id, "Hi.", dir_.path() / "no-dir" / "x.wav"), 0);
  EXPECT_EQ(Close(id), 0);
  EXPECT_EQ(Close(id), -1);
  EXPECT_EQ(Write(id, "Hi.", dir_.path() / "none.wav"), 0);
}

// Whatever a client sends, the engine writes a well-formed WAV file and
// returns; nothing here may bring the service down.
TEST_F(FliteEngine, OddMessagesGiveWellFormedFiles) {
  ASSERT_EQ(Init(), 1);
  const int id = Create();
  ASSERT_EQ(Open(id, "slt"), 0);
  std::string many_words;
  while (many_words.size() < 1500) many_words += "one more word ";
  struct Case {
    std::string name, text;
    double min_seconds;
  } cases[] = {
      {"empty", "", 0},
      {"blanks", " \t\n ", 0},
      {"invalid UTF-8", "caf\xc3 \xff\xfe\x80 na\xefve \xed\xa0\x80 end", 0.3},
      {"control bytes", "\x01\x02\x1b[31m\t\r\n\x7f", 0},
      // SSML is text to this engine: the service takes the tags out.
      {"markup", "<speak>hello<break time='10s'/></speak>", 0.5},
      {"digits and symbols", "Call 0800 123 456 at 10:30, 50% off & $5!", 1},
      // Cut into shorter tokens: Flite's time grows much faster than a
      // token's length.
      {"one long word", std::string(2000, 'a'), 1},
      {"many words", many_words, 15},
  };
  const fs::path wav = dir_.path() / "odd.wav";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Write(id, c.text, wav), 1);
    const auto f = ReadWav(wav);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->rate, 16000u);
    EXPECT_EQ(f->bits, 16);
    EXPECT_GE(f->Seconds(), c.min_seconds);
  }
  Close(id);
}

// One lock guards Flite: writes from several threads, with several voices,
// each get a whole file of their own.
TEST_F(FliteEngine, WritesFromSeveralThreads) {
  ASSERT_EQ(Init(), 1);
  const int slt = Create(), kal = Create();
  ASSERT_EQ(Open(slt, "slt"), 0);
  ASSERT_EQ(Open(kal, "kal16"), 0);
  constexpr int kThreads = 4, kWrites = 2;
  std::vector<std::thread> threads;
  std::vector<int> results(kThreads * kWrites, -1);
  auto path = [&](int t, int w) { return dir_.path() / ("t" + std::to_string(t) + "-" + std::to_string(w) + ".wav"); };
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int w = 0; w < kWrites; ++w) {
        results[t * kWrites + w] = Write(t % 2 ? kal : slt, "Good day, number " + std::to_string(w), path(t, w));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int w = 0; w < kWrites; ++w) {
      SCOPED_TRACE(path(t, w));
      EXPECT_EQ(results[t * kWrites + w], 1);
      const auto f = ReadWav(path(t, w));
      ASSERT_TRUE(f);
      EXPECT_GT(f->Seconds(), 0.5);
    }
  }
  Close(slt);
  Close(kal);
}

}  // namespace
}  // namespace tts
