// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/chainmonitoring/test_util.h"

namespace tts::chainmonitoring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logging::Level;
using std::chrono::system_clock;

// Checks what the registry puts on disk when it serializes, down to the byte, the file mode and
// the names left in the directory. The registries run on a clock that returns a fixed time, so the
// time stamp line is constant and whole files can be compared with literals. The fixture tests
// call serialize() or a Start that returns at once. The loop tests run Start on a second thread
// through WriterThread, use the clock callback to see or hold a write in progress, and read the
// file only after Finish has returned.
constexpr const char* kHeader = "<<<zq_generic_metrics>>>\n";
// The first column is the application name padded to 8 characters plus one separating space, so
// "ORV" is followed by six spaces here and in the expected lines below.
constexpr const char* kTimeLine =
    "ORV      multi,timestamp           Current_DateTime,DateTime                     1700000000\n";
constexpr const char* kStats = "<<<stats>>>\nFORMAT=MLF1\n";

system_clock::time_point FixedTime() { return system_clock::from_time_t(1700000000); }

// Returns the permission bits without the file type, or 0 when the file cannot be examined. A
// missing file therefore fails the comparisons with 0600, 0755 or 0640 instead of stopping the
// test.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every name in the directory, hidden ones included.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// A registry set up as the service sets it up, writing into a fresh
// directory, with the clock fixed at 1700000000.
class WriterTest : public ::testing::Test {
 protected:
  // The umask is set because open() applies it to the mode of a new stats file: 0755 passes 022
  // unchanged, but under 077 it would come out as 0700 and the mode check would fail.
  WriterTest() : registry_(&FixedTime) {
    ::umask(022);
    // The log capture is shared between tests, and some of them count messages, so each starts
    // with an empty one.
    LogCapture::Get().Clear();
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(registry_.SetSpoolDirectory(spool_.path().string()).has_value());
    registry_.SetServiceName("tts");
    registry_.SetApplicationName("ORV");
  }

  fs::path SpoolFile() const { return spool_.path() / "tts.txt"; }
  fs::path StatsFile() const { return spool_.path() / "tts_stats.txt"; }

  TestDir spool_;
  ChainMonitoring registry_;
};

// "Good" is expected before "Bad", so the lines follow the order in which the variables were first
// updated, not the alphabet. The gauges go in as 12 and 1 and come out as 12.0 and 1.0.
TEST_F(WriterTest, WritesTheWorkedExample) {
  registry_.UpdateGaugeVariable("Calls", "Good", 12);
  registry_.UpdateGaugeVariable("Calls", "Bad", 1);
  registry_.UpdateStringVariable("Calls", "lastMessage", "Hello world");
  ASSERT_TRUE(registry_.serialize().has_value());

  EXPECT_EQ(ReadFile(SpoolFile()),
            std::string(kHeader) + kTimeLine +
                "ORV      multi,gauge               Calls,Good                                    12.0\n"
                "ORV      multi,gauge               Calls,Bad                                     1.0\n"
                "ORV      multi,string              Calls,lastMessage                             Hello world\n");
  EXPECT_EQ(ReadFile(StatsFile()), kStats);
  // The spool file gets its mode from the scratch file that is renamed onto it, the stats file
  // from the open() that creates it.
  EXPECT_EQ(Mode(SpoolFile()), 0600);
  EXPECT_EQ(Mode(StatsFile()), 0755);
  // No scratch file is left beside them.
  EXPECT_EQ(Names(spool_.path()), (std::vector<std::string>{"tts.txt", "tts_stats.txt"}));
}

// The time stamp line is produced by serialize() itself and is not a stored variable, so it
// appears even with nothing registered.
TEST_F(WriterTest, EmptyRegistryGivesHeaderAndTimeStamp) {
  ASSERT_TRUE(registry_.serialize().has_value());
  EXPECT_EQ(ReadFile(SpoolFile()), std::string(kHeader) + kTimeLine);
}

TEST_F(WriterTest, StatsFileIsRewrittenInPlaceSpoolFileReplacedWhole) {
  // The old content is 1005 bytes and the new one 24, so without truncation 981 stale bytes would
  // stay at the end.
  WriteFile(StatsFile(), std::string(1000, 'x') + "\nold\n");
  ASSERT_EQ(::chmod(StatsFile().c_str(), 0640), 0);
  WriteFile(SpoolFile(), std::string(2000, 'y'));
  // A reader that has the old spool file open keeps seeing it whole.
  const int old_reader = ::open(SpoolFile().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_reader, 0);

  ASSERT_TRUE(registry_.serialize().has_value());

  EXPECT_EQ(ReadFile(StatsFile()), kStats);
  EXPECT_EQ(fs::file_size(StatsFile()), 24u);
  EXPECT_EQ(Mode(StatsFile()), 0640);  // an existing file keeps its mode
  EXPECT_EQ(ReadFile(SpoolFile()), std::string(kHeader) + kTimeLine);
  char buf[4096];
  // The rename only redirects the name, and the open descriptor still refers to the old file with
  // its 2000 bytes. Had the spool file been rewritten in place, this read would return the shorter
  // new length. The buffer is larger than 2000 so that a different size would show.
  EXPECT_EQ(::pread(old_reader, buf, sizeof buf, 0), 2000);
  ::close(old_reader);
}

// Each line break character becomes one space: "\n" gives one and "\r\n" gives two, hence the two
// spaces before the final line end. Otherwise the text after the break would be read as a record
// of its own.
TEST_F(WriterTest, TextWithLineBreaksIsWrittenOnOneLine) {
  registry_.UpdateStringVariable("Calls", "lastMessage", "hello\nORV      multi,gauge injected\r\n");
  ASSERT_TRUE(registry_.serialize().has_value());
  EXPECT_EQ(ReadFile(SpoolFile()),
            std::string(kHeader) + kTimeLine +
                "ORV      multi,string              Calls,lastMessage                             "
                "hello ORV      multi,gauge injected  \n");
}

TEST_F(WriterTest, PathsAreCleaned) {
  // The path below passes through sub before going back up, so the directory has to exist for the
  // file system to resolve it.
  fs::create_directory(spool_.path() / "sub");
  ASSERT_TRUE(registry_.SetSpoolDirectory(spool_.path().string() + "//./sub/..//").has_value());
  EXPECT_EQ(registry_.GetSpoolFile(), SpoolFile().string());
  EXPECT_EQ(registry_.GetStatsSpoolFile(), StatsFile().string());
  ASSERT_TRUE(registry_.serialize().has_value());
  EXPECT_EQ(ReadFile(SpoolFile()), std::string(kHeader) + kTimeLine);
}

TEST_F(WriterTest, ScratchFileDoesNotDependOnTheTemporaryDirectory) {
  // The spool file is built beside itself, so a temporary directory that is
  // missing or on another file system does not matter.
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer returned by getenv. Afterwards the
  // pointer is only tested for null, to tell an unset variable from an empty one.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", (spool_.path() / "no-such-dir").c_str(), 1);
  // The result is kept and checked only after TMPDIR is restored, since a failing ASSERT returns
  // at once and would leave the changed variable to later tests.
  auto written = registry_.serialize();
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  ASSERT_TRUE(written.has_value()) << written.error().text;
  EXPECT_EQ(ReadFile(SpoolFile()), std::string(kHeader) + kTimeLine);
}

TEST_F(WriterTest, RegularFileAsSpoolDirectoryFailsEveryWrite) {
  const fs::path file = spool_.path() / "plain";
  WriteFile(file, "keep");
  // Setting the directory succeeds for a path that exists but is a regular file. The failure comes
  // from serialize(), when it tries to create the scratch file under that path.
  ASSERT_TRUE(registry_.SetSpoolDirectory(file.string()).has_value());
  auto written = registry_.serialize();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text, "failed to open spool file");

  EXPECT_FALSE(registry_.Start(-1ns));
  const auto errors = LogCapture::Get().Find(Level::kError, "failed to serialize chainmonitoring data");
  // One message, although two writes failed: serialize() only returns its error, and the logging
  // is done by the write inside Start.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].fields, (logging::Fields{{"error", "failed to open spool file"}}));
  EXPECT_EQ(ReadFile(file), "keep");
  EXPECT_EQ(Names(spool_.path()), (std::vector<std::string>{"plain"}));
}

TEST_F(WriterTest, StatsFileThatCannotBeOpenedLeavesNothingBehind) {
  // A directory cannot be opened for writing, so the stats open fails at a point where the scratch
  // file already exists. The name check at the end shows that the early return removes it.
  fs::create_directory(StatsFile());
  auto written = registry_.serialize();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text, "failed to open spool file");
  EXPECT_EQ(Names(spool_.path()), (std::vector<std::string>{"tts_stats.txt"}));
}

TEST_F(WriterTest, FailedRenameIsReportedAndLeavesNothingBehind) {
  // A non-empty directory in the spool file's place cannot be replaced.
  fs::create_directories(SpoolFile() / "inside");
  auto written = registry_.serialize();
  ASSERT_FALSE(written.has_value());
  const std::string& text = written.error().text;
  // The scratch name has a random part, so only the two ends of the message are compared: "rename
  // <dir>/." in front and ".txt <dir>/tts.txt: is a directory" behind.
  const std::string prefix = "rename " + spool_.path().string() + "/.";
  const std::string suffix = ".txt " + SpoolFile().string() + ": is a directory";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  // Guards the subtraction on the next line, which would wrap around for a text shorter than the
  // suffix.
  ASSERT_GE(text.size(), suffix.size());
  EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << text;
  // The stats file was written all the same; the scratch file is gone.
  EXPECT_EQ(ReadFile(StatsFile()), kStats);
  EXPECT_EQ(Names(spool_.path()), (std::vector<std::string>{"tts.txt", "tts_stats.txt"}));
}

TEST_F(WriterTest, NonPositiveIntervalWritesOnceAndSaysSo) {
  struct Case {
    std::chrono::nanoseconds interval;
    std::string message;
  } cases[] = {
      {-5s, "Meaningless interval given to chainmonitoring (-5000000000)"},
      {0ns, "Meaningless interval given to chainmonitoring (0)"},
  };
  for (const Case& c : cases) {
    LogCapture::Get().Clear();
    // Removes the file of the previous case, so the content check proves that this call to Start
    // wrote one.
    fs::remove(SpoolFile());
    EXPECT_FALSE(registry_.Start(c.interval)) << c.message;
    EXPECT_EQ(ReadFile(SpoolFile()), std::string(kHeader) + kTimeLine) << c.message;
    EXPECT_EQ(LogCapture::Get().Find(Level::kInfo, c.message).size(), 1u) << c.message;
    // Start returns before its loop for these intervals, so the message that follows the loop must
    // not appear.
    EXPECT_TRUE(LogCapture::Get().Find(Level::kDebug, "Shutting down chainmonitoring writer").empty());
  }
}

// Runs Start on a thread of its own; Finish raises the stop signal and
// returns Start's result (nullopt when it does not end in time).
class WriterThread {
 public:
  // The lambda refers to the caller's registry, which has to outlive this object. The interval is
  // copied because the parameter is gone once the constructor returns.
  WriterThread(ChainMonitoring& registry, std::chrono::nanoseconds interval)
      : registry_(registry), result_(std::async(std::launch::async, [&registry, interval] {
          return registry.Start(interval);
        })) {}
  // Stop has to come before the wait, or a writer with a positive interval would never end. After
  // a successful Finish the future is no longer valid and there is nothing left to wait for.
  ~WriterThread() {
    registry_.Stop();
    if (result_.valid()) result_.wait();
  }
  std::optional<bool> Finish() {
    registry_.Stop();
    // A time-out here only makes the test fail; the destructor still waits without a limit.
    if (result_.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  ChainMonitoring& registry_;
  std::future<bool> result_;
};

TEST(WriterLoopTest, WritesPeriodicallyUntilStopped) {
  TestDir spool;
  std::mutex mu;
  std::condition_variable cv;
  // The clock is read once in each write, so counting its calls counts the writes begun.
  int writes = 0;  // guarded by mu
  ChainMonitoring registry([&] {
    {
      std::scoped_lock lock(mu);
      ++writes;
    }
    cv.notify_all();
    return FixedTime();
  });
  ASSERT_TRUE(registry.SetSpoolDirectory(spool.path().string()).has_value());
  LogCapture::Get().Clear();

  WriterThread writer(registry, 50ms);
  {
    std::unique_lock lock(mu);
    // The first write happens at once and the next two come from the 50 ms ticker. The third may
    // still be in progress here, which is why the file is read after Finish.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return writes >= 3; }));
  }
  EXPECT_EQ(writer.Finish(), true);
  // No service name was set on this registry, so the file is called default.txt.
  EXPECT_EQ(ReadFile(spool.path() / "default.txt"), std::string(kHeader) + kTimeLine);
  EXPECT_EQ(LogCapture::Get().Find(Level::kDebug, "Shutting down chainmonitoring writer").size(), 1u);
}

TEST(WriterLoopTest, StopDuringAWriteLetsItFinish) {
  TestDir spool;
  std::mutex mu;
  std::condition_variable cv;
  int clock_calls = 0;     // guarded by mu
  bool released = false;   // guarded by mu
  // The clock is read in the middle of a write; holding it there keeps the
  // write in progress until the test lets it go.
  ChainMonitoring registry([&] {
    std::unique_lock lock(mu);
    ++clock_calls;
    cv.notify_all();
    // Waiting releases the mutex, which lets the test look at clock_calls and set released while
    // the write is held.
    cv.wait(lock, [&] { return released; });
    return FixedTime();
  });
  ASSERT_TRUE(registry.SetSpoolDirectory(spool.path().string()).has_value());
  // Variables are written after the clock has been read, so this line in the file proves that the
  // rest of the write took place after the stop.
  registry.UpdateGaugeVariable("Calls", "Good", 7);
  LogCapture::Get().Clear();

  // With an interval of an hour no tick falls into the test, and only the immediate write can read
  // the clock.
  WriterThread writer(registry, 1h);
  // Lets a held write go on every way out of the test, before the writer
  // thread is waited for.
  struct Release {
    std::function<void()> release;
    // Declared after the writer, this object is destroyed before it. In the other order
    // ~WriterThread would wait for a thread still held in the clock. Running it a second time
    // after the explicit call only sets the flag again.
    ~Release() { release(); }
  } release_on_exit{[&] {
    {
      std::scoped_lock lock(mu);
      released = true;
    }
    cv.notify_all();
  }};
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return clock_calls == 1; }));
  }
  registry.Stop();
  release_on_exit.release();
  EXPECT_EQ(writer.Finish(), true);
  EXPECT_EQ(ReadFile(spool.path() / "default.txt"),
            std::string(kHeader) + kTimeLine +
                "ORV      multi,gauge               Calls,Good                                    7.0\n");
  // Declared last and so unlocked first on leaving the test, before the release object locks the
  // same mutex.
  std::scoped_lock lock(mu);
  EXPECT_EQ(clock_calls, 1);
  EXPECT_EQ(LogCapture::Get().Find(Level::kDebug, "Shutting down chainmonitoring writer").size(), 1u);
}

}  // namespace
}  // namespace tts::chainmonitoring
