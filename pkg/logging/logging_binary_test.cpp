// SPDX-License-Identifier: MIT
// The built tts binary with the routing examples: what reaches standard
// output, standard error and the log files. The test engine is told to fail
// its initialisation, so every run ends with the fatal line
// "failed to Initialize TTS Engine" right after the info line
// "Starting TTS service (as english)".
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using testing::Service;
using testing::ServiceOptions;

// The lines with their time stamps taken out, after checking that every
// time stamp has the expected zone.
std::string WithoutTime(const std::string& content, const std::string& zone) {
  const std::regex stamp(R"re((time="|\{"@timestamp":")\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d([^"]*)")re");
  for (auto it = std::sregex_iterator(content.begin(), content.end(), stamp); it != std::sregex_iterator();
       ++it) {
    EXPECT_EQ((*it)[2].str(), zone) << content;
  }
  std::string out = std::regex_replace(content, std::regex(R"(time="[^"]*" )"), "");
  return std::regex_replace(out, std::regex(R"(\{"@timestamp":"[^"]*",)"), "{");
}

struct Run {
  int status;
  std::string out, err;
  fs::path dir;
};

class LoggingBinaryTest : public ::testing::Test {
 protected:
  // Starts the service with the given logging section and time zone and
  // waits for it to end.
  std::unique_ptr<Service> Start(const std::string& logging_yaml, const std::string& tz) {
    const int port = testing::FreePort();
    ServiceOptions options;
    // The spool files go into the working directory, so that the monitoring
    // writer has nothing to complain about.
    options.config_yaml = "host: 127.0.0.1\nport: " + std::to_string(port) +
                          "\nvoice: english\nchainmonitoring:\n  spool_directory: .\n" + logging_yaml;
    options.voices_yaml = testing::VoicesYaml(testing::EngineDir("test"));
    options.env = {{"TZ", tz}, {"TTS_TEST_ENGINE_INIT", "0"}};
    return std::make_unique<Service>(std::move(options));
  }
};

TEST_F(LoggingBinaryTest, RoutingExamples) {
  const std::string kStarting = "level=info msg=\"Starting TTS service (as english)\"\n";
  const std::string kFatal = "level=fatal msg=\"failed to Initialize TTS Engine\"\n";
  const std::string kStartingJson = "{\"level\":\"info\",\"message\":\"Starting TTS service (as english)\"}\n";
  const std::string kFatalJson = "{\"level\":\"fatal\",\"message\":\"failed to Initialize TTS Engine\"}\n";
  struct File {
    std::string path;
    std::string want;  // without time stamps; empty: the file must not exist
  };
  struct Case {
    std::string name;
    std::string logging_yaml;
    std::string tz, zone;
    std::string want_stdout, want_stderr;
    std::vector<File> files;
  } cases[] = {
      {"default_level missing", "logging:\n  stdout_level: info\n", "UTC", "Z",
       kStarting + kFatal,
       "level=warning msg=\"failed to parse default loglevel , using info level\"\n",
       {}},
      {"default error under stdout debug", "logging:\n  default_level: error\n  stdout_level: debug\n",
       "UTC", "Z", kFatal, "", {}},
      {"stdout_level missing", "logging:\n  default_level: debug\n", "UTC", "Z", kFatal, "", {}},
      {"bad level_filter on the second file",
       "logging:\n  default_level: Info\n  stdout_level: INFO\n  log_files:\n"
       "    - filename: logs/a.log\n"
       "    - filename: logs/b.log\n      level_filter: verbose\n",
       "Etc/GMT-2", "+02:00",
       "level=warning msg=\"failed to parse loglevel verbose for logs/b.log\"\n" + kStarting + kFatal, "",
       {{"logs/a.log",
         "{\"level\":\"warning\",\"message\":\"failed to parse loglevel verbose for logs/b.log\"}\n" +
             kStartingJson + kFatalJson},
        {"logs/b.log", kStartingJson + kFatalJson}}},
      {"file level_filter error, stdout warning",
       "logging:\n  default_level: debug\n  stdout_level: warn\n  log_files:\n"
       "    - filename: errors.log\n      level_filter: error\n      size_limit_in_mb: 1\n",
       "UTC-05:30", "+05:30", kFatal, "", {{"errors.log", kFatalJson}}},
      {"default panic: the fatal line is written nowhere",
       "logging:\n  default_level: panic\n  stdout_level: trace\n  log_files:\n"
       "    - filename: logs/a.log\n      level_filter: trace\n",
       "UTC", "Z", "", "", {{"logs/a.log", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Start(c.logging_yaml, c.tz);
    ASSERT_EQ(s->Wait(), 1) << s->Stdout() << s->Stderr();
    EXPECT_EQ(WithoutTime(s->Stdout(), c.zone), c.want_stdout);
    EXPECT_EQ(WithoutTime(s->Stderr(), c.zone), c.want_stderr);
    for (const File& f : c.files) {
      const fs::path path = s->dir() / f.path;
      if (f.want.empty()) {
        EXPECT_FALSE(fs::exists(path)) << f.path;
        continue;
      }
      EXPECT_EQ(WithoutTime(testing::ReadFile(path), c.zone), f.want) << f.path;
    }
  }
}

TEST_F(LoggingBinaryTest, CreatesTheLogDirectoryAndAppendsOnRestart) {
  testing::TempDir dir;
  const fs::path log = dir.path() / "var" / "log" / "tts.log";
  const std::string yaml =
      "logging:\n  default_level: info\n  log_files:\n    - filename: " + log.string() + "\n";
  auto first = Start(yaml, "UTC");
  ASSERT_EQ(first->Wait(), 1);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat((dir.path() / "var").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0744u & ~mask) << std::oct << (st.st_mode & 0777);
  const std::string content = testing::ReadFile(log);
  EXPECT_EQ(WithoutTime(content, "Z"),
            "{\"level\":\"info\",\"message\":\"Starting TTS service (as english)\"}\n"
            "{\"level\":\"fatal\",\"message\":\"failed to Initialize TTS Engine\"}\n");

  auto second = Start(yaml, "UTC");
  ASSERT_EQ(second->Wait(), 1);
  const std::string after = testing::ReadFile(log);
  EXPECT_EQ(after.substr(0, content.size()), content);
  EXPECT_EQ(WithoutTime(after.substr(content.size()), "Z"), WithoutTime(content, "Z"));
}

}  // namespace
}  // namespace tts
