// SPDX-License-Identifier: MIT
// The repository root is a ready working directory: `make run` starts the
// service there with config/, artifacts/ and version.txt as they are, and the
// bundled engine under build/engines/speech.
#include <gtest/gtest.h>

#include <string>

#include "testing/service.h"

namespace tts {
namespace {

using testing::ReadFile;
using testing::Service;
using testing::ServiceOptions;
using namespace std::chrono_literals;

TEST(RepositoryConfigTest, ServesSpokenAudioWithTheBundledEngine) {
  const auto root = testing::SourceDir();
  const int port = testing::FreePort();
  std::string config = ReadFile(root / "config" / "config.yaml");
  const std::string configured_port = "port: 8080\n";
  const size_t at = config.find(configured_port);
  ASSERT_NE(at, std::string::npos) << config;
  config.replace(at, configured_port.size(), "port: " + std::to_string(port) + "\n");

  Service service(ServiceOptions{
      .config_yaml = config,
      .voices_yaml = ReadFile(root / "config" / "voices.yaml"),
      .version = ReadFile(root / "version.txt"),
      .directories = {"var/tmp", "var/spool", "var/log"},  // as `make run` makes them
      .symlinks = {{"build", testing::EngineDir("speech").parent_path().parent_path()}},
  });
  ASSERT_TRUE(testing::WaitForPort(port, 20s)) << service.Stdout() << service.Stderr();
  EXPECT_NE(service.Stdout().find("Starting TTS service (as english)"), std::string::npos) << service.Stdout();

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
}

}  // namespace
}  // namespace tts
