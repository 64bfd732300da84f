// SPDX-License-Identifier: MIT
// The service with the Flite engine, as the repository's configuration
// serves it: each Flite voice speaks, SSML reaches it as text with its
// breaks as silence, the jingle joins speech of another rate, and a Flite
// voice the engine lacks stops the start.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/library_copies.h"
#include "testing/service.h"
#include "testing/wav_reader.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;

// The repository's configuration on a free port, the build directory where
// voices.yaml expects it, and the service started with voice.
testing::ServiceOptions RepositoryService(int port, const std::string& voice) {
  const auto root = testing::SourceDir();
  std::string config = ReadFile(root / "config" / "config.yaml");
  const std::string configured_port = "port: 8080\n";
  const size_t at = config.find(configured_port);
  EXPECT_NE(at, std::string::npos) << config;
  if (at != std::string::npos) config.replace(at, configured_port.size(), "port: " + std::to_string(port) + "\n");
  return testing::ServiceOptions{
      .config_yaml = config,
      .voices_yaml = ReadFile(root / "config" / "voices.yaml"),
      .args = {"-v", voice},
      .directories = {"var/tmp", "var/spool", "var/log"},
      .symlinks = {{"build", testing::EngineDir("flite").parent_path().parent_path()},
                   {"config/places.pls", root / "config" / "places.pls"}},
  };
}

// The audio of message, written to path; the answer's status.
int Speak(int port, const std::string& message, const fs::path& path, bool jingle = false) {
  const nlohmann::json body = {{"CreateAudio", {{"type", "download"}, {"message", message}, {"jingle", jingle}}}};
  auto got = testing::Http(port, "POST", "/v1/getaudio", body.dump(), {}, 30s);
  if (!got) return 0;
  testing::WriteFile(path, got->body);
  return got->status;
}

TEST(FliteService, EachRepositoryVoiceSpeaks) {
  TTS_SKIP_WITHOUT_LIBRARY_COPIES();
  testing::TempDir tmp;
  for (const char* voice : {"english-slt", "english-rms", "english-awb", "english-kal16"}) {
    SCOPED_TRACE(voice);
    const int port = testing::FreePort();
    testing::Service service(RepositoryService(port, voice));
    ASSERT_TRUE(testing::WaitForPort(port, 20s)) << service.Stdout() << service.Stderr();
    EXPECT_NE(service.Stdout().find(std::string("Starting TTS service (as ") + voice + ")"), std::string::npos);
    const fs::path wav = tmp.path() / (std::string(voice) + ".wav");
    ASSERT_EQ(Speak(port, "Next train to the airport leaves from platform four at ten past nine.", wav), 200)
        << service.Stdout();
    const auto f = testing::ReadWav(wav);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->rate, 16000u);
    EXPECT_EQ(f->bits, 16);
    EXPECT_EQ(f->channels, 1);
    EXPECT_GT(f->Seconds(), 2.5);
    EXPECT_LT(f->Seconds(), 10.0);
  }
}

TEST(FliteService, SsmlIsSpokenAsTextWithBreaksAsSilence) {
  TTS_SKIP_WITHOUT_LIBRARY_COPIES();
  testing::TempDir tmp;
  const int port = testing::FreePort();
  testing::Service service(RepositoryService(port, "english-slt"));
  ASSERT_TRUE(testing::WaitForPort(port, 20s)) << service.Stdout() << service.Stderr();
  EXPECT_NE(service.Stdout().find("Voice english-slt takes no SSML"), std::string::npos) << service.Stdout();

  auto seconds = [&](const std::string& message, bool jingle = false) {
    const fs::path wav = tmp.path() / "s.wav";
    EXPECT_EQ(Speak(port, message, wav, jingle), 200) << message << "\n" << service.Stdout();
    const auto f = testing::ReadWav(wav);
    EXPECT_TRUE(f) << message;
    if (f) {
      EXPECT_EQ(f->rate, 16000u) << message;
    }
    return f ? f->Seconds() : 0.0;
  };
  const double plain = seconds("the quick brown fox jumps over the lazy dog");
  ASSERT_GT(plain, 1.5);
  // The tags are not read out: the SSML document takes as long as its text.
  EXPECT_NEAR(seconds("<speak><p><s>the quick brown fox <emphasis>jumps</emphasis> over the lazy dog</s></p></speak>"),
              plain, 0.5);
  // Each break adds its silence; the voice's own pause at the ends of what
  // it says counts towards it. Two phrases said apart take a little longer
  // than said as one.
  const double broken =
      seconds("<speak>the quick brown fox <break time=\"1500ms\"/> jumps over the lazy dog</speak>") - plain;
  EXPECT_GT(broken, 1.4);
  EXPECT_LT(broken, 1.9);
  EXPECT_NEAR(seconds("<speak><break time=\"2s\"/></speak>"), 2.0, 0.01);
  // <sub> says its alias.
  EXPECT_GT(seconds("<speak><sub alias=\"World Wide Web Consortium\">W3C</sub></speak>"),
            seconds("<speak>W3C</speak>") + 0.3);
  // The jingle (22050 Hz) joins speech at 16000 Hz: the result has the
  // speech's rate and both lengths.
  const auto jingle = testing::ReadWav(testing::SourceDir() / "artifacts" / "ZQ-JINGLE.wav");
  ASSERT_TRUE(jingle);
  EXPECT_NEAR(seconds("the quick brown fox jumps over the lazy dog", true), plain + jingle->Seconds(), 0.05);

  // SSML that is not well-formed is refused as for every engine.
  auto bad = testing::Http(port, "POST", "/v1/getaudio",
                           R"({"CreateAudio":{"type":"download","message":"<speak>open"}})", {}, 10s);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // No scratch file stays behind.
  EXPECT_TRUE(fs::is_empty(service.dir() / "var" / "tmp"));
}

// The repository serves every voice in one service: a Flite voice and an
// espeak-ng voice speak at the same time, each at its own rate.
TEST(FliteService, AFliteVoiceAndAnEspeakVoiceSpeakAtTheSameTime) {
  TTS_SKIP_WITHOUT_LIBRARY_COPIES();
  const int port = testing::FreePort();
  testing::ServiceOptions options = RepositoryService(port, "english");
  options.args.clear();
  testing::Service service(options);
  ASSERT_TRUE(testing::WaitForPort(port, 20s)) << service.Stdout() << service.Stderr();

  // Some seconds of Flite's work.
  std::string long_text = "flite";
  while (long_text.size() < 2500) long_text += " the quick brown fox jumps over the lazy dog";
  auto body = [](const std::string& voice, const std::string& message) {
    return nlohmann::json{{"CreateAudio", {{"type", "download"}, {"message", message}, {"voice", voice}}}}.dump();
  };
  auto slow = testing::HttpAsync(port, "POST", "/v1/getaudio", body("english-slt", long_text), 120s);
  ASSERT_TRUE(service.WaitForStdout("Received call of type download (flite the quick", 20s)) << service.Stdout();
  auto quick = testing::Http(port, "POST", "/v1/getaudio", body("english", "Hello from espeak."), {}, 30s);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 200) << service.Stdout();
  EXPECT_FALSE(slow.Ready()) << "the Flite voice is still speaking";
  auto answer = slow.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << service.Stdout();

  testing::TempDir tmp;
  testing::WriteFile(tmp.path() / "quick.wav", quick->body);
  testing::WriteFile(tmp.path() / "slow.wav", answer->body);
  const auto q = testing::ReadWav(tmp.path() / "quick.wav"), s = testing::ReadWav(tmp.path() / "slow.wav");
  ASSERT_TRUE(q);
  ASSERT_TRUE(s);
  EXPECT_EQ(q->rate, 22050u);
  EXPECT_EQ(s->rate, 16000u);
  EXPECT_GT(s->Seconds(), 60.0);

  // Every Flite voice speaks in the one service, each from its own copy of
  // the engine library.
  for (const char* voice : {"english-rms", "english-awb", "english-kal16", "english-slt"}) {
    auto got = testing::Http(port, "POST", "/v1/getaudio", body(voice, "Hello."), {}, 30s);
    ASSERT_TRUE(got) << voice << "\n" << service.Stdout();
    EXPECT_EQ(got->status, 200) << voice;
  }

  // The voice list says what each engine is.
  auto voices = testing::Http(port, "GET", "/v1/voices");
  ASSERT_TRUE(voices);
  ASSERT_EQ(voices->status, 200);
  const auto list = nlohmann::json::parse(voices->body);
  int flite = 0;
  for (const auto& v : list["voices"]) {
    if (v["engine"].get<std::string>().ends_with("engines/flite")) {
      ++flite;
      EXPECT_EQ(v["ssml"], false) << v;
      EXPECT_EQ(v["sample_rate"], 16000) << v;
    } else if (v["type"] == "english") {
      EXPECT_EQ(v["ssml"], true) << v;
      EXPECT_EQ(v["sample_rate"], 22050) << v;
    }
  }
  EXPECT_EQ(flite, 4) << voices->body;
}

TEST(FliteService, AnUnknownFliteVoiceStopsTheStart) {
  const int port = testing::FreePort();
  testing::Service service(testing::ServiceOptions{
      .config_yaml = testing::ConfigYaml(port),
      .voices_yaml = "voices:\n  - type: english\n    dictionary: lessac\n    engine: " +
                     testing::EngineDir("flite").string() + "\n",
  });
  ASSERT_EQ(service.Wait(20s), 1) << service.Stdout() << service.Stderr();
  EXPECT_NE(service.Stdout().find("msg=\"Opening dictionary lessac\""), std::string::npos) << service.Stdout();
  EXPECT_NE(service.Stdout().find("level=fatal msg=\"cannot load Dictionary\""), std::string::npos) << service.Stdout();
}

}  // namespace
}  // namespace tts
