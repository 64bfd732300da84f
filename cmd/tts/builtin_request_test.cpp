// SPDX-License-Identifier: MIT
// Requests to a service that recodes in-process (recoder: builtin), on the
// real binary: the answers and files are those of a service that runs the
// sox program, which it no longer starts.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/audio_request_fixture.h"
#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using audiotest::Audio;
using audiotest::AudioRequestTest;
using testing::HttpResponse;
using testing::ReadFile;

const std::map<std::string, std::string> kSpeech = {{"TTS_TEST_ENGINE_WAV_MS", "3000"}};

class BuiltinRequestTest : public AudioRequestTest {
 protected:
  // What each request leaves: the download's body, or the file at its path.
  std::vector<std::string> Results(const std::vector<Audio>& requests) {
    std::vector<std::string> results;
    for (const Audio& audio : requests) {
      if (audio.path) fs::remove(*audio.path);
      const HttpResponse res = Post(audio);
      EXPECT_EQ(res.status, 200) << audio.Json() << " " << res.Header("Tts-Error").value_or("");
      results.push_back(audio.path ? ReadFile(*audio.path) : res.body);
      EXPECT_TRUE(ScratchEmpty()) << audio.Json();
    }
    return results;
  }
};

// Each request kind, with the jingle, a rate, a depth, a gain and a format.
// The rows leave out dithering (an output below 24 bits from a changed
// signal), where the program's noise differs from run to run.
TEST_F(BuiltinRequestTest, AnswersAndFilesAreTheSoxProgramsOnes) {
  const std::vector<Audio> requests = {
      {.type = "download"},
      {.type = "download", .jingle = true, .rate = 16000, .depth = 24, .gain = -3},
      {.type = "download", .jingle = true, .format = "flac"},
      {.type = "file", .path = (out_ / "plain.wav").string()},
      {.type = "file", .path = (out_ / "a.flac").string(), .jingle = true, .rate = 44100, .depth = 24,
       .format = "flac"},
  };
  Start(kSpeech);
  const std::vector<std::string> want = Results(requests);
  const size_t program_runs = SoxArgs().size();
  EXPECT_EQ(program_runs, requests.size());

  service_.reset();
  Start(kSpeech, "recoder: builtin\n");
  const std::vector<std::string> got = Results(requests);
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_FALSE(got[i].empty()) << requests[i].Json();
    EXPECT_TRUE(got[i] == want[i]) << requests[i].Json() << ": " << got[i].size() << " bytes, the program's "
                                   << want[i].size();
  }
  EXPECT_EQ(SoxArgs().size(), program_runs) << "the program ran";
  // The debug line is the program's argument list, as ever.
  const std::string out = service_->Stdout();
  EXPECT_NE(out.find("Recoding file[" + (fs::path("artifacts") / "ZQ-JINGLE.wav").string() + " "), std::string::npos)
      << out;
}

// A recode that fails is a 500 with nothing left behind, as with the
// program; an argument list only the program reads its way goes to the
// program, said once in the debug log.
TEST_F(BuiltinRequestTest, FailuresAndFallbacksAreThoseOfTheProgram) {
  Start({}, "recoder: builtin\n");
  fs::remove(service_->dir() / "artifacts" / "ZQ-JINGLE.wav");
  const HttpResponse failed = Post({.type = "download", .jingle = true});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.Header("Tts-Error"), "recoding failed");
  EXPECT_TRUE(ScratchEmpty());
  EXPECT_TRUE(SoxArgs().empty());

  // sox would expand "[1]" as a pattern.
  const fs::path odd = out_ / "take[1]";
  fs::create_directories(odd);
  for (const char* name : {"a.wav", "b.wav"}) {
    const HttpResponse res = Post({.type = "file", .path = (odd / name).string()});
    EXPECT_EQ(res.status, 200) << name;
    EXPECT_EQ(ReadFile(odd / name).substr(0, 4), "RIFF") << name;
  }
  EXPECT_EQ(SoxArgs().size(), 2u);
  const std::string out = service_->Stdout();
  const std::string line = "recoding with the sox program where the argument list has a file name sox expands as a pattern";
  const size_t first = out.find(line);
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << "logged once";
}

// A jingle of another rate than the speech's is resampled in-process too
// before it is put in front: the program never runs.
TEST_F(BuiltinRequestTest, JingleOfAnotherRateIsResampledInProcess) {
  Start({}, "recoder: builtin\n");
  const fs::path jingle = service_->dir() / "artifacts" / "ZQ-JINGLE.wav";
  const fs::path slow = root_.path() / "jingle16k.wav";
  ASSERT_EQ(std::system(("'" + audiotest::RealSox() + "' '" + jingle.string() + "' -r 16000 '" + slow.string() + "'").c_str()),
            0);
  fs::copy_file(slow, jingle, fs::copy_options::overwrite_existing);
  const HttpResponse plain = Post({.type = "download"});
  const HttpResponse with_jingle = Post({.type = "download", .jingle = true});
  ASSERT_EQ(plain.status, 200);
  ASSERT_EQ(with_jingle.status, 200) << with_jingle.Header("Tts-Error").value_or("");
  // The jingle's 0.92 s at 22050 Hz, 16 bits, in front of the speech.
  const double added = static_cast<double>(with_jingle.body.size()) - static_cast<double>(plain.body.size());
  EXPECT_NEAR(added / (22050 * 2), 0.92, 0.01);
  EXPECT_TRUE(SoxArgs().empty());
  EXPECT_TRUE(ScratchEmpty());
}

// A setting that names no recoder stops the start.
TEST_F(BuiltinRequestTest, UnknownRecoderIsRefusedAtStart) {
  testing::ServiceOptions options;
  options.config_yaml = testing::ConfigYaml(testing::FreePort(), "recoder: ffmpeg\n");
  options.voices_yaml = testing::VoicesYaml(testing::EngineDir("test"));
  testing::Service service(std::move(options));
  EXPECT_EQ(service.Wait(std::chrono::seconds(10)), 1);
  EXPECT_NE((service.Stdout() + service.Stderr()).find("recoder ffmpeg: neither sox nor builtin"), std::string::npos)
      << service.Stdout() << service.Stderr();
}

}  // namespace
}  // namespace tts
