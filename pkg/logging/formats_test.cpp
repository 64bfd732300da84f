// SPDX-License-Identifier: MIT
// The text and JSON line formats, the time stamps and the start-up form.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "pkg/logging/json_formatter.h"
#include "pkg/logging/logging.h"
#include "pkg/logging/text_formatter.h"

namespace tts::logging {
namespace {

using std::chrono::system_clock;

// Pins the local time zone for one test.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // tzset follows either branch because localtime_r is not required to look at TZ again by itself.
  ~ScopedTz() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

// 2022-11-17T13:27:22.987 UTC.
system_clock::time_point SampleTime() {
  // The 987 ms show that stamps are cut, not rounded: the tests expect second 22, not 23.
  return system_clock::from_time_t(1668691642) + std::chrono::milliseconds(987);
}

// Entry takes the address of fields. The default argument is a temporary that lives until the
// caller's full expression ends, so the pointer holds throughout Format.
std::string Text(std::string_view message, const Fields& fields = {}, Level level = Level::kInfo) {
  return *TextFormatter().Format(Entry{SampleTime(), level, message, &fields});
}

// The keys differ from those of the text format on purpose: a field "message" collides here and
// becomes "fields.message", while in the text line "msg" is the one renamed.
std::string Json(std::string_view message, const Fields& fields = {}, Level level = Level::kInfo) {
  JsonFormatter formatter({.time_key = "@timestamp", .message_key = "message"});
  return *formatter.Format(Entry{SampleTime(), level, message, &fields});
}

// Each input goes through both formatters, which shows where they part. An empty message is left
// out of the text line but stays as an empty JSON member. Text puts the fields after the message,
// whereas JSON sorts them among its own keys, so "error" comes before "level". The order is by
// byte: "@timestamp", then "Beta", then "alpha".
TEST(FormatsTest, BothFormatsForTypicalMessages) {
  ScopedTz tz("UTC");
  // Both formats are expected to share this stamp; the "Z" depends on the zone pinned above.
  const std::string t = "2022-11-17T13:27:22Z";
  struct Case {
    std::string name;
    std::string message;
    Fields fields;
    std::string text;
    std::string json;
  } cases[] = {
      {"empty message", "", {},
       "time=\"" + t + "\" level=info\n",
       "{\"@timestamp\":\"" + t + "\",\"level\":\"info\",\"message\":\"\"}\n"},
      {"one safe word", "a-Z.0_9/x@y^z+", {},
       "time=\"" + t + "\" level=info msg=a-Z.0_9/x@y^z+\n",
       "{\"@timestamp\":\"" + t + "\",\"level\":\"info\",\"message\":\"a-Z.0_9/x@y^z+\"}\n"},
      {"blank", "two words", {},
       "time=\"" + t + "\" level=info msg=\"two words\"\n",
       "{\"@timestamp\":\"" + t + "\",\"level\":\"info\",\"message\":\"two words\"}\n"},
      {"newline", "line1\nline2", {},
       "time=\"" + t + "\" level=info msg=\"line1\\nline2\"\n",
       "{\"@timestamp\":\"" + t + "\",\"level\":\"info\",\"message\":\"line1\\nline2\"}\n"},
      {"< and &", "a<b>&c", {},
       "time=\"" + t + "\" level=info msg=\"a<b>&c\"\n",
       "{\"@timestamp\":\"" + t + "\",\"level\":\"info\",\"message\":\"a\\u003cb\\u003e\\u0026c\"}\n"},
      {"invalid UTF-8", "bad\xff\xc3(", {},
       "time=\"" + t + "\" level=info msg=\"bad\\xff\\xc3(\"\n",
       "{\"@timestamp\":\"" + t + "\",\"level\":\"info\",\"message\":\"bad\\ufffd\\ufffd(\"}\n"},
      {"error field", "failed to open spool file", {{"error", "no such file"}},
       "time=\"" + t + "\" level=info msg=\"failed to open spool file\" error=\"no such file\"\n",
       "{\"@timestamp\":\"" + t + "\",\"error\":\"no such file\",\"level\":\"info\",\"message\":"
       "\"failed to open spool file\"}\n"},
      {"empty message with field", "", {{"error", "boom"}},
       "time=\"" + t + "\" level=info error=boom\n",
       "{\"@timestamp\":\"" + t + "\",\"error\":\"boom\",\"level\":\"info\",\"message\":\"\"}\n"},
      {"fields sorted, empty value bare", "m", {{"zeta", "1"}, {"alpha", ""}, {"Beta", "x y"}},
       "time=\"" + t + "\" level=info msg=m Beta=\"x y\" alpha= zeta=1\n",
       "{\"@timestamp\":\"" + t + "\",\"Beta\":\"x y\",\"alpha\":\"\",\"level\":\"info\",\"message\":\"m\","
       "\"zeta\":\"1\"}\n"},
      {"field named like a fixed key", "m", {{"msg", "a"}, {"message", "b"}},
       "time=\"" + t + "\" level=info msg=m fields.msg=a message=b\n",
       "{\"@timestamp\":\"" + t + "\",\"fields.message\":\"b\",\"level\":\"info\",\"message\":\"m\","
       "\"msg\":\"a\"}\n"},
      {"renamed field meets one of that name: the renamed one stays", "m",
       {{"level", "x"}, {"fields.level", "y"}, {"fields.msg", "z"}},
       "time=\"" + t + "\" level=info msg=m fields.level=x fields.msg=z\n",
       "{\"@timestamp\":\"" + t + "\",\"fields.level\":\"x\",\"fields.msg\":\"z\",\"level\":\"info\","
       "\"message\":\"m\"}\n"},
  };
  // EXPECT rather than ASSERT lets the other format and the remaining cases run after a mismatch,
  // and the name tells which input failed.
  for (const Case& c : cases) {
    EXPECT_EQ(Text(c.message, c.fields), c.text) << c.name;
    EXPECT_EQ(Json(c.message, c.fields), c.json) << c.name;
  }
}

// Level names are whole lower-case words in both formats, "warning" included. The coloured
// start-up form uses four capitals instead, such as WARN and ERRO.
TEST(FormatsTest, LevelNames) {
  ScopedTz tz("UTC");
  const std::pair<Level, std::string> cases[] = {
      {Level::kPanic, "panic"}, {Level::kFatal, "fatal"}, {Level::kError, "error"},
      {Level::kWarning, "warning"}, {Level::kInfo, "info"}, {Level::kDebug, "debug"},
      {Level::kTrace, "trace"}};
  for (const auto& [level, name] : cases) {
    EXPECT_EQ(Text("m", {}, level), "time=\"2022-11-17T13:27:22Z\" level=" + name + " msg=m\n");
    EXPECT_EQ(Json("m", {}, level),
              "{\"@timestamp\":\"2022-11-17T13:27:22Z\",\"level\":\"" + name + "\",\"message\":\"m\"}\n");
  }
}

TEST(FormatsTest, TextValueEscapes) {
  struct Case {
    // A std::string built with an explicit length can carry a NUL byte; from a bare literal it
    // would end at the first one.
    std::string value;
    std::string want;
  } cases[] = {
      {"", ""},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},      // printable non-ASCII as is
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},                               // no-break space
      {"soft\xc2\xadhyphen", R"("soft\u00adhyphen")"},                   // U+00AD, a format character
      {"c1\xc2\x85", R"("c1\u0085")"},                                   // a C1 control
      {"ls\xe2\x80\xa8", R"("ls\u2028")"},                               // line separator
      {"tag\xf3\xa0\x80\x81", R"("tag\U000e0001")"},                     // U+E0001, a format character
      {"emoji\xf0\x9f\x98\x80", "\"emoji\xf0\x9f\x98\x80\""},
      {"surrogate\xed\xa0\x80", R"("surrogate\xed\xa0\x80")"},
      {"overlong\xc0\xaf", R"("overlong\xc0\xaf")"},
      {"cut\xe2\x82", R"("cut\xe2\x82")"},
      {"repl\xef\xbf\xbd", "\"repl\xef\xbf\xbd\""},  // a real U+FFFD is printable
  };
  for (const Case& c : cases) {
    // A fresh string for each case, because the function appends to what is already there.
    std::string out;
    AppendTextValue(out, c.value);
    EXPECT_EQ(out, c.want) << c.value;
  }
}

TEST(FormatsTest, JsonStringEscapes) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x08\x0c\x1f\x7f", 5), "\"\\u0000\\u0008\\u000c\\u001f\x7f\""},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xc2\xa0\xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xc2\xa0\xf0\x9f\x98\x80\""},
      {"x\xff\xed\xa0\x80y", R"("x\ufffd\ufffd\ufffd\ufffdy")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.value);
    EXPECT_EQ(out, c.want) << c.value;
  }
}

// In POSIX notation the offset is what must be added to local time to reach UTC. "UTC-02:00"
// therefore lies two hours east, and 13:27 becomes 15:27+02:00; "<-0530>5:30" lies west, and 13:27
// becomes 07:57-05:30. Offset zero is written "Z", not "+00:00".
TEST(FormatsTest, TimeStampsInLocalZone) {
  struct Case {
    const char* tz;
    std::string want;
  } cases[] = {
      {"UTC", "2022-11-17T13:27:22Z"},
      {"UTC-02:00", "2022-11-17T15:27:22+02:00"},  // POSIX signs are inverted
      {"<-0530>5:30", "2022-11-17T07:57:22-05:30"},
      {"Etc/GMT+1", "2022-11-17T12:27:22-01:00"},
  };
  for (const Case& c : cases) {
    // Created inside the loop so that each zone is undone before the next one is set.
    ScopedTz tz(c.tz);
    EXPECT_EQ(Text(""), "time=\"" + c.want + "\" level=info\n") << c.tz;
    EXPECT_EQ(Json(""), "{\"@timestamp\":\"" + c.want + "\",\"level\":\"info\",\"message\":\"\"}\n") << c.tz;
  }
}

// Without options the time key is "time", which sorts last; the "@timestamp" of the other tests
// sorts first.
TEST(FormatsTest, JsonDefaultMemberNames) {
  ScopedTz tz("UTC");
  const Fields none;
  EXPECT_EQ(*JsonFormatter().Format(Entry{SampleTime(), Level::kError, "m", &none}),
            "{\"level\":\"error\",\"msg\":\"m\",\"time\":\"2022-11-17T13:27:22Z\"}\n");
}

// A pseudo-terminal pair, closed on destruction.
class Pty {
 public:
  // The slave can be opened only after grantpt and unlockpt. If a step fails slave_ stays -1,
  // which the tests assert against before using it. O_NOCTTY keeps the pair from becoming the
  // process's controlling terminal.
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
      slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
  }
  // The ends are tested separately, since the master may be open when the slave is not.
  ~Pty() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  // The descriptor still belongs to the Pty; a test that wants to close it must take a duplicate.
  int slave() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// One trailing line feed is dropped, then the message is padded to 44 characters: "hello" gets 39
// blanks, and "caf\xc3\xa9" gets 40 because its five bytes are four characters. "two\nlines\n"
// counts 10 with its line feeds and gets 34. A longer message is neither cut nor padded. A field
// name takes the colour of the level, its value none.
TEST(StartupFormTest, ColouredOnATerminal) {
  Pty pty;
  ASSERT_GE(pty.slave(), 0);
  TextFormatter formatter({.startup_form = true, .terminal_fd = pty.slave()});
  const Fields none;
  const Fields error = {{"error", "disk full"}};
  const auto now = system_clock::now();
  struct Case {
    Level level;
    std::string message;
    const Fields* fields;
    std::string want;  // with @ in place of the elapsed seconds
  } cases[] = {
      {Level::kInfo, "hello\n", &none,
       "\x1b[36mINFO\x1b[0m[@] hello" + std::string(39, ' ') + " \n"},
      {Level::kWarning, "failed to parse default loglevel , using info level", &none,
       "\x1b[33mWARN\x1b[0m[@] failed to parse default loglevel , using info level \n"},
      {Level::kError, "caf\xc3\xa9", &error,
       "\x1b[31mERRO\x1b[0m[@] caf\xc3\xa9" + std::string(40, ' ') +
           "  \x1b[31merror\x1b[0m=\"disk full\"\n"},
      {Level::kDebug, "two\nlines\n\n", &none,
       "\x1b[37mDEBU\x1b[0m[@] two\nlines\n" + std::string(34, ' ') + " \n"},
  };
  for (const Case& c : cases) {
    std::string line = *formatter.Format(Entry{now, c.level, c.message, c.fields});
    // ASSERT, because npos + 4 would wrap round to 3 and the lines below would cut in the wrong
    // place.
    ASSERT_NE(line.find("\x1b[0m["), std::string::npos) << line;
    // The reset sequence is four bytes long, so open is the index of the "[" itself.
    const size_t open = line.find("\x1b[0m[") + 4;
    const size_t close = line.find(']', open);
    // Whole seconds since the process started, at least four digits.
    EXPECT_TRUE(std::regex_match(line.substr(open + 1, close - open - 1), std::regex("[0-9]{4,}")))
        << line;
    // The seconds vary from run to run; with "@" in their place the rest of the line can be
    // compared exactly.
    line.replace(open + 1, close - open - 1, "@");
    EXPECT_EQ(line, c.want) << c.message;
  }
}

// A pipe is a valid descriptor but no terminal, so the formatter falls back to the ordinary line
// although the start-up form was asked for.
TEST(StartupFormTest, PlainTextWhenNotATerminal) {
  ScopedTz tz("UTC");
  int fds[2];
  // If pipe2 fails, fds holds no usable values, so the test must stop here.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  TextFormatter formatter({.startup_form = true, .terminal_fd = fds[1]});
  const Fields none;
  EXPECT_EQ(*formatter.Format(Entry{SampleTime(), Level::kWarning, "a b", &none}),
            "time=\"2022-11-17T13:27:22Z\" level=warning msg=\"a b\"\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(StartupFormTest, TerminalDecisionIsMadeOnce) {
  Pty pty;
  ASSERT_GE(pty.slave(), 0);
  // A duplicate refers to the same terminal but can be closed on its own, leaving the Pty's
  // descriptor for its destructor.
  const int fd = ::dup(pty.slave());
  TextFormatter formatter({.startup_form = true, .terminal_fd = fd});
  const Fields none;
  // rfind from position 0 can match only at the start, so a result of 0 means the line begins with
  // the colour code.
  EXPECT_EQ(formatter.Format(Entry{SampleTime(), Level::kInfo, "m", &none})->rfind("\x1b[36m", 0), 0u);
  ::close(fd);  // no longer a terminal; the first decision stands
  // A formatter that asked again would find a closed descriptor and write a line beginning with
  // "time=".
  EXPECT_EQ(formatter.Format(Entry{SampleTime(), Level::kInfo, "m", &none})->rfind("\x1b[36m", 0), 0u);
}


// The limit counts characters, and 0 means no limit. A text of exactly max characters stays whole.
// Beyond that the first max are kept and the full length is added, so the result can be longer
// than the input: "hello world" with 5 grows from 11 characters to 24.
TEST(ShortenedTest, KeepsWholeCharactersAndTellsTheLength) {
  const struct {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"hello", 0, "hello"},
      {"hello", 5, "hello"},
      {"hello world", 5, "hello... (11 characters)"},
      {"\u00e9t\u00e9 d'\u00e9t\u00e9", 3, "\u00e9t\u00e9... (9 characters)"},  // bytes are not characters
      {"\u00e9t\u00e9", 3, "\u00e9t\u00e9"},
      {"ab\xff\xfe", 3, "ab\xff... (4 characters)"},  // an invalid byte is one
  };
  for (const auto& c : cases) EXPECT_EQ(Shortened(c.text, c.max), c.want) << c.text << " " << c.max;
}

}  // namespace
}  // namespace tts::logging
