// SPDX-License-Identifier: MIT
// The routing that InitLogger sets up, run on a fresh logger: the default
// level as a gate, the standard-output level, one JSON file per entry, the
// configuration warnings, a failing standard output and fatal messages.
#include "pkg/logging/routing.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/service.h"

namespace tts::logging {
namespace {

namespace fs = std::filesystem;

class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // O_APPEND matters for the tests that truncate this file: the next write lands at the new end,
    // offset 0, instead of at the old offset behind a gap of zero bytes.
    stdout_fd_ = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(stdout_fd_, 0);
  }
  void TearDown() override { ::close(stdout_fd_); }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

  // Returns an empty string for a file that cannot be opened, so the absence of a log is checked
  // separately with fs::exists.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The lines of a text or JSON log with their time stamps taken out.
  static std::string WithoutTime(std::string content) {
    content = std::regex_replace(content, std::regex(R"(time="[^"]*" )"), "");
    // Relies on @timestamp being the first key: the opening brace is matched with it and put back,
    // leaving {"level":... to compare.
    return std::regex_replace(content, std::regex(R"(\{"@timestamp":"[^"]*",)"), "{");
  }
  std::string Stdout() const { return WithoutTime(Read(PathOf("stdout"))); }
  std::string Log(const std::string& name) const { return WithoutTime(Read(PathOf(name))); }

  // One message per level that does not end the process.
  static void LogEveryLevel(Logger& logger) {
    for (Level level : {Level::kError, Level::kWarning, Level::kInfo, Level::kDebug, Level::kTrace}) {
      logger.Log(level, std::string(LevelName(level)) + " line");
    }
  }

  // Declared before dir_, which is initialised from it; SetUp runs later and can use both.
  tts::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  int stdout_fd_ = -1;
};

Config Cfg(std::string default_level, std::string stdout_level, std::vector<LogFile> files = {}) {
  Config config;
  config.DefaultLevel = std::move(default_level);
  config.StdoutLevel = std::move(stdout_level);
  config.LogFiles = std::move(files);
  return config;
}
// Arguments left out stay nullopt in the entry, so addLogFile falls back to the default level and
// to 5 megabytes.
LogFile Entry(std::string name, std::optional<std::string> filter = std::nullopt,
             std::optional<int64_t> size_limit = std::nullopt) {
  LogFile file;
  file.Filename = std::move(name);
  file.LevelFilter = std::move(filter);
  file.SizeLimit = size_limit;
  return file;
}

// The message is in quotes because it contains a space; the text formatter leaves a single word
// bare, as in msg=shown further down.
std::string TextLines(std::initializer_list<const char*> levels) {
  std::string out;
  for (const char* l : levels) out += std::string("level=") + l + " msg=\"" + l + " line\"\n";
  return out;
}
std::string JsonLines(std::initializer_list<const char*> levels) {
  std::string out;
  for (const char* l : levels) {
    out += std::string("{\"level\":\"") + l + "\",\"message\":\"" + l + " line\"}\n";
  }
  return out;
}

// Level names are matched without regard to case, and "warn" stands for warning. Blanks are not
// trimmed, so " info" is refused like an unknown word and falls back to info.
TEST_F(RoutingTest, DefaultLevelParsing) {
  struct Case {
    std::string text;
    Level want;
    bool warns;
  } cases[] = {
      {"debug", Level::kDebug, false},  {"DEBUG", Level::kDebug, false},
      {"Debug", Level::kDebug, false},  {"warn", Level::kWarning, false},
      {"WARNING", Level::kWarning, false}, {"panic", Level::kPanic, false},
      {"trace", Level::kTrace, false},  {"", Level::kInfo, true},
      {" info", Level::kInfo, true},    {"verbose", Level::kInfo, true},
  };
  for (const Case& c : cases) {
    Logger logger;
    ::testing::internal::CaptureStderr();
    // Standard output is opened up to trace so that a warning sent there by mistake would show in
    // the final check.
    InitLogger(logger, Cfg(c.text, "trace"), stdout_fd_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(logger.GetLevel(), c.want) << c.text;
    if (c.warns) {
      EXPECT_EQ(WithoutTime(err), "level=warning msg=\"failed to parse default loglevel " + c.text +
                                      ", using info level\"\n")
          << c.text;
    } else {
      EXPECT_EQ(err, "") << c.text;
    }
  }
  EXPECT_EQ(Stdout(), "");  // the warning goes to standard error only
}

// A line has to pass two filters: the logger's default level first, then the level list of each
// hook. With default info and a file filter of TRACE, debug and trace lines stop at the first
// filter and the file ends at info.
TEST_F(RoutingTest, LinesGoWhereTheLevelsAdmitThem) {
  struct Case {
    std::string name;
    Config config;
    std::string want_stdout;
    std::string want_a;  // a.log
    std::string want_b;  // b.log
  };
  const std::string a = PathOf("a.log"), b = PathOf("b.log");
  // In the last two cases the warning about b.log is logged before that file has a hook, so b.log
  // never contains it. With default level warning it appears on standard output and in a.log;
  // where both admit errors only, it appears nowhere.
  const Case cases[] = {
      {"stdout_level missing", Cfg("trace", ""), TextLines({"error"}), "", ""},
      {"stdout_level unparsable", Cfg("trace", "loud"),
       TextLines({"error"}), "", ""},
      {"default error under stdout debug", Cfg("error", "debug"),
       TextLines({"error"}), "", ""},
      {"file without level_filter takes the default level",
       Cfg("debug", "info", {Entry(a)}),
       TextLines({"error", "warning", "info"}), JsonLines({"error", "warning", "info", "debug"}), ""},
      {"file level_filter error",
       Cfg("info", "warn", {Entry(a, "error")}),
       TextLines({"error", "warning"}), JsonLines({"error"}), ""},
      {"file level_filter above the default level",
       Cfg("info", "panic", {Entry(a, "TRACE")}),
       "", JsonLines({"error", "warning", "info"}), ""},
      {"everything at trace",
       Cfg("trace", "trace", {Entry(a)}),
       TextLines({"error", "warning", "info", "debug", "trace"}),
       JsonLines({"error", "warning", "info", "debug", "trace"}), ""},
      {"bad level_filter on the second file",
       Cfg("warning", "warning", {Entry(a), Entry(b, "verbose")}),
       "level=warning msg=\"failed to parse loglevel verbose for " + PathOf("b.log") + "\"\n" +
           TextLines({"error", "warning"}),
       "{\"level\":\"warning\",\"message\":\"failed to parse loglevel verbose for " + PathOf("b.log") +
           "\"}\n" + JsonLines({"error", "warning"}),
       JsonLines({"error", "warning"})},
      {"bad level_filter warning filtered by the first file",
       Cfg("info", "error", {Entry(a, "error"), Entry(b, "")}),
       TextLines({"error"}), JsonLines({"error"}), JsonLines({"error", "warning", "info"})},
  };
  for (const Case& c : cases) {
    // Standard output and both logs are reset for each case, since the writers append to files
    // they find.
    ASSERT_EQ(::ftruncate(stdout_fd_, 0), 0);
    fs::remove(PathOf("a.log"));
    fs::remove(PathOf("b.log"));
    Logger logger;
    InitLogger(logger, c.config, stdout_fd_);
    LogEveryLevel(logger);
    EXPECT_EQ(Stdout(), c.want_stdout) << c.name;
    EXPECT_EQ(Log("a.log"), c.want_a) << c.name;
    EXPECT_EQ(Log("b.log"), c.want_b) << c.name;
    if (c.want_b.empty()) {
      // An empty expectation also means no file at all: a writer creates its file with the first
      // line, not when the hook is added.
      EXPECT_FALSE(fs::exists(PathOf("b.log"))) << c.name;
    }
  }
}

// The text line puts extra fields after the message, while the JSON line has its keys in
// alphabetical order, so error comes before level.
TEST_F(RoutingTest, FieldsReachBothFormats) {
  Logger logger;
  InitLogger(logger, Cfg("info", "info", {Entry(PathOf("a.log"))}),
             stdout_fd_);
  logger.Log(Level::kError, "failed to write spool file", {{"error", "disk full"}});
  EXPECT_EQ(Stdout(), "level=error msg=\"failed to write spool file\" error=\"disk full\"\n");
  EXPECT_EQ(Log("a.log"),
            "{\"error\":\"disk full\",\"level\":\"error\",\"message\":\"failed to write spool file\"}\n");
}

TEST_F(RoutingTest, FailedStdoutWriteIsReportedAndSkipsTheFiles) {
  // On Linux each write to /dev/full fails with "no space left on device", which gives a
  // dependable write error.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Logger logger;
  InitLogger(logger, Cfg("info", "info", {Entry(PathOf("a.log"))}),
             full);
  ::testing::internal::CaptureStderr();
  logger.Log(Level::kInfo, "one");
  logger.Log(Level::kError, "two");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::close(full);
  EXPECT_EQ(err,
            "Failed to fire hook: write /dev/stdout: no space left on device\n"
            "Failed to fire hook: write /dev/stdout: no space left on device\n");
  // The standard-output hook was added first and its error ends the round of hooks, so the file
  // hook never ran and its file was never opened.
  EXPECT_FALSE(fs::exists(PathOf("a.log")));
}

// EXPECT_EXIT runs its block in a child process, so the results are read from the files the child
// wrote. The pattern ^$ also demands that nothing reaches standard error.
TEST_F(RoutingTest, FatalEndsTheProcessEvenWhenFilteredOut) {
  const Config shown = Cfg("info", "info", {Entry(PathOf("a.log"))});
  EXPECT_EXIT(
      {
        Logger logger;
        InitLogger(logger, shown, stdout_fd_);
        logger.Logf(Level::kFatal, "cannot {}", "start");
        logger.Log(Level::kError, "not reached");
      },
      ::testing::ExitedWithCode(1), "^$");
  EXPECT_EQ(Stdout(), "level=fatal msg=\"cannot start\"\n");
  EXPECT_EQ(Log("a.log"), "{\"level\":\"fatal\",\"message\":\"cannot start\"}\n");

  // Clears the fatal line and the log of the first part, so that the checks below see what the
  // second child writes.
  ASSERT_EQ(::ftruncate(stdout_fd_, 0), 0);
  fs::remove(PathOf("a.log"));
  // Default level panic filters the fatal line out before any hook sees it, yet the process must
  // still exit with code 1. The message after it is a panic because that level would be admitted
  // if execution went on.
  const Config hidden = Cfg("panic", "trace", {Entry(PathOf("a.log"))});
  EXPECT_EXIT(
      {
        Logger logger;
        InitLogger(logger, hidden, stdout_fd_);
        logger.Log(Level::kFatal, "written nowhere");
        logger.Log(Level::kPanic, "not reached");
      },
      ::testing::ExitedWithCode(1), "^$");
  EXPECT_EQ(Stdout(), "");
  EXPECT_FALSE(fs::exists(PathOf("a.log")));
}

// Uses the logger without InitLogger: it starts at info level with text lines to standard error,
// the state in which a warning about the default level is printed.
TEST_F(RoutingTest, StartupStateWritesInfoAndAboveToStandardError) {
  Logger logger;
  ::testing::internal::CaptureStderr();
  logger.Log(Level::kDebug, "hidden");
  logger.Log(Level::kInfo, "shown");
  EXPECT_EQ(WithoutTime(::testing::internal::GetCapturedStderr()), "level=info msg=shown\n");
}

TEST_F(RoutingTest, ConcurrentLinesNeverInterleave) {
  Logger logger;
  // The messages alone come to 4 * 200 * 6000 = 4.8 million bytes. A limit of 10 megabytes leaves
  // room for them and the JSON around them, so no rotation occurs and a.log holds each line.
  InitLogger(logger,
             Cfg("info", "info", {Entry(PathOf("a.log"), std::nullopt, 10)}),
             stdout_fd_);
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      // Longer than a pipe's atomic write size.
      const std::string message(6000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logger.Log(Level::kInfo, message);
    });
  }
  for (auto& t : threads) t.join();
  // Each alternative allows one letter only, so a line mixing the output of two threads cannot
  // match.
  const std::regex text_line(R"(level=info msg=(a+|b+|c+|d+))");
  const std::regex json_line(R"re(\{"level":"info","message":"(a+|b+|c+|d+)"\})re");
  struct Case {
    std::string content;
    const std::regex* line;
  } cases[] = {{Stdout(), &text_line}, {Log("a.log"), &json_line}};
  for (const Case& c : cases) {
    std::istringstream in(c.content);
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, *c.line)) << line.substr(0, 80);
      // The pattern accepts a run of any length; this catches a message that was cut short or
      // joined with another from the same thread.
      ASSERT_EQ(m[1].length(), 6000);
    }
    // Four threads with 200 messages each must give 800 lines in both outputs, so a lost line
    // fails here even when the rest are intact.
    EXPECT_EQ(count, kThreads * kLines);
  }
}

}  // namespace
}  // namespace tts::logging
