// SPDX-License-Identifier: MIT
#include "cmd/tts/stats_updater.h"

#include <chrono>
#include <future>
#include <mutex>
#include <utility>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/tts/service.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/chainmonitoring/test_util.h"

namespace tts {
namespace {

using namespace std::chrono_literals;
using chainmonitoring::ChainMonitoring;
using chainmonitoring::LogCapture;
using logging::Level;

// Checks what the updater puts into the spool file, when it publishes and how it ends. Most
// fixture tests set the stats under the service lock, publish into a registry of their own, then
// write the spool file and compare its text, which the fixed clock keeps repeatable. Two tests run
// the loop on a second thread and follow it by its log lines; one of them uses the process-wide
// registry and stops it at its end.
std::chrono::system_clock::time_point FixedTime() { return std::chrono::system_clock::from_time_t(1700000000); }

// Takes the lock that updateChainMonitoring holds while it reads, so a publication sees all three
// new values or none.
void SetStats(Service& service, double good, double bad, std::string last) {
  sync::MutexLock lock(service.m);
  service.stats.goodCalls = good;
  service.stats.badCalls = bad;
  service.stats.lastCall = std::move(last);
}

// A registry writing tts.txt into a fresh directory at the fixed time
// 1700000000, as the service sets it up.
class PublishTest : public ::testing::Test {
 protected:
  PublishTest() : registry_(&FixedTime) {
    EXPECT_TRUE(registry_.SetSpoolDirectory(spool_.path().string()).has_value());
    registry_.SetServiceName("tts");
    registry_.SetApplicationName("ORV");
    // The log capture is shared between tests, and two of them wait for the same start line;
    // without clearing, WaitFor could match an earlier one.
    LogCapture::Get().Clear();
  }

  // One write, and the spool file it produced.
  std::string Written() {
    // A failed write is recorded but does not stop here, so the file is still read and the
    // caller's comparison runs as well.
    auto written = registry_.serialize();
    EXPECT_TRUE(written.has_value()) << written.error().text;
    return chainmonitoring::ReadFile(spool_.path() / "tts.txt");
  }

  // Declared before the registry, so the directory exists first and outlasts it.
  chainmonitoring::TestDir spool_;
  ChainMonitoring registry_;
  Service service_;
};

constexpr const char* kHead =
    "<<<zq_generic_metrics>>>\n"
    "ORV      multi,timestamp           Current_DateTime,DateTime                     1700000000\n";

TEST_F(PublishTest, CountersReachTheSpoolFileInOrder) {
  SetStats(service_, 12, 1, "Hello world");
  updateChainMonitoring(service_, registry_);
  EXPECT_EQ(Written(), std::string(kHead) +
                           "ORV      multi,gauge               Calls,Good                                    12.0\n"
                           "ORV      multi,gauge               Calls,Bad                                     1.0\n"
                           "ORV      multi,string              Calls,lastMessage                             Hello world\n");

  // Later publications change the values in place.
  SetStats(service_, 13, 2, "again");
  // Still three variable lines: a second publication under the same names turns 12.0 into 13.0
  // rather than adding a line.
  updateChainMonitoring(service_, registry_);
  EXPECT_EQ(Written(), std::string(kHead) +
                           "ORV      multi,gauge               Calls,Good                                    13.0\n"
                           "ORV      multi,gauge               Calls,Bad                                     2.0\n"
                           "ORV      multi,string              Calls,lastMessage                             again\n");
}

TEST_F(PublishTest, FirstPublicationBeforeAnyRequest) {
  SetStats(service_, 0, 0, "");
  updateChainMonitoring(service_, registry_);
  // The empty text leaves the separating space at the end of its line.
  EXPECT_EQ(Written(), std::string(kHead) +
                           "ORV      multi,gauge               Calls,Good                                    0.0\n"
                           "ORV      multi,gauge               Calls,Bad                                     0.0\n"
                           "ORV      multi,string              Calls,lastMessage                             \n");
}

TEST_F(PublishTest, MessageWithLineBreaksStaysOnOneLine) {
  SetStats(service_, 1, 0, "hello\nORV      multi,gauge               Calls,Fake    1.0\r\nend");
  updateChainMonitoring(service_, registry_);
  const std::string spool = Written();
  // Two header lines and three variables make five; the message's own two line feeds would make it
  // seven.
  EXPECT_EQ(std::count(spool.begin(), spool.end(), '\n'), 5) << spool;
  // Each break character becomes one space: a single one after "hello", two for the \r\n before
  // "end".
  EXPECT_NE(spool.find("Calls,lastMessage                             "
                       "hello ORV      multi,gauge               Calls,Fake    1.0  end\n"),
            std::string::npos)
      << spool;
  // The registry holds the message as it was.
  EXPECT_EQ(registry_.Variables().back()->GetValue(),
            "hello\nORV      multi,gauge               Calls,Fake    1.0\r\nend");
}

TEST_F(PublishTest, WaitsForTheServiceLock) {
  std::future<void> publication;
  {
    std::scoped_lock request(service_.m);  // a request in progress
    // The future is declared outside the locked block because its destructor waits for the task,
    // and the task waits for the lock: destroyed while the lock is held, it would hang.
    publication = std::async(std::launch::async, [&] { updateChainMonitoring(service_, registry_); });
    EXPECT_EQ(publication.wait_for(200ms), std::future_status::timeout);
    // The lock is taken before the first update, so not even Calls,Good exists yet.
    EXPECT_TRUE(registry_.Variables().empty());
  }
  ASSERT_EQ(publication.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(registry_.Variables().size(), 3u);
}

TEST_F(PublishTest, UpdaterPublishesEachPeriodUntilStopped) {
  // Long enough that a busy machine cannot let the first tick pass before
  // the test looks at the empty registry.
  constexpr auto kPeriod = 2s;
  SetStats(service_, 3, 4, "tick");
  // Taken before the thread starts, so the measured time to the first tick cannot come out shorter
  // than the period.
  const auto started = std::chrono::steady_clock::now();
  auto updater = std::async(std::launch::async, [&] { runChainMonitoringUpdater(service_, registry_, kPeriod); });
  // Ends the updater on every way out, before its future is waited for.
  struct StopOnExit {
    ChainMonitoring& registry;
    ~StopOnExit() { registry.Stop(); }
  } stop_on_exit{registry_};

  ASSERT_TRUE(LogCapture::Get().WaitFor(Level::kInfo, "Startiog chain monitoring updater"));
  // Nothing is published before the first period has passed.
  EXPECT_TRUE(registry_.Variables().empty());
  // This line is logged before the publication, so it does not prove that the variables are there
  // yet; hence the polling below.
  ASSERT_TRUE(LogCapture::Get().WaitFor(Level::kDebug, "Firing chain monitoring updater"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, kPeriod);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (registry_.Variables().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(Written(), std::string(kHead) +
                           "ORV      multi,gauge               Calls,Good                                    3.0\n"
                           "ORV      multi,gauge               Calls,Bad                                     4.0\n"
                           "ORV      multi,string              Calls,lastMessage                             tick\n");
  registry_.Stop();
  EXPECT_EQ(updater.wait_for(10s), std::future_status::ready);
}

TEST(StatsUpdaterTest, StartsOnTheProcessRegistryAndReturnsAtOnce) {
  LogCapture::Get().Clear();
  static Service service;  // outlives the detached updater thread
  chainMonitoringUpdater(service, kStatsUpdateIntervalInSec);
  ASSERT_TRUE(LogCapture::Get().WaitFor(Level::kInfo, "Startiog chain monitoring updater"));
  // The first tick is 59 s away, so the thread has started but published nothing.
  EXPECT_TRUE(ChainMonitoring::GetInstance().Variables().empty());
  // Ends the loop. Nothing joins the detached thread, which may still be running when the test
  // returns.
  ChainMonitoring::GetInstance().Stop();
}

}  // namespace
}  // namespace tts
