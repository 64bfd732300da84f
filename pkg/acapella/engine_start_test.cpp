// SPDX-License-Identifier: MIT
// The built tts binary starting the test engine: every failing start stage
// ends the process with status 1 and its error text; an engine without
// BabTTS_Write starts and dies at the first audio request.

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::Service;
using testing::ServiceOptions;

// Runs the service as a child process on a generated configuration and judges it by its exit
// status, its output and a log of engine calls. The fixture holds the temporary directory, log
// path and port; Options puts the log path into the environment, and Calls reads that file back as
// one string per line. A test first waits for the exit or for the open port, because before that
// point the log may still lack lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class EngineStartTest : public ::testing::Test {
 protected:
  // Takes env by value so that the log path can be added; a caller's own entry under that key is
  // overwritten.
  ServiceOptions Options(const std::string& voices_yaml, std::map<std::string, std::string> env = {}) {
    env["TTS_TEST_ENGINE_LOG"] = log_.string();
    return ServiceOptions{.config_yaml = testing::ConfigYaml(port_),
                          .voices_yaml = voices_yaml,
                          .env = std::move(env)};
  }
  std::vector<std::string> Calls() { return Lines(testing::ReadFile(log_)); }

  testing::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialized in declaration
  // order.
  fs::path log_ = dir_.path() / "calls.log";
  int port_ = testing::FreePort();
};

TEST_F(EngineStartTest, FailingStagesEndTheProcess) {
  const std::string test_engine = testing::VoicesYaml(testing::EngineDir("test"));
  const fs::path missing = dir_.path() / "no-engine";
  struct Case {
    std::string name, voices_yaml;
    std::map<std::string, std::string> env;
    std::string error;
    // Log lines expected by the time the process ends. The start calls init, create, open and
    // count in that order, so a failing open leaves 3 and a failing count 4; without a loaded
    // engine there are 0.
    size_t calls;
  } cases[] = {
      {"init", test_engine, {{"TTS_TEST_ENGINE_INIT", "0"}}, "failed to Initialize TTS Engine", 1},
      {"open", test_engine, {{"TTS_TEST_ENGINE_OPEN", "3"}}, "cannot load Dictionary", 3},
      {"count", test_engine, {{"TTS_TEST_ENGINE_COUNT", "0"}}, "dictionary not loaded", 4},
      {"load", testing::VoicesYaml(missing), {}, "could not dlload library ", 0},
      {"no voices", "voices: []\n", {}, "no voices configured", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one log path. Without this, the load case, which expects 0 calls, would
    // still find the 4 lines of the count case. Removing a file that does not exist is no error.
    fs::remove(log_);
    Service s(Options(c.voices_yaml, c.env));
    ASSERT_EQ(s.Wait(), 1) << s.Stdout() << s.Stderr();
    EXPECT_THAT(s.Stdout(), HasSubstr("level=fatal"));
    EXPECT_THAT(s.Stdout(), HasSubstr(c.error));
    EXPECT_EQ(Calls().size(), c.calls);
  }
  // The load error ends with the library path in parentheses.
  Service s(Options(testing::VoicesYaml(missing)));
  ASSERT_EQ(s.Wait(), 1);
  EXPECT_THAT(s.Stdout(), HasSubstr("(" + (missing / "AcaTTS.64.so").string() + ")"));
}

TEST_F(EngineStartTest, OverrideSelectsTheVoiceAndItsDictionary) {
  const std::string engine = testing::EngineDir("test").string();
  const std::string voices = "voices:\n"
                             "  - {type: english, dictionary: en, engine: " + engine + "}\n"
                             "  - {type: german, dictionary: de-1, engine: " + engine + "}\n"
                             "  - {type: german, dictionary: de-2, engine: " + engine + "}\n";
  // Negative values do not stop the start: -5 is passed on as the id in the later calls, and a
  // count of -1 passes where 0 ends the process.
  ServiceOptions options = Options(voices, {{"TTS_TEST_ENGINE_CREATE", "-5"}, {"TTS_TEST_ENGINE_COUNT", "-1"}});
  options.args = {"-v", "german"};
  Service s(std::move(options));
  ASSERT_TRUE(testing::WaitForPort(port_)) << s.Stdout() << s.Stderr();
  EXPECT_THAT(s.Stdout(), HasSubstr("Starting TTS service (as german)"));
  // Two entries have the type german, and the later one wins: de-2 is opened and de-1 never
  // appears.
  EXPECT_THAT(Calls(), ::testing::ElementsAre("BabTTS_Init -> 1", "BabTTS_Create -> -5",
                                              "BabTTS_Open -5 \"de-2\" 4 -> 0",
                                              "BabTTS_DictGetNumLoaded -5 -> -1",
                                              "TTS_MaxAudioLength -5 14400000 -> 0"));
}

TEST_F(EngineStartTest, EngineWithoutWriteDiesAtTheFirstAudioRequest) {
  Service s(Options(testing::VoicesYaml(testing::EngineDir("test-nowrite"))));
  ASSERT_TRUE(testing::WaitForPort(port_)) << s.Stdout() << s.Stderr();
  EXPECT_TRUE(s.Running());
  // The reply is not checked, since the process is expected to end on this request; the exit
  // status and message below decide.
  testing::Http(port_, "POST", "/v1/getaudio", R"({"CreateAudio":{"type":"download","message":"hello"}})", {},
                std::chrono::seconds(5));
  ASSERT_EQ(s.Wait(), 1);
  EXPECT_THAT(s.Stdout(), HasSubstr("Failed to find symbol BabTTS_Write in the TTS library"));
}

}  // namespace
}  // namespace tts
