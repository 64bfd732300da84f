// SPDX-License-Identifier: MIT
// How long one request's audio may get, on the binary: the audio limit
// while the engine writes, an engine that is slow but making progress,
// the bundled engine's bounds on what SSML can stretch, and the "file"
// results that a killed service leaves behind.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/audio_request_fixture.h"
#include "testing/service.h"
#include "testing/wav_reader.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using audiotest::Audio;
using audiotest::AudioRequestTest;
using testing::HttpResponse;
using testing::ReadFile;

class AudioLimitsTest : public AudioRequestTest {
 protected:
  std::vector<fs::path> Entries(const fs::path& dir) const {
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path());
    return entries;
  }
  // Seconds of audio in a download of message.
  double Seconds(const std::string& message) {
    const HttpResponse r = Post(Audio{.type = "download", .message = message});
    EXPECT_EQ(r.status, 200) << message.substr(0, 200);
    const fs::path wav = root_.path() / "answer.wav";
    testing::WriteFile(wav, r.body);
    const auto f = testing::ReadWav(wav);
    EXPECT_TRUE(f) << message.substr(0, 200);
    return f ? f->Seconds() : 0.0;
  }
};

std::string Times(int n, const std::string& text) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

TEST_F(AudioLimitsTest, AudioPastTheLimitIsRefusedAndLeavesNothing) {
  // Ten minutes of audio against a limit of one: the engine either stops
  // itself (it takes TTS_MaxAudioLength) or the service measures its file.
  struct Case {
    std::string name, keeps_limit, engine_call;
  } cases[] = {
      {"engine stops", "1", "TTS_MaxAudioLength 42 60000 -> 1"},
      {"service measures", "0", "TTS_MaxAudioLength 42 60000 -> 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(calls_);
    fs::remove(args_);
    Start({{"TTS_TEST_ENGINE_WAV_MS", "600000"}, {"TTS_TEST_ENGINE_STREAM_MS", "0"},
           {"TTS_TEST_ENGINE_KEEPS_LIMIT", c.keeps_limit}},
          "max_audio_length_in_sec: 60\nmetrics_path: /metrics\n");
    const HttpResponse r = Post(Audio{.type = "file", .path = (out_ / "long.wav").string()});
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.Header("Tts-Error"), "the audio would be longer than max_audio_length_in_sec (60 s)");
    EXPECT_TRUE(ScratchEmpty());
    EXPECT_TRUE(Entries(out_).empty());
    EXPECT_TRUE(SoxArgs().empty());  // no sox run on it
    EXPECT_NE(ReadFile(calls_).find(c.engine_call), std::string::npos) << ReadFile(calls_);
    auto metrics = testing::Http(port_, "GET", "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("\ntts_calls_bad_total 1\n"), std::string::npos) << metrics->body;
    // Audio within the limit is made as before.
    service_.reset();
    Start({{"TTS_TEST_ENGINE_WAV_MS", "59000"}, {"TTS_TEST_ENGINE_KEEPS_LIMIT", c.keeps_limit}},
          "max_audio_length_in_sec: 60\n");
    EXPECT_EQ(Post(Audio{.type = "file", .path = (out_ / "short.wav").string()}).status, 200);
    service_.reset();
    fs::remove_all(out_);
    fs::create_directories(out_);
  }
}

TEST_F(AudioLimitsTest, AnEngineThatKeepsWritingIsNotHung) {
  // Three seconds of writing, a piece every 100 ms, against a time-out of
  // one second without progress.
  Start({{"TTS_TEST_ENGINE_WAV_MS", "3000"}, {"TTS_TEST_ENGINE_STREAM_MS", "100"}}, "engine_timeout_in_sec: 1\n");
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(Post(Audio{.type = "file", .path = (out_ / "slow.wav").string()}).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 2s);
  EXPECT_TRUE(service_->Running()) << service_->Stdout();
}

// The bundled engine: what SSML can stretch stays within bounds.
TEST_F(AudioLimitsTest, SsmlCannotStretchTheBundledEnginesAudio) {
  voices_yaml_ = testing::VoicesYaml(testing::EngineDir("speech"));
  Start();
  const std::string words = "one two three four five";
  // No rate slower than a fifth, also nested.
  const double fifth = Seconds("<speak><prosody rate=\"20%\">" + words + "</prosody></speak>");
  ASSERT_GT(fifth, 3.0);
  EXPECT_NEAR(Seconds("<speak><prosody rate=\"1%\">" + words + "</prosody></speak>"), fifth, fifth * 0.05);
  EXPECT_NEAR(Seconds("<speak><prosody rate=\"50%\"><prosody rate=\"10%\">" + words + "</prosody></prosody></speak>"),
              fifth, fifth * 0.05);
  // Strength breaks and the pauses of paragraphs share the 60 s of breaks.
  const double plain = Seconds("<speak>" + Times(200, "a ") + "</speak>");
  EXPECT_LT(Seconds("<speak>" + Times(200, "a <break strength=\"x-strong\"/>") + "</speak>"), plain + 61);
  EXPECT_LT(Seconds("<speak>" + Times(200, "<p>a</p>") + "</speak>"), plain + 61);
}

TEST_F(AudioLimitsTest, FileResultsOfAKilledServiceGoAtTheNextStart) {
  // A "file" result on its way for 30 s: the service is killed meanwhile.
  Start({{"TTS_TEST_ENGINE_WAV_MS", "60000"}, {"TTS_TEST_ENGINE_STREAM_MS", "50"}});
  auto request = testing::HttpAsync(port_, "POST", "/v1/getaudio",
                                    Audio{.type = "file", .path = (out_ / "a.wav").string()}.Json(), 60s);
  fs::path partial;
  for (int i = 0; i < 500 && partial.empty(); ++i) {
    for (const fs::path& p : Entries(out_)) partial = p;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(partial.empty());
  EXPECT_TRUE(std::regex_match(partial.string(), std::regex(TempPattern(out_, ".wav")))) << partial;
  service_->Kill(SIGKILL);
  ASSERT_TRUE(service_->Wait(5s));
  ASSERT_TRUE(fs::exists(partial));

  // Entries the service did not write are read with care: a name it never
  // makes, and a link with its name, stay.
  const fs::path keep = out_ / "keep.wav";
  const fs::path link = out_ / ".tts-0123456789abcdef.wav";
  testing::WriteFile(keep, "mine");
  fs::create_symlink(keep, link);
  testing::WriteFile(scratch_ / "1.pending", keep.string() + "\n");
  testing::WriteFile(scratch_ / "2.pending", link.string() + "\n");

  Start();
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(fs::exists(keep));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(keep), "mine");
  EXPECT_TRUE(ScratchEmpty());
  EXPECT_NE(service_->Stdout().find("Removed 1 partial \\\"file\\\" results left by an earlier run"),
            std::string::npos)
      << service_->Stdout();
}

}  // namespace
}  // namespace tts
