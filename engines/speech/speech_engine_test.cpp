// The bundled speech engine, called directly and through the engine binding,
// and the repository's voice list and jingle that go with it. Its audio is
// not the same from run to run, so these tests compare formats and lengths.

#include <dlfcn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/acapella/acapella.h"
#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;

// Twenty words.
constexpr char kSentence[] =
    "The quick brown fox jumps over the lazy dog while the sun sets slowly behind the quiet "
    "green hills tonight.";

struct WavFormat {
  uint16_t encoding = 0;  // 1: PCM
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
  uint32_t data_bytes = 0;
  double Seconds() const { return rate && channels && bits ? data_bytes / (rate * channels * bits / 8.0) : 0; }
  bool SameFormat(const WavFormat& o) const {
    return encoding == o.encoding && channels == o.channels && rate == o.rate && bits == o.bits;
  }
};

uint32_t Le(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The format and data size of a RIFF WAVE file whose chunks add up exactly
// to the file's length; nullopt for anything else.
std::optional<WavFormat> ReadWav(const fs::path& path) {
  const std::string s = testing::ReadFile(path);
  if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) return std::nullopt;
  if (Le(s, 4, 4) + 8 != s.size()) return std::nullopt;
  WavFormat f;
  bool have_fmt = false, have_data = false;
  for (size_t at = 12; at < s.size();) {
    if (at + 8 > s.size()) return std::nullopt;
    const std::string id = s.substr(at, 4);
    const uint32_t size = Le(s, at + 4, 4);
    if (at + 8 + size > s.size()) return std::nullopt;
    if (id == "fmt " && size >= 16) {
      f.encoding = static_cast<uint16_t>(Le(s, at + 8, 2));
      f.channels = static_cast<uint16_t>(Le(s, at + 10, 2));
      f.rate = Le(s, at + 12, 4);
      f.bits = static_cast<uint16_t>(Le(s, at + 22, 2));
      have_fmt = true;
    } else if (id == "data") {
      f.data_bytes = size;
      have_data = true;
    }
    at += 8 + size + (size & 1);
  }
  if (!have_fmt || !have_data) return std::nullopt;
  return f;
}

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
  int Init() { return Fn<int (*)()>("BabTTS_Init")(); }
  int Create() { return Fn<int (*)()>("BabTTS_Create")(); }
  int Open(int id, std::string dict) { return Fn<int (*)(int, char*, long)>("BabTTS_Open")(id, dict.data(), 4); }
  int Count(int id) { return Fn<int (*)(int)>("BabTTS_DictGetNumLoaded")(id); }
  int Write(int id, std::string text, std::string path) {
    return Fn<int (*)(int, char*, char*, int)>("BabTTS_Write")(id, text.data(), path.data(), 65600);
  }
  int Close(int id) { return Fn<int (*)(int)>("BabTTS_Close")(id); }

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
  EXPECT_EQ(c.Selected, 1);
  testing::TempDir dir;
  const fs::path wav = dir.path() / "out.wav";
  ASSERT_TRUE(c.GenerateFile("Das ist ein kurzer Satz über Grüße.", wav.string()));
  const auto f = ReadWav(wav);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rate, 22050u);
  EXPECT_GT(f->Seconds(), 1.0);
  c.CloseEngine();
  EXPECT_EQ(c.EngineID, 0);
}

}  // namespace
}  // namespace tts
