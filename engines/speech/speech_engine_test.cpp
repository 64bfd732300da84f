// SPDX-License-Identifier: GPL-3.0-or-later
// The bundled speech engine, called directly and through the engine binding,
// and the repository's voice list and jingle that go with it.

#include <dlfcn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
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

// The same text gives the same bytes every time, whatever was spoken before
// it and with which voice: espeak-ng's state left over from a synthesis
// (its pitch flutter and gain) does not reach the next one.
TEST_F(SpeechEngine, TheSameTextGivesTheSameAudioEveryTime) {
  ASSERT_NE(Init(), 0);
  const int en = Create(), de = Create();
  ASSERT_EQ(Open(en, "en"), 0);
  ASSERT_EQ(Open(de, "de"), 0);
  const auto spoken = [&](int id, const std::string& text, const std::string& name) {
    const fs::path path = dir_.path() / name;
    EXPECT_EQ(Write(id, text, path.string()), 1) << text;
    return testing::ReadFile(path);
  };
  const std::string first = spoken(en, kSentence, "first.wav");
  ASSERT_TRUE(ReadWav(dir_.path() / "first.wav"));
  spoken(en, "Something else entirely, with other words and a question?", "other.wav");
  spoken(de, "Guten Morgen, wie geht es Ihnen heute?", "german.wav");
  const std::string ssml = spoken(en, "<speak>Hello <break time=\"300ms\"/> there.</speak>", "ssml.wav");
  for (int i = 0; i < 3; ++i) {
    const std::string again = spoken(en, kSentence, "again.wav");
    ASSERT_EQ(again.size(), first.size()) << "round " << i;
    EXPECT_TRUE(again == first) << "round " << i;
  }
  EXPECT_TRUE(spoken(en, "<speak>Hello <break time=\"300ms\"/> there.</speak>", "ssml2.wav") == ssml);
  Close(en);
  Close(de);
}

TEST_F(SpeechEngine, StopsPastItsAudioLimit) {
  ASSERT_NE(Init(), 0);
  const int id = Create();
  ASSERT_EQ(Open(id, "en"), 0);
  auto limit = Fn<decltype(&TTS_MaxAudioLength)>("TTS_MaxAudioLength");
  EXPECT_EQ(limit(id + 1000, 1000), 0);
  ASSERT_EQ(limit(id, 1000), 1);
  const fs::path cut = dir_.path() / "cut.wav", whole = dir_.path() / "whole.wav";
  // The audio stops a little past the limit, in a well-formed file.
  EXPECT_EQ(Write(id, kSentence, cut.string()), 0);
  const auto f = ReadWav(cut);
  ASSERT_TRUE(f);
  EXPECT_GT(f->Seconds(), 1.0);
  EXPECT_LT(f->Seconds(), 1.5);
  // Within the limit, and with the limit taken away, it is whole.
  EXPECT_EQ(Write(id, "Hi.", whole.string()), 1);
  ASSERT_EQ(limit(id, 0), 1);
  EXPECT_EQ(Write(id, kSentence, whole.string()), 1);
  ASSERT_TRUE(ReadWav(whole));
  EXPECT_GT(ReadWav(whole)->Seconds(), 4.0);
  Close(id);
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
    if ((*it)[3] == "build/engines/flite") continue;  // the Flite engine's voices, tested beside it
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

// SSML as the bundled engine speaks it, measured on the audio: length, and
// loudness as the root mean square of the samples.
TEST_F(SpeechEngine, SpeaksSsml) {
  ASSERT_NE(Init(), 0);
  const int id = Create();
  ASSERT_EQ(Open(id, "en"), 0);
  struct Sound {
    double seconds = 0, rms = 0;
  };
  const fs::path wav = dir_.path() / "ssml.wav";
  auto say = [&](const std::string& text) {
    EXPECT_EQ(Write(id, text, wav.string()), 1) << text;
    const auto f = ReadWav(wav);
    EXPECT_TRUE(f) << text;
    const std::string data = testing::ReadFile(wav).substr(44);
    double sum = 0;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
      const double v = static_cast<int16_t>(testing::LittleEndian(data, i, 2));
      sum += v * v;
    }
    return Sound{f ? f->Seconds() : 0, data.size() > 1 ? std::sqrt(sum / (data.size() / 2)) : 0};
  };
  const std::string sentence = "the quick brown fox jumps over the lazy dog";
  const Sound plain = say("<speak>" + sentence + "</speak>");
  ASSERT_GT(plain.seconds, 1.5);

  EXPECT_NEAR(say("<speak>the quick brown fox <break time=\"1s\"/>jumps over the lazy dog</speak>").seconds -
                  plain.seconds,
              1.0, 0.15);
  EXPECT_GT(say("<speak><prosody rate=\"x-slow\">" + sentence + "</prosody></speak>").seconds, plain.seconds * 1.3);
  EXPECT_LT(say("<speak><prosody rate=\"x-fast\">" + sentence + "</prosody></speak>").seconds, plain.seconds * 0.8);
  EXPECT_GT(say("<speak><prosody volume=\"loud\">" + sentence + "</prosody></speak>").rms, plain.rms * 1.2);
  EXPECT_LT(say("<speak><prosody volume=\"x-soft\">" + sentence + "</prosody></speak>").rms, plain.rms * 0.5);
  EXPECT_GT(say("<speak><emphasis level=\"strong\">" + sentence + "</emphasis></speak>").rms, plain.rms * 1.2);
  EXPECT_GT(say("<speak><p>the quick brown fox</p><p>jumps over the lazy dog</p></speak>").seconds,
            plain.seconds + 0.3);

  const Sound word = say("<speak>dog</speak>");
  EXPECT_GT(say("<speak><say-as interpret-as=\"characters\">dog</say-as></speak>").seconds, word.seconds * 1.3);
  const Sound consortium = say("<speak>World Wide Web Consortium</speak>");
  EXPECT_NEAR(say("<speak><sub alias=\"World Wide Web Consortium\">W3C</sub></speak>").seconds, consortium.seconds,
              consortium.seconds * 0.15);
  // Phonemes in espeak-ng's notation replace the text they stand for.
  const Sound hello = say("<speak>hello</speak>");
  EXPECT_NEAR(say("<speak><phoneme alphabet=\"x-espeak\" ph=\"h@l'oU\">xylophone</phoneme></speak>").seconds,
              hello.seconds, hello.seconds * 0.15);
  // Nothing is read from files, and the voice stays.
  const Sound two = say("<speak>one two</speak>");
  EXPECT_NEAR(say("<speak>one <audio src=\"/etc/passwd\">two</audio></speak>").seconds, two.seconds, 0.1);
  EXPECT_NEAR(say("<speak>one <voice name=\"de\">two</voice></speak>").seconds, two.seconds, 0.1);
  // Malformed SSML is spoken as plain text.
  EXPECT_GT(say("<speak>hello").seconds, 0.3);
  Close(id);
}

TEST(SpeechThroughBinding, StartsAndGeneratesFiles) {
  config::Container conf;
  conf.Conf.Voice = "german";
  const std::string engine = testing::EngineDir("speech").string();
  conf.Voices.Voices = {{"english", "en", engine, {}}, {"german", "de", engine, {}}};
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
