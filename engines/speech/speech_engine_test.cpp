// SPDX-License-Identifier: GPL-3.0-or-later
// The bundled speech engine, called directly and through the engine binding,
// and the repository's voice list and jingle that go with it. Its audio is
// not the same from run to run, so these tests compare formats and lengths.

#include <dlfcn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/acapella/acapella.h"
#include "pkg/engineapi/engineapi.h"
#include "testing/service.h"
#include "testing/wav_reader.h"

namespace tts {
namespace {

namespace fs = std::filesystem;

// Twenty words.
constexpr char kSentence[] =
    "The quick brown fox jumps over the lazy dog while the sun sets slowly behind the quiet "
    "green hills tonight.";

using testing::ReadWav;

// The six functions of the bundled engine, loaded as the service loads them.
class SpeechEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    handle_ = ::dlopen((testing::EngineDir("speech") / "AcaTTS.64.so").c_str(), RTLD_LAZY);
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
  int Write(int id, std::string text, std::string path) {
    return Fn<decltype(&BabTTS_Write)>("BabTTS_Write")(id, text.data(), path.data(), 65600);
  }
  int Close(int id) { return Fn<decltype(&BabTTS_Close)>("BabTTS_Close")(id); }

  static inline void* handle_ = nullptr;
  testing::TempDir dir_;
};

TEST_F(SpeechEngine, SpeaksASentenceIntoAWavFile) {
  ASSERT_NE(Init(), 0);
  ASSERT_NE(Init(), 0);  // again: harmless
  const int id = Create();
  ASSERT_GT(id, 0);
  EXPECT_EQ(Count(id), 0);
  EXPECT_NE(Open(id, "no-such-voice"), 0);
  // Names too long for espeak-ng's buffers are refused, not passed on.
  EXPECT_NE(Open(id, "en+" + std::string(60, 'x')), 0);
  EXPECT_NE(Open(id, std::string(200, '+')), 0);
  EXPECT_NE(Open(id + 1000, "en"), 0);
  ASSERT_EQ(Open(id, "en"), 0);
  EXPECT_EQ(Count(id), 1);

  const fs::path wav = dir_.path() / "speech.wav";
  testing::WriteFile(wav, "old content, longer than nothing");
  ASSERT_EQ(Write(id, kSentence, wav.string()), 1);
  const auto f = ReadWav(wav);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->encoding, 1);
  EXPECT_EQ(f->channels, 1);
  EXPECT_EQ(f->rate, 22050u);
  EXPECT_EQ(f->bits, 16);
  // Twenty words take a few seconds to say.
  EXPECT_GT(f->Seconds(), 3.0);
  EXPECT_LT(f->Seconds(), 15.0);

  // A short text is short; an unknown instance writes nothing.
  ASSERT_EQ(Write(id, "Hi.", wav.string()), 1);
  EXPECT_LT(ReadWav(wav)->Seconds(), f->Seconds() / 3);
  EXPECT_EQ(Write(id + 1000, "Hi.", (dir_.path() / "none.wav").string()), 0);
  EXPECT_FALSE(fs::exists(dir_.path() / "none.wav"));

  EXPECT_EQ(Close(id), 0);
  EXPECT_EQ(Write(id, "Hi.", wav.string()), 0);
}

TEST_F(SpeechEngine, InstancesKeepTheirOwnVoice) {
  ASSERT_NE(Init(), 0);
  const int en = Create(), de = Create();
  ASSERT_NE(en, de);
  ASSERT_EQ(Open(en, "en"), 0);
  ASSERT_EQ(Open(de, "de"), 0);
  EXPECT_NE(Open(de, "zz-nothing"), 0);  // keeps German
  const fs::path a = dir_.path() / "a.wav", b = dir_.path() / "b.wav";
  ASSERT_EQ(Write(de, "Guten Morgen, wie geht es Ihnen heute?", a.string()), 1);
  ASSERT_EQ(Write(en, "Good morning, how are you today?", b.string()), 1);
  EXPECT_TRUE(ReadWav(a));
  EXPECT_TRUE(ReadWav(b));
  Close(en);
  Close(de);
}

// Whatever a client sends, the engine writes a well-formed WAV file and
// returns; nothing here may bring the service down.
TEST_F(SpeechEngine, OddMessagesGiveWellFormedFiles) {
  ASSERT_NE(Init(), 0);
  const int id = Create();
  ASSERT_EQ(Open(id, "en"), 0);
  std::string many_words;
  while (many_words.size() < 6000) many_words += "one more word ";
  struct Case {
    std::string name, text;
    double min_seconds;
  } cases[] = {
      {"empty", "", 0},
      {"invalid UTF-8", "caf\xc3 \xff\xfe\x80 na\xefve \xed\xa0\x80 end", 0.5},
      {"control bytes", "\x01\x02\x1b[31m\t\r\n\x7f", 0},
      {"markup", "<speak><break time='10s'/>[[h@l'oU]]</speak>", 0},
      {"one long word", std::string(20000, 'a'), 1},
      {"many words", many_words, 60},
  };
  const fs::path wav = dir_.path() / "odd.wav";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Write(id, c.text, wav.string()), 1);
    const auto f = ReadWav(wav);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->rate, 22050u);
    EXPECT_EQ(f->bits, 16);
    EXPECT_EQ(f->data_bytes % 2, 0u);
    EXPECT_GE(f->Seconds(), c.min_seconds);
  }
  Close(id);
}

// One lock guards espeak-ng: writes from several threads, on one instance
// or on several, each get a whole file of their own.
TEST_F(SpeechEngine, WritesFromSeveralThreads) {
  ASSERT_NE(Init(), 0);
  const int en = Create(), de = Create();
  ASSERT_EQ(Open(en, "en"), 0);
  ASSERT_EQ(Open(de, "de"), 0);
  constexpr int kThreads = 4, kWrites = 3;
  std::vector<std::thread> threads;
  std::vector<int> results(kThreads * kWrites, -1);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int w = 0; w < kWrites; ++w) {
        const fs::path wav = dir_.path() / ("t" + std::to_string(t) + "-" + std::to_string(w) + ".wav");
        results[t * kWrites + w] = Write(t % 2 ? de : en, "Guten Tag, good day, number " + std::to_string(w), wav.string());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int w = 0; w < kWrites; ++w) {
      SCOPED_TRACE(std::to_string(t) + "-" + std::to_string(w));
      EXPECT_EQ(results[t * kWrites + w], 1);
      const auto f = ReadWav(dir_.path() / ("t" + std::to_string(t) + "-" + std::to_string(w) + ".wav"));
      ASSERT_TRUE(f);
      EXPECT_GT(f->Seconds(), 0.5);
    }
  }
  Close(en);
  Close(de);
}

TEST_F(SpeechEngine, RepositoryVoicesAndJingleFitTheEngine) {
  ASSERT_NE(Init(), 0);
  const int id = Create();
  // Every voice of config/voices.yaml is one the engine knows, in the
  // engine directory that the default build produces.
  const std::string voices = testing::ReadFile(testing::SourceDir() / "config" / "voices.yaml");
  const std::regex entry(R"(- type: (\S+)\n\s+dictionary: (\S+)\n\s+engine: (\S+))");
  std::vector<std::string> types;
  for (auto it = std::sregex_iterator(voices.begin(), voices.end(), entry); it != std::sregex_iterator(); ++it) {
    types.push_back((*it)[1]);
    EXPECT_EQ(Open(id, (*it)[2]), 0) << (*it)[2];
    EXPECT_EQ((*it)[3], "build/engines/speech");
  }
  for (const char* t : {"english", "german", "french", "spanish"}) {
    EXPECT_NE(std::find(types.begin(), types.end(), t), types.end()) << t;
  }
  EXPECT_NE(testing::ReadFile(testing::SourceDir() / "config" / "config.yaml").find("voice: english\n"),
            std::string::npos);

  // The jingle has the engine's format, so sox joins them without converting.
  ASSERT_EQ(Open(id, "en"), 0);
  const fs::path speech = dir_.path() / "speech.wav", joined = dir_.path() / "joined.wav";
  const fs::path jingle = testing::SourceDir() / "artifacts" / "ZQ-JINGLE.wav";
  ASSERT_EQ(Write(id, kSentence, speech.string()), 1);
  const auto j = ReadWav(jingle), s = ReadWav(speech);
  ASSERT_TRUE(j);
  ASSERT_TRUE(s);
  EXPECT_TRUE(j->SameFormat(*s));
  EXPECT_GT(j->Seconds(), 0.3);
  EXPECT_LT(j->Seconds(), 3.0);
  const std::string cmd = "sox '" + jingle.string() + "' '" + speech.string() + "' '" + joined.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const auto out = ReadWav(joined);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data_bytes, j->data_bytes + s->data_bytes);
  Close(id);
}

TEST(SpeechThroughBinding, StartsAndGeneratesFiles) {
  config::Container conf;
  conf.Conf.Voice = "german";
  const std::string engine = testing::EngineDir("speech").string();
  conf.Voices.Voices = {{"english", "en", engine}, {"german", "de", engine}};
  acapella::Connection c = acapella::NewConnection();
  ASSERT_TRUE(c.StartEngine(conf));
  EXPECT_EQ(c.Selected(), 1);
  testing::TempDir dir;
  const fs::path wav = dir.path() / "out.wav";
  ASSERT_TRUE(c.GenerateFile("Das ist ein kurzer Satz über Grüße.", wav.string()));
  const auto f = ReadWav(wav);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rate, 22050u);
  EXPECT_GT(f->Seconds(), 1.0);
  c.CloseEngine();
  EXPECT_EQ(c.EngineID(), 0);
}

}  // namespace
}  // namespace tts
