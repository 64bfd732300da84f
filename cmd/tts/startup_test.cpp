#include "cmd/tts/startup.h"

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
