// SPDX-License-Identifier: MIT
// The counters of the running service in its spool files: the real binary,
// HTTP on loopback, the test engine and sox. Slow: the statistics updater
// publishes 59 seconds after start-up, so this waits about a minute.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/service.h"

namespace tts::chainmonitoring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHeader = "<<<zq_generic_metrics>>>\n";

mode_t Mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Polls the file until pred holds for its content; the last content read.
template <typename Pred>
std::string WaitForFile(const fs::path& path, std::chrono::steady_clock::time_point deadline, Pred pred) {
  std::string content = testing::ReadFile(path);
  while (!pred(content) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    content = testing::ReadFile(path);
  }
  return content;
}

size_t CountLines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(MonitoringEndToEndTest, SlowCountersReachTheSpoolFile) {
  ::umask(022);
  testing::TempDir root;
  const fs::path spool = root.path() / "spool";
  const fs::path scratch = root.path() / "scratch";
  fs::create_directories(spool);
  fs::create_directories(scratch);
  const fs::path spool_file = spool / "tts.txt";
  const fs::path stats_file = spool / "tts_stats.txt";

  const int port = testing::FreePort();
  testing::ServiceOptions options;
  options.config_yaml = testing::ConfigYaml(port, "tmpdir: " + scratch.string() +
                                                      "\nchainmonitoring:\n  spool_directory: " + spool.string() +
                                                      "\n  interval_in_sec: 1\n");
  options.voices_yaml = testing::VoicesYaml(testing::EngineDir("test"));
  testing::Service service(std::move(options));
  // Waits are generous: other tests may keep both cores busy meanwhile.
  ASSERT_TRUE(testing::WaitForPort(port, 30s)) << service.Stdout() << service.Stderr();
  // The statistics updater started before the server listened, so its first
  // publication comes less than 59 seconds from now.
  const auto ready = std::chrono::steady_clock::now();

  // Before the first publication: the header and the time stamp only.
  const std::string first = WaitForFile(spool_file, ready + 30s, [](const std::string& c) { return !c.empty(); });
  ASSERT_EQ(CountLines(first), 2u) << first;
  EXPECT_EQ(first.substr(0, std::string(kHeader).size()), kHeader);
  const std::string stamp_line = first.substr(std::string(kHeader).size());
  const std::string stamp_columns = "ORV      multi,timestamp           Current_DateTime,DateTime" + std::string(21, ' ');
  ASSERT_GT(stamp_line.size(), stamp_columns.size() + 1) << first;
  EXPECT_EQ(stamp_line.substr(0, stamp_columns.size()), stamp_columns) << first;
  const std::string seconds = stamp_line.substr(stamp_columns.size(), stamp_line.size() - stamp_columns.size() - 1);
  EXPECT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << first;
  // Rewritten in place every second: a read may catch it half-written.
  const std::string stats_want = "<<<stats>>>\nFORMAT=MLF1\n";
  EXPECT_EQ(WaitForFile(stats_file, ready + 30s, [&](const std::string& c) { return c == stats_want; }), stats_want);
  EXPECT_EQ(Mode(spool_file), 0600);
  EXPECT_EQ(Mode(stats_file), 0755);

  const auto good = testing::Http(port, "POST", "/v1/getaudio",
                                  R"({"CreateAudio":{"type":"download","message":"hello monitoring"}})", {}, 20s);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  const auto bad =
      testing::Http(port, "POST", "/v1/getaudio", R"({"CreateAudio":{"type":"file","message":"no path"}})", {}, 20s);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  const std::string want =
      "ORV      multi,gauge               Calls,Good                                    1.0\n"
      "ORV      multi,gauge               Calls,Bad                                     1.0\n"
      "ORV      multi,string              Calls,lastMessage                             hello monitoring\n";
  const std::string published = WaitForFile(spool_file, ready + 59s + 30s, [&](const std::string& c) {
    return c.size() >= want.size() && c.compare(c.size() - want.size(), want.size(), want) == 0;
  });
  EXPECT_EQ(CountLines(published), 5u) << published;
  ASSERT_GE(published.size(), want.size()) << published;
  EXPECT_EQ(published.substr(published.size() - want.size()), want) << published;
  EXPECT_EQ(published.substr(0, std::string(kHeader).size()), kHeader);
  // Only the two spool files: no scratch file is left in the directory. A
  // write in progress has one for a moment, so look again until it is gone.
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(spool)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> want_names = {"tts.txt", "tts_stats.txt"};
  const auto names_deadline = std::chrono::steady_clock::now() + 10s;
  while (entries() != want_names && std::chrono::steady_clock::now() < names_deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(entries(), want_names);
}

}  // namespace
}  // namespace tts::chainmonitoring
