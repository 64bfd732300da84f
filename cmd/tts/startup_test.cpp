// SPDX-License-Identifier: MIT
#include "cmd/tts/startup.h"

#include <regex>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tts/http/listen.h"
#include "testing/service.h"

namespace tts {
namespace {

using testing::Service;
using testing::ServiceOptions;
using namespace std::chrono_literals;

// Starts the service as its own process, mostly on the test engine, and judges it from outside by
// exit status, output streams and HTTP answers. A test fills a ServiceOptions, launches a Service
// from it and then waits, either for the exit or for a log line or the port, before it checks
// anything that depends on that state. The ReadVersionTest case is the exception: it calls
// readVersion directly in the test process. The output is added to many assertions, because it
// holds the reason when a start goes wrong.
TEST(StartupTest, HelpPrintsUsageWithoutReadingFiles) {
  // No configuration files exist: help must not read any.
  Service s(ServiceOptions{.args = {"-h"}, .program = "tts-prog"});
  ASSERT_EQ(s.Wait(), 0);
  // runService prints the parser's message to stderr whatever the exit status, so help appears
  // there too and stdout stays empty.
  EXPECT_EQ(s.Stderr(), "Usage of tts-prog:\n  -v string\n    \tOverride voice in config\n");
  EXPECT_EQ(s.Stdout(), "");
}

// Parsing comes before the configuration is read, so these starts need no files and still end with
// the parser's status 2.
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
  // Both entries use the same engine directory, so only the type and the dictionary tell which
  // voice was started.
  ServiceOptions options = EngineOptions(port, "voices:\n"
                                               "  - {type: english, dictionary: en, engine: " + engine + "}\n"
                                               "  - {type: german, dictionary: de, engine: " + engine + "}\n");
  // 14 is the length of "voice: english". With german configured, klingon asked for and english
  // first in the list, the three possible outcomes differ, and a fallback to the configured voice
  // would show.
  options.config_yaml->replace(options.config_yaml->find("voice: english"), 14, "voice: german");
  options.args = {"-v", "klingon"};
  Service s(std::move(options));
  // The port opens only after startVoices has returned, so the lines about choosing and starting
  // the voice come before it.
  ASSERT_TRUE(testing::WaitForPort(port)) << s.Stdout() << s.Stderr();
  EXPECT_THAT(s.Stdout(), ::testing::HasSubstr(
                              "level=warning msg=\"No voice 'klingon' in the voice list: using the first one, 'english'\"\n"));
  EXPECT_THAT(s.Stdout(), ::testing::HasSubstr("msg=\"Starting TTS service (as english)\"\n"));
  // Shows that the engine was given the first entry's dictionary, not just that the log names its
  // type.
  EXPECT_THAT(s.Stdout(), ::testing::HasSubstr("msg=\"Opening dictionary en\"\n"));
}

TEST(StartupTest, WithoutTmpdirScratchFilesGoToTheSystemTemporaryDirectory) {
  testing::TempDir tmp;
  // An empty variable is still a set one, which env can express; removing it takes unset_env. Both
  // must lead to /tmp.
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
    // The match results hold iterators into the searched string, so the output is kept in a named
    // variable that lasts until m is read.
    const std::string out = s.Stdout();
    // The greedy group runs to the last slash before the numbered file name, so it captures the
    // whole directory, and "." cannot cross into another log line.
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(msg="Recode path set to (.*)/[0-9]+\.wav")"))) << out;
    EXPECT_EQ(m[1].str(), c.dir);
  }
}

// Line feeds inside the text go as well as the last one: "1.4\n2\n" becomes "1.42". A carriage
// return stays.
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
  // Reading a directory fails, but readVersion exempts it from the fatal branch and returns no
  // version.
  EXPECT_EQ(readVersion(dir.path().string()), "");  // a directory
}

// The start-up line and serving, on the binary.

ServiceOptions BinaryOptions(const std::string& config_yaml) {
  ServiceOptions options;
  options.config_yaml = config_yaml;
  options.voices_yaml = testing::VoicesYaml(testing::EngineDir("test"));
  return options;
}

// The host is quoted so that YAML takes a value with colons, such as ::1, as a string.
std::string HostConfig(std::string_view host, int port) {
  return fmt::format("host: \"{}\"\nport: {}\nvoice: english\nlogging:\n  default_level: debug\n  stdout_level: debug\n",
                     host, port);
}

TEST(HttpBinaryTest, StartupLineThenServing) {
  const int port = testing::FreePort();
  Service service(BinaryOptions(testing::ConfigYaml(port)));
  ASSERT_TRUE(service.WaitForStdout(fmt::format("TTS test-1.0 HTTP Server is started on 127.0.0.1:{}", port)))
      << service.Stdout() << service.Stderr();
  // The start-up line is logged before the socket listens, so seeing it does not yet mean that a
  // connection succeeds.
  ASSERT_TRUE(testing::WaitForPort(port));
  // Logged just after the socket listens: it may follow the first connection.
  EXPECT_TRUE(service.WaitForStdout(fmt::format("level=info msg=\"Listening on 127.0.0.1:{}\"", port)))
      << service.Stdout();
  EXPECT_EQ(service.Stdout().find("No port set"), std::string::npos);
  auto live = testing::Http(port, "GET", "/");
  ASSERT_TRUE(live);
  // regex_match must cover the whole response, so an extra or reordered header fails too. The
  // length 29 is the body: 4 for the opening tag, 20 for the text, 5 for the closing tag.
  EXPECT_TRUE(std::regex_match(live->raw,
                               std::regex("HTTP/1\\.1 200 OK\r\n"
                                          "Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT\r\n"
                                          "Connection: close\r\nContent-Length: 29\r\n"
                                          "Content-Type: text/html\r\n\r\n<h1>TTS Service is Alive</h1>")))
      << live->raw;
  // Without the CreateAudio object around them the fields are not picked up, so the call is logged
  // with an empty type and answered with 400. The service must survive it.
  auto audio = testing::Http(port, "POST", "/v1/getaudio", R"({"type":"file","message":"flat"})");
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->status, 400);
  EXPECT_TRUE(service.WaitForStdout("Received call of type  ()"));
  EXPECT_TRUE(service.Running());
}

// Tests listen on loopback only, so the empty host (every interface) is not
// started here; port 0 is.
TEST(HttpBinaryTest, PortZeroLetsTheSystemChoose) {
  Service service(BinaryOptions(HostConfig("127.0.0.1", 0)));
  ASSERT_TRUE(service.WaitForStdout("HTTP Server is started on 127.0.0.1:0\"")) << service.Stdout() << service.Stderr();
  // The port it chose is told, and is where the service answers.
  // The warning is the last of the two lines.
  ASSERT_TRUE(service.WaitForStdout("No port set in the configuration")) << service.Stdout();
  std::smatch m;
  const std::string out = service.Stdout();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"re(msg="Listening on 127\.0\.0\.1:([0-9]+)")re"))) << out;
  // The warning takes what follows the last colon of the address, so both lines must give the same
  // port.
  EXPECT_NE(out.find("level=warning msg=\"No port set in the configuration: listening on a port the system chose, " +
                     m[1].str() + "\""),
            std::string::npos)
      << out;
  const auto live = testing::Http(std::stoi(m[1].str()), "GET", "/");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
}

TEST(HttpBinaryTest, ListenFailuresAreFatalAfterTheStartupLine) {
  // A port below 32768; another test may take a free port before we do.
  auto taken = listenTcp(fmt::format("127.0.0.1:{}", testing::FreePort()));
  // FreePort only names a port that was free when asked, so a lost race is tried again with
  // another one, up to 20 times.
  for (int attempt = 0; !taken && attempt < 20; ++attempt) {
    taken = listenTcp(fmt::format("127.0.0.1:{}", testing::FreePort()));
  }
  ASSERT_TRUE(taken) << taken.error().text;
  // Host and port are joined without brackets, giving ::1:8080, which is refused for its form;
  // whether 8080 is free does not matter. The second case meets the port that taken still holds.
  const struct {
    std::string host;
    int port;
    std::string error;
  } cases[] = {
      {"::1", 8080, "listen tcp: address ::1:8080: too many colons in address"},
      {"127.0.0.1", taken->port, fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", taken->port)},
  };
  for (const auto& c : cases) {
    Service service(BinaryOptions(HostConfig(c.host, c.port)));
    ASSERT_EQ(service.Wait(), 1) << c.host << "\n" << service.Stdout() << service.Stderr();
    const std::string out = service.Stdout();
    const size_t started = out.find(fmt::format("HTTP Server is started on {}:{}", c.host, c.port));
    const size_t fatal = out.find(c.error);
    EXPECT_NE(started, std::string::npos) << out << service.Stderr();
    EXPECT_NE(fatal, std::string::npos) << out;
    // A missing error would make fatal npos, the largest size_t, and this comparison would pass;
    // the check for npos above rules that out.
    EXPECT_LT(started, fatal) << out;
    EXPECT_NE(out.find("level=fatal"), std::string::npos) << out;
  }
}

// A page path the router could never match ends the process at start-up,
// saying why, instead of serving a page nobody can reach.
TEST(HttpBinaryTest, AnUnusablePagePathIsFatal) {
  // The log line puts msg in quotes and escapes those inside it, so the expected text contains a
  // backslash before each inner quote.
  const struct {
    std::string settings;
    std::string error;
  } cases[] = {
      {"ui_path: ui\n", "ui_path \\\"ui\\\" must start with \\\"/\\\""},
      {"ui_path: /metrics\nmetrics_path: /metrics\n", "ui_path and metrics_path are the same path"},
  };
  for (const auto& c : cases) {
    Service service(BinaryOptions(testing::ConfigYaml(testing::FreePort(), c.settings)));
    ASSERT_EQ(service.Wait(), 1) << c.settings << "\n" << service.Stdout() << service.Stderr();
    EXPECT_NE(service.Stdout().find("level=fatal msg=\"" + c.error), std::string::npos) << service.Stdout();
  }
}

}  // namespace
}  // namespace tts
