// SPDX-License-Identifier: MIT
// The start-up wiring (Config::Chainmonitoring) on the registry of the
// process.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/chainmonitoring/test_util.h"
#include "pkg/config/config.h"

namespace tts::chainmonitoring {
namespace {

using namespace std::chrono_literals;
using logging::Level;

// Polls until the file has content; false after the time-out.
bool WaitForContent(const std::filesystem::path& path, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (ReadFile(path).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The spool file with its time stamp column cut off after the item column.
std::string WithoutTime(const std::string& spool) {
  const std::string stamp_item = "Current_DateTime,DateTime";
  const size_t at = spool.find(stamp_item);
  if (at == std::string::npos) return spool;
  const size_t end = spool.find('\n', at);
  return spool.substr(0, at + stamp_item.size()) + spool.substr(end);
}

class WiringTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Get().Clear(); }
  TestDir spool_;
};

TEST_F(WiringTest, NegativeIntervalWritesOnceAndSaysSo) {
  config::Config conf;
  conf.ChainMonitoring = {spool_.path().string(), -5};
  conf.Chainmonitoring();
  ASSERT_TRUE(LogCapture::Get().WaitFor(Level::kInfo, "Meaningless interval given to chainmonitoring (-5000000000)"));
  EXPECT_EQ(conf.ChainMonitoring.Interval, -5);

  ChainMonitoring& registry = ChainMonitoring::GetInstance();
  EXPECT_EQ(registry.GetSpoolDir(), spool_.path().string());
  EXPECT_EQ(registry.GetSpoolFile(), (spool_.path() / "tts.txt").string());
  EXPECT_EQ(WithoutTime(ReadFile(spool_.path() / "tts.txt")),
            "<<<zq_generic_metrics>>>\nORV      multi,timestamp           Current_DateTime,DateTime\n");
  EXPECT_EQ(ReadFile(spool_.path() / "tts_stats.txt"), "<<<stats>>>\nFORMAT=MLF1\n");
}

TEST_F(WiringTest, MissingSpoolDirectoryKeepsTheOneInForce) {
  // Point the registry at a directory of ours first, so the writer started
  // below does not touch the system's spool directory.
  ChainMonitoring& registry = ChainMonitoring::GetInstance();
  ASSERT_TRUE(registry.SetSpoolDirectory(spool_.path().string()).has_value());
  const std::string missing = (spool_.path() / "missing").string();

  config::Config conf;
  conf.ChainMonitoring = {missing, -1};
  conf.Chainmonitoring();
  ASSERT_TRUE(LogCapture::Get().WaitFor(Level::kInfo, "Meaningless interval given to chainmonitoring (-1000000000)"));
  EXPECT_EQ(registry.GetSpoolDir(), spool_.path().string());
  EXPECT_EQ(LogCapture::Get()
                .Find(Level::kWarning,
                      "spool directory doesn't exist: " + missing + " (keeping " + spool_.path().string() + ")")
                .size(),
            1u);
  EXPECT_FALSE(ReadFile(spool_.path() / "tts.txt").empty());
}

TEST_F(WiringTest, ZeroIntervalBecomesSixtySeconds) {
  config::Config conf;
  conf.ChainMonitoring = {spool_.path().string(), 0};
  conf.Chainmonitoring();
  EXPECT_EQ(conf.ChainMonitoring.Interval, 60);
  EXPECT_TRUE(WaitForContent(spool_.path() / "tts.txt"));
  // The writer now waits for its next interval; the stop signal ends it.
  ChainMonitoring::GetInstance().Stop();
  EXPECT_TRUE(LogCapture::Get().WaitFor(Level::kDebug, "Shutting down chainmonitoring writer"));
  EXPECT_TRUE(LogCapture::Get().Find(Level::kInfo, "Meaningless interval given to chainmonitoring (0)").empty());
}

}  // namespace
}  // namespace tts::chainmonitoring
