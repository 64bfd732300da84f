#include "cmd/tts/startup.h"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/service.h"

namespace tts {
namespace {

using testing::Service;
using testing::ServiceOptions;

TEST(StartupTest, HelpPrintsUsageWithoutReadingFiles) {
  // No configuration files exist: help must not read any.
  Service s(ServiceOptions{.args = {"-h"}, .program = "tts-prog"});
  ASSERT_EQ(s.Wait(), 0);
  EXPECT_EQ(s.Stderr(), "Usage of tts-prog:\n  -v string\n    \tOverride voice in config\n");
  EXPECT_EQ(s.Stdout(), "");
}

TEST(StartupTest, CommandLineErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-v"}, "flag needs an argument: -v"},
      {{"---v"}, "bad flag syntax: ---v"},
  };
  for (const Case& c : cases) {
    Service s(ServiceOptions{.args = c.args, .program = "tts"});
    ASSERT_EQ(s.Wait(), 2) << c.first_line;
    EXPECT_EQ(s.Stderr(), c.first_line + "\nUsage of tts:\n  -v string\n    \tOverride voice in config\n");
  }
}

// A service on the test engine whose working directory also holds the spool
// files, so the monitoring writer stays inside it.
ServiceOptions EngineOptions(int port, std::string voices_yaml) {
  return ServiceOptions{.config_yaml = testing::ConfigYaml(port, "chainmonitoring:\n  spool_directory: .\n"),
                        .voices_yaml = std::move(voices_yaml)};
}

TEST(StartupTest, OverrideNamingAnUnknownVoiceFallsBackToTheFirst) {
  const int port = testing::FreePort();
  const std::string engine = testing::EngineDir("test").string();
  ServiceOptions options = EngineOptions(port, "voices:\n"
                                               "  - {type: english, dictionary: en, engine: " + engine + "}\n"
                                               "  - {type: german, dictionary: de, engine: " + engine + "}\n");
  options.config_yaml->replace(options.config_yaml->find("voice: english"), 14, "voice: german");
  options.args = {"-v", "klingon"};
  Service s(std::move(options));
  ASSERT_TRUE(testing::WaitForPort(port)) << s.Stdout() << s.Stderr();
  EXPECT_THAT(s.Stdout(), ::testing::HasSubstr("msg=\"Starting TTS service (as english)\"\n"));
  EXPECT_THAT(s.Stdout(), ::testing::HasSubstr("msg=\"Opening dictionary en\"\n"));
}

TEST(StartupTest, WithoutTmpdirScratchFilesGoToTheSystemTemporaryDirectory) {
  testing::TempDir tmp;
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> unset_env;
    std::string dir;
  } cases[] = {
      {"TMPDIR set", {{"TMPDIR", tmp.path().string()}}, {}, tmp.path().string()},
      {"TMPDIR empty", {{"TMPDIR", ""}}, {}, "/tmp"},
      {"TMPDIR unset", {}, {"TMPDIR"}, "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = testing::FreePort();
    ServiceOptions options = EngineOptions(port, testing::VoicesYaml(testing::EngineDir("test")));
    options.env = c.env;
    options.unset_env = c.unset_env;
    Service s(std::move(options));
    ASSERT_TRUE(testing::WaitForPort(port)) << s.Stdout() << s.Stderr();
    const auto res = testing::Http(port, "POST", "/v1/getaudio",
                                   R"({"CreateAudio":{"type":"download","message":"hello"}})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << s.Stdout();
    // The result scratch file is named in the debug line of the request.
    std::smatch m;
    const std::string out = s.Stdout();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(msg="Recode path set to (.*)/[0-9]+\.wav")"))) << out;
    EXPECT_EQ(m[1].str(), c.dir);
  }
}

TEST(ReadVersionTest, RemovesEveryLineFeed) {
  testing::TempDir dir;
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"2.0.1\n", "2.0.1"},
      {"1.4\n2\n", "1.42"},
      {"1.0\r\n", "1.0\r"},
      {"", ""},
  };
  for (const Case& c : cases) {
    testing::WriteFile(dir.path() / "v.txt", c.content);
    EXPECT_EQ(readVersion((dir.path() / "v.txt").string()), c.want) << c.content;
  }
  EXPECT_EQ(readVersion((dir.path() / "missing.txt").string()), "");
  EXPECT_EQ(readVersion(dir.path().string()), "");  // a directory
}

}  // namespace
}  // namespace tts
