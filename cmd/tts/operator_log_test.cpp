// SPDX-License-Identifier: MIT
// What the operator is told at start and while serving, on the real binary:
// keys no setting takes, the journal's priorities, how much of a message a
// line shows, and a speech engine that leaves sound devices alone.
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Service;
using testing::ServiceOptions;

// Starts the service with small configurations and matches what it writes against the lines an
// operator should see. The tests build a ServiceOptions for a free port, start the process and,
// where a line depends on a request, send that over HTTP before they read the log. Lines cuts
// captured output for the check that looks at single lines; the other tests search the whole text
// and put a newline in the pattern where the start or end of a line matters. Output comes from
// another process, so lines that follow a request are awaited with WaitForStdout.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(OperatorLogTest, UnknownKeysAreWarnedWithFileLineAndClosestKey) {
  const int port = testing::FreePort();
  ServiceOptions options;
  options.config_yaml = fmt::format(
      "host: 127.0.0.1\n"
      "port: {}\n"
      "prot: 8080\n"
      "voice: english\n"
      "logging:\n"
      "  default_levle: debug\n"
      "  stdout_level: info\n"
      "colour: blue\n"
      "cache:\n"
      "  size_limit_in_gb: 1\n"
      "  directory: cache\n",
      port);
  options.voices_yaml = "voices:\n  - type: english\n    dictonary: en\n    engine: " +
                        testing::EngineDir("test").string() + "\n";
  Service service(std::move(options));
  ASSERT_TRUE(testing::WaitForPort(port)) << service.Stdout() << service.Stderr();
  // The keys that are known still work: the port is the configured one.
  ASSERT_TRUE(service.WaitForStdout(fmt::format("Listening on 127.0.0.1:{}", port))) << service.Stdout();
  const std::string out = service.Stdout();
  for (const std::string warning : {
           "config/voices.yaml line 3: unknown key 'dictonary' ignored (did you mean 'dictionary'?)",
           "config/config.yaml line 3: unknown key 'prot' ignored (did you mean 'port'?)",
           "config/config.yaml line 6: unknown key 'default_levle' ignored (did you mean 'default_level'?)",
           "config/config.yaml line 8: unknown key 'colour' ignored",
           "config/config.yaml line 10: unknown key 'size_limit_in_gb' ignored (did you mean 'size_limit_in_mb'?)",
       }) {
    // The closing quote and newline belong to the match, so a warning with anything after the
    // expected text, such as a suggestion for 'colour', does not count.
    EXPECT_THAT(out, HasSubstr("level=warning msg=\"" + warning + "\"\n"));
  }
  // The loop is content with one good line for 'colour'; this rules out a further one that
  // suggests a key.
  EXPECT_THAT(out, Not(HasSubstr("'colour' ignored (did you mean")));
}

TEST(OperatorLogTest, JournalPrioritiesOnlyWhenStandardOutputIsTheJournal) {
  // systemd sets JOURNAL_STREAM to the device and inode of the stream it connected to the journal.
  // The third case names a stream that is not the service's standard output, so the variable's
  // mere presence must not bring out the prefixes.
  const struct {
    const char* name;
    bool journal;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"journal", true, {}},
      {"no journal", false, {}},
      {"another stream", false, {{"JOURNAL_STREAM", "1:1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = testing::FreePort();
    ServiceOptions options;
    // The unknown key gives a warning line already at start, besides the one from the refused
    // request.
    options.config_yaml = testing::ConfigYaml(port, "colour: blue\n");
    options.voices_yaml = testing::VoicesYaml(testing::EngineDir("test"));
    options.journal_stream = c.journal;
    options.unset_env = {"JOURNAL_STREAM"};  // also when the tests run under systemd
    options.env = c.env;
    Service service(std::move(options));
    ASSERT_TRUE(testing::WaitForPort(port)) << service.Stdout() << service.Stderr();
    // A refusal (a warning) and spoken audio (debug lines).
    for (const char* body : {R"({"CreateAudio":{"type":"download"}})",
                             R"({"CreateAudio":{"type":"download","message":"hi"}})"}) {
      // Without a message the first body gets a 400, so only the arrival of an answer is checked,
      // not its status.
      const auto res = testing::Http(port, "POST", "/v1/getaudio", body);
      ASSERT_TRUE(res);
    }
    // Both markers are awaited before the output is read once for the loop below, which could
    // otherwise miss the lines of the requests.
    ASSERT_TRUE(service.WaitForStdout("request refused"));
    ASSERT_TRUE(service.WaitForStdout("Type is download"));
    // The digits are syslog severities, which systemd reads from a "<N>" at the start of a line. A
    // level that is not in this map, such as fatal, fails the test.
    const std::map<std::string, std::string> priority = {
        {"error", "<3>"}, {"warning", "<4>"}, {"info", "<6>"}, {"debug", "<7>"}};
    // Group 1 is the optional prefix, group 2 the level. When there is no prefix, str() of group 1
    // is empty, which is what the cases without a journal expect.
    const std::regex level(R"(^(<[0-9]>)?time="[^"]*" level=([a-z]+) )");
    std::set<std::string> seen;
    for (const std::string& line : Lines(service.Stdout())) {
      std::smatch m;
      // Text on standard output that does not have the logger's form fails here too.
      ASSERT_TRUE(std::regex_search(line, m, level)) << line;
      ASSERT_TRUE(priority.contains(m[2].str())) << line;
      EXPECT_EQ(m[1].str(), c.journal ? priority.at(m[2].str()) : "") << line;
      seen.insert(m[2].str());
    }
    // The loop would also pass on a log with a single level. "error" is left out because nothing
    // in this test provokes it.
    for (const char* wanted : {"debug", "info", "warning"}) EXPECT_TRUE(seen.contains(wanted)) << wanted;
  }
}

TEST(OperatorLogTest, StartupLinesOnStandardErrorCarryTheirPriorityToo) {
  // Before the log routing exists the logger writes to standard error,
  // which systemd also gives to the journal.
  const int port = testing::FreePort();
  ServiceOptions options;
  // "loud" is no level name: it must give a warning and not stop the start, which the wait for the
  // port shows.
  options.config_yaml = "host: 127.0.0.1\nport: " + std::to_string(port) + "\nvoice: english\nlogging:\n"
                        "  default_level: loud\n  stdout_level: info\n";
  options.voices_yaml = testing::VoicesYaml(testing::EngineDir("test"));
  options.journal_stream = true;
  Service service(std::move(options));
  ASSERT_TRUE(testing::WaitForPort(port)) << service.Stdout();
  // The prefix is tied to the start of a line, where the journal looks for it; the warning may
  // also be the very first line.
  EXPECT_TRUE(std::regex_search(service.Stdout(),
                                std::regex("(^|\n)<4>time=\"[^\"]*\" level=warning msg=\"failed to parse default loglevel loud")))
      << service.Stdout();
  EXPECT_THAT(service.Stdout(), HasSubstr("\n<6>time="));
}

TEST(OperatorLogTest, AFatalLineIsCriticalForTheJournal) {
  const int port = testing::FreePort();
  // The first service lives to the end of the test and keeps the port bound. It has to be
  // listening before the second one starts, or either of them could get the port.
  Service holder(ServiceOptions{.config_yaml = testing::ConfigYaml(port),
                                .voices_yaml = testing::VoicesYaml(testing::EngineDir("test"))});
  ASSERT_TRUE(testing::WaitForPort(port)) << holder.Stdout() << holder.Stderr();

  // The port is taken.
  Service taken(ServiceOptions{.config_yaml = testing::ConfigYaml(port),
                               .voices_yaml = testing::VoicesYaml(testing::EngineDir("test")),
                               .journal_stream = true});
  // The process has ended once Wait returns, so its output is searched once, without waiting for
  // more.
  ASSERT_EQ(taken.Wait(), 1);
  EXPECT_TRUE(std::regex_search(taken.Stdout(), std::regex("\n<2>time=\"[^\"]*\" level=fatal msg=\"listen tcp")))
      << taken.Stdout();
}

TEST(OperatorLogTest, LoggedMessagesAreCutAtTheSetting) {
  const int port = testing::FreePort();
  ServiceOptions options;
  options.config_yaml = testing::ConfigYaml(port, "max_logged_message_length: 12\n");
  options.voices_yaml = testing::VoicesYaml(testing::EngineDir("test"));
  Service service(std::move(options));
  ASSERT_TRUE(testing::WaitForPort(port)) << service.Stdout() << service.Stderr();
  // Two-byte characters at the front tell a cut by characters from one by bytes: twelve characters
  // are "été long wor", twelve bytes would be "été long w".
  std::string message = "\u00e9t\u00e9 ";
  while (message.size() < 5000) message += "long words ";
  const std::string body = R"({"CreateAudio":{"type":"download","message":")" + message + R"("}})";
  const auto res = testing::Http(port, "POST", "/v1/getaudio", body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The start takes 6 bytes and 454 repeats of 11 bytes bring the message to 5000, so the line
  // must say 4998 characters.
  const size_t characters = message.size() - 2;  // two characters of two bytes
  EXPECT_TRUE(service.WaitForStdout(fmt::format(
      "msg=\"Received call of type download (\u00e9t\u00e9 long wor... ({} characters))\"\n", characters)))
      << service.Stdout();
}

TEST(OperatorLogTest, TheSpeechEngineOpensNoSoundDevice) {
  const testing::TempDir home;
  const int port = testing::FreePort();
  ServiceOptions options;
  options.config_yaml = testing::ConfigYaml(port);
  options.voices_yaml = testing::VoicesYaml(testing::EngineDir("speech"));
  options.env = {{"HOME", home.path().string()}};
  // PulseAudio's client library keeps files under XDG_CONFIG_HOME or HOME and finds its server
  // through PULSE_SERVER or XDG_RUNTIME_DIR. With these variables gone, its traces would show in
  // the empty home directory.
  options.unset_env = {"PULSE_SERVER", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"};
  Service service(std::move(options));
  ASSERT_TRUE(testing::WaitForPort(port)) << service.Stdout() << service.Stderr();
  const auto res =
      testing::Http(port, "POST", "/v1/getaudio", R"({"CreateAudio":{"type":"download","message":"hello"}})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // An empty home directory proves something only if the engine has spoken, so the body must be
  // well beyond a bare header.
  EXPECT_GT(res->body.size(), 1000u);
  // The streamed part runs only when the check fails; the directory then has an entry and the
  // iterator may be dereferenced.
  EXPECT_TRUE(fs::is_empty(home.path())) << fs::directory_iterator(home.path())->path();
  for (const std::string& output : {service.Stdout(), service.Stderr()}) {
    EXPECT_THAT(output, Not(HasSubstr("pulse")));
  }
}

}  // namespace
}  // namespace tts
