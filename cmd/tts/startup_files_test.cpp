// SPDX-License-Identifier: MIT
// What start-up reads, on the binary: only regular files of a sound size
// (a FIFO, a device or a huge file is one line naming it and exit status
// 1, never a hang), and a stop signal ends every step of it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Service;
using testing::ServiceOptions;

class StartupFilesTest : public ::testing::Test {
 protected:
  ServiceOptions Options(const std::string& lexicon_line = "") {
    return ServiceOptions{
        .config_yaml = testing::ConfigYaml(port_, "chainmonitoring:\n  spool_directory: .\n"),
        .voices_yaml = testing::VoicesYaml(testing::EngineDir("test")) + lexicon_line,
    };
  }

  testing::TempDir dir_;
  int port_ = testing::FreePort();
};

TEST_F(StartupFilesTest, OnlyRegularFilesOfASoundSizeAreRead) {
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path huge = dir_.path() / "huge.pls";
  testing::WriteFile(huge, "");
  fs::resize_file(huge, (32u << 20) + 1);  // sparse: costs no disk

  struct Case {
    std::string name;
    ServiceOptions options;
    std::string line;
  } cases[] = {
      {"lexicon FIFO", Options("    lexicon: " + fifo.string() + "\n"),
       "lexicon " + fifo.string() + ": read " + fifo.string() + ": not a regular file"},
      {"lexicon device", Options("    lexicon: /dev/zero\n"), "lexicon /dev/zero: read /dev/zero: not a regular file"},
      {"lexicon too large", Options("    lexicon: " + huge.string() + "\n"),
       "lexicon " + huge.string() + ": read " + huge.string() + ": larger than 33554432 bytes"},
      {"config FIFO",
       [&] {
         ServiceOptions o = Options();
         o.config_yaml = std::nullopt;
         o.directories = {"config"};
         o.symlinks = {{"config/config.yaml", fifo}};
         return o;
       }(),
       "read config/config.yaml: not a regular file"},
      {"version FIFO",
       [&] {
         ServiceOptions o = Options();
         o.version = std::nullopt;
         o.symlinks = {{"version.txt", fifo}};
         return o;
       }(),
       "read version.txt: not a regular file"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service s(std::move(c.options));
    ASSERT_EQ(s.Wait(5s), 1) << s.Stdout() << s.Stderr();
    const std::string out = s.Stdout() + s.Stderr();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
  }
}

TEST_F(StartupFilesTest, StopSignalEndsAStartThatWaits) {
  // An engine that takes a minute to initialise.
  ServiceOptions options = Options();
  options.env = {{"TTS_TEST_ENGINE_INIT_DELAY_MS", "60000"}};
  Service s(std::move(options));
  ASSERT_TRUE(s.WaitForStdout("Starting TTS service")) << s.Stdout();
  ::usleep(200 * 1000);  // into the engine's initialisation
  s.Kill(SIGTERM);
  EXPECT_EQ(s.Wait(5s), 128 + SIGTERM) << s.Stdout();
  EXPECT_NE(s.Stdout().find("Stopping on SIGTERM during start-up"), std::string::npos) << s.Stdout();
}

}  // namespace
}  // namespace tts
