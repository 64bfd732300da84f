// SPDX-License-Identifier: MIT
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/chainmonitoring/test_util.h"

namespace tts::chainmonitoring {
namespace {

using logging::Level;

// "kind name=value" for each registered variable, in list order.
std::vector<std::string> Listing(const ChainMonitoring& registry) {
  std::vector<std::string> out;
  for (const auto& v : registry.Variables()) {
    // The type name is included so that a variable of the wrong kind shows up even when its name
    // and value text match.
    out.push_back(std::string(v->TypeName()) + " " + v->GetName() + "=" + v->GetValue());
  }
  return out;
}

// Each test gets a registry of its own, but the log capture is shared by the whole process, so it
// is emptied before each test; otherwise the record counts would include messages of earlier
// tests.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Get().Clear(); }
  ChainMonitoring registry_;
};

// Six updates touch three names: Good goes 1, 3, 4 and keeps its first place in the list, and
// lastMessage goes from a to b.
TEST_F(RegistryTest, FirstUpdateAppendsLaterUpdatesReplaceInPlace) {
  registry_.UpdateGaugeVariable("Calls", "Good", 1);
  registry_.UpdateGaugeVariable("Calls", "Bad", 2);
  registry_.UpdateStringVariable("Calls", "lastMessage", "a");
  registry_.UpdateGaugeVariable("Calls", "Good", 3);
  registry_.UpdateStringVariable("Calls", "lastMessage", "b");
  registry_.UpdateGaugeVariable("Calls", "Good", 4);
  EXPECT_EQ(Listing(registry_), (std::vector<std::string>{
                                    "gauge Calls,Good=4.0", "gauge Calls,Bad=2.0", "string Calls,lastMessage=b"}));

  const LogCapture& log = LogCapture::Get();
  EXPECT_EQ(log.Find(Level::kDebug, "Adding name chain monitoring gauge var for Calls,Good").size(), 1u);
  EXPECT_EQ(log.Find(Level::kDebug, "Adding name chain monitoring gauge var for Calls,Bad").size(), 1u);
  EXPECT_EQ(log.Find(Level::kDebug, "Adding name chain monitoring string var for Calls,lastMessage").size(), 1u);
  // Three records for six updates: only the first update of a name logs, a replacement is silent.
  EXPECT_EQ(log.Records().size(), 3u);
}

// Both pairs join to the name "X,Y,Z", so the second update finds the first one's variable and
// replaces its value 1 with 2.
TEST_F(RegistryTest, PartsWithCommasShareOneVariable) {
  registry_.UpdateGaugeVariable("X,Y", "Z", 1);
  registry_.UpdateGaugeVariable("X", "Y,Z", 2);
  EXPECT_EQ(Listing(registry_), (std::vector<std::string>{"gauge X,Y,Z=2.0"}));
}

// AddVariable does not look for an existing name, so two entries "A,b" stand side by side; the
// update then turns the first from 1 into 3 and leaves the second at 2.
TEST_F(RegistryTest, AddVariableAppendsDuplicatesUpdateChangesTheFirst) {
  registry_.AddVariable(NewGauge("A", "b", 1));
  registry_.AddVariable(NewGauge("A", "b", 2));
  registry_.UpdateGaugeVariable("A", "b", 3);
  EXPECT_EQ(Listing(registry_), (std::vector<std::string>{"gauge A,b=3.0", "gauge A,b=2.0"}));
  EXPECT_TRUE(LogCapture::Get().Records().empty());
}

// The kind of a variable is fixed by its first update. Both directions are tried, and each
// mismatch must keep the old value and log one warning.
TEST_F(RegistryTest, UpdateWithTheOtherKindIsDroppedWithAWarning) {
  registry_.UpdateGaugeVariable("Calls", "Good", 5);
  registry_.UpdateStringVariable("Calls", "Good", "five");
  registry_.UpdateStringVariable("Calls", "lastMessage", "hi");
  registry_.UpdateGaugeVariable("Calls", "lastMessage", 1);
  EXPECT_EQ(Listing(registry_),
            (std::vector<std::string>{"gauge Calls,Good=5.0", "string Calls,lastMessage=hi"}));
  const LogCapture& log = LogCapture::Get();
  EXPECT_EQ(log.Find(Level::kWarning, "chain monitoring var Calls,Good is a gauge, not a string: update ignored").size(), 1u);
  EXPECT_EQ(log.Find(Level::kWarning, "chain monitoring var Calls,lastMessage is a string, not a gauge: update ignored").size(), 1u);
  // The kind stays usable with its own updates.
  registry_.UpdateGaugeVariable("Calls", "Good", 6);
  EXPECT_EQ(Listing(registry_).front(), "gauge Calls,Good=6.0");
}

TEST_F(RegistryTest, Defaults) {
  EXPECT_EQ(registry_.GetSpoolDir(), "/var/lib/check_mk_agent/spool");
  EXPECT_EQ(registry_.GetSpoolFile(), "/var/lib/check_mk_agent/spool/default.txt");
  EXPECT_EQ(registry_.GetStatsSpoolFile(), "/var/lib/check_mk_agent/spool/default_stats.txt");
  EXPECT_FALSE(registry_.GetContext().Done());
  EXPECT_TRUE(registry_.Variables().empty());
}

TEST_F(RegistryTest, SetSpoolDirectoryRefusesOnlyWhatDoesNotExist) {
  TestDir dir;
  const std::string base = dir.path().string();
  WriteFile(dir.path() / "file", "x");
  struct Case {
    std::string directory;
    bool accepted;
  } cases[] = {
      {base + "/missing", false},
      {base + "/missing/deeper", false},  // a missing intermediate name
      {base, true},
      {base + "/", true},
      {base + "/file", true},        // exists, though not a directory
      {base + "/file/child", true},  // not a directory on the way: not "missing"
      {".", true},
  };
  for (const Case& c : cases) {
    ChainMonitoring registry;
    // Starting from "/" instead of the default lets a refused case show that the directory set
    // before is kept.
    ASSERT_TRUE(registry.SetSpoolDirectory("/").has_value());
    auto set = registry.SetSpoolDirectory(c.directory);
    EXPECT_EQ(set.has_value(), c.accepted) << c.directory;
    if (c.accepted) {
      EXPECT_EQ(registry.GetSpoolDir(), c.directory);  // exactly as passed
    } else {
      EXPECT_EQ(set.error().text, "spool directory doesn't exist") << c.directory;
      EXPECT_EQ(registry.GetSpoolDir(), "/") << c.directory;
    }
  }
  // A refusal on a registry that was never configured must leave the default in place.
  ChainMonitoring fresh;
  EXPECT_FALSE(fresh.SetSpoolDirectory(base + "/missing").has_value());
  EXPECT_EQ(fresh.GetSpoolDir(), "/var/lib/check_mk_agent/spool");
}

TEST_F(RegistryTest, StopRaisesTheSignalOnceForEveryone) {
  // This copy is taken before Stop, so the waiter wakes only if Stop raises the signal that
  // earlier copies share.
  Context before = registry_.GetContext();
  // With the latest possible deadline only the raised signal can end the wait; if Stop did not
  // raise it, the join below would hang.
  std::thread waiter([&] { EXPECT_TRUE(before.WaitUntil(std::chrono::steady_clock::time_point::max())); });
  registry_.Stop();
  registry_.Stop();
  waiter.join();
  EXPECT_TRUE(registry_.GetContext().Done());
  // The list stays usable.
  registry_.UpdateGaugeVariable("A", "b", 1);
  EXPECT_EQ(registry_.Variables().size(), 1u);
}

TEST(GetInstanceTest, ConcurrentFirstCallsShareOneRegistry) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  // Sized up front so that each thread writes only its own element; that needs no lock, and the
  // joins come before the elements are read.
  std::vector<ChainMonitoring*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread counts itself in and spins until all eight have arrived, so that their calls
      // to GetInstance overlap as closely as possible.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      seen[i] = &ChainMonitoring::GetInstance();
    });
  }
  for (auto& t : threads) t.join();
  for (ChainMonitoring* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(&ChainMonitoring::GetInstance(), seen[0]);
}

}  // namespace
}  // namespace tts::chainmonitoring
