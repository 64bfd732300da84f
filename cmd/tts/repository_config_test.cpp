// SPDX-License-Identifier: MIT
// The repository root is a ready working directory: `make run` starts the
// service there with config/, artifacts/ and version.txt as they are, and the
// bundled engine under build/engines/speech.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>

#include "testing/library_copies.h"
#include "testing/service.h"

namespace tts {
namespace {

using testing::ReadFile;
using testing::Service;
using testing::ServiceOptions;
using namespace std::chrono_literals;

TEST(RepositoryConfigTest, ServesSpokenAudioWithTheBundledEngine) {
  TTS_SKIP_WITHOUT_LIBRARY_COPIES();
  const auto root = testing::SourceDir();
  const int port = testing::FreePort();
  // Whatever port the checkout's file has (a user may have changed it), this
  // test serves one of its own.
  std::string config = std::regex_replace(ReadFile(root / "config" / "config.yaml"), std::regex("(^|\n)port:[^\n]*"),
                                          "$1port: " + std::to_string(port));
  ASSERT_NE(config.find("port: " + std::to_string(port)), std::string::npos) << config;

  Service service(ServiceOptions{
      .config_yaml = config,
      .voices_yaml = ReadFile(root / "config" / "voices.yaml"),
      .version = ReadFile(root / "version.txt"),
      .directories = {"var/tmp", "var/spool", "var/log"},  // as `make run` makes them
      .symlinks = {{"build", testing::EngineDir("speech").parent_path().parent_path()},
                   {"config/places.pls", root / "config" / "places.pls"}},
  });
  ASSERT_TRUE(testing::WaitForPort(port, 20s)) << service.Stdout() << service.Stderr();
  EXPECT_NE(service.Stdout().find("Starting TTS service (as english)"), std::string::npos) << service.Stdout();
  // The example lexicon, with its phonemes taken by the bundled engine.
  EXPECT_NE(service.Stdout().find("Lexicons config/places.pls: 9 graphemes"), std::string::npos) << service.Stdout();
  EXPECT_EQ(service.Stdout().find("left out"), std::string::npos) << service.Stdout();

  auto got = testing::Http(port, "POST", "/v1/getaudio",
                           R"({"CreateAudio":{"type":"download","message":"Hello from the speech service.","jingle":true}})",
                           {}, 30s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->Header("Content-Disposition"), "attachment; filename=\"sound.wav\"");
  ASSERT_GT(got->body.size(), 44u + 22050u);  // a header and more than half a second
  EXPECT_EQ(got->body.substr(0, 4), "RIFF");
  EXPECT_EQ(got->body.substr(8, 4), "WAVE");

  // The page to try the service is on.
  auto page = testing::Http(port, "GET", "/ui");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=utf-8");

  // Scratch files are gone; the spool and log files stay inside var/.
  EXPECT_TRUE(std::filesystem::is_empty(service.dir() / "var" / "tmp"));
  EXPECT_TRUE(std::filesystem::exists(service.dir() / "var" / "spool" / "tts.txt"));
  EXPECT_NE(ReadFile(service.dir() / "var" / "log" / "tts.log").find("Received call of type download"),
            std::string::npos);

  // A place name of the lexicon, and SSML.
  for (const char* message : {"Next stop Zürich HB, then Thun and Chur.",
                              "<speak>Platform <say-as interpret-as=\"characters\">B12</say-as>"
                              "<break time=\"500ms\"/>for Marylebone.</speak>"}) {
    const nlohmann::json body = {{"CreateAudio", {{"type", "download"}, {"message", message}}}};
    auto spoken = testing::Http(port, "POST", "/v1/getaudio", body.dump(), {}, 30s);
    ASSERT_TRUE(spoken);
    EXPECT_EQ(spoken->status, 200) << message;
    EXPECT_GT(spoken->body.size(), 44u + 22050u) << message;
  }
}

}  // namespace
}  // namespace tts
