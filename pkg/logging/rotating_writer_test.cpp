// SPDX-License-Identifier: MIT
// The rotating log file writer: when files rotate, how backups are named,
// which backups the cleanup removes, and what rotation carries over.
#include "pkg/logging/rotating_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/logging/backup_name.h"
#include "testing/service.h"

namespace tts::logging {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Drives a writer against a throwaway directory and judges it by the files it leaves on disk. A
// test plants files with Write, builds a writer with a small byte limit, sends lines through it
// and reads the directory back through Names, Backups and Read. Cleanup runs on the writer's own
// thread, so a test calls WaitForCleanup before it decides which backups remain. The tests at the
// end check backup names and limit arithmetic without touching the disk.
class RotatingWriterTest : public ::testing::Test {
 protected:

  fs::path Path(const std::string& name) const { return dir_ / name; }

  // max_backups and max_age stay at their defaults, so a writer built here keeps three backups and
  // drops those older than 24 hours.
  std::unique_ptr<RotatingWriter> Writer(const std::string& name, int64_t max_bytes) {
    return std::make_unique<RotatingWriter>(
        RotatingWriter::Options{.filename = Path(name).string(), .max_bytes = max_bytes});
  }

  // Names in the directory, sorted.
  std::vector<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return {names.begin(), names.end()};
  }
  // Keeps the sorted order of Names. The date fields have a fixed width, so for one prefix the
  // oldest backup comes first.
  std::vector<std::string> Backups(const std::string& prefix) const {
    std::vector<std::string> out;
    // Checks the shape only: app-2000-13-01T00-00-00.000.log matches although there is no month
    // 13, while app.log and names ending in .log.gz do not. The prefix enters the pattern
    // unescaped.
    const std::regex backup(prefix + R"(-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)");
    for (const std::string& n : Names()) {
      if (std::regex_match(n, backup)) out.push_back(n);
    }
    return out;
  }

  // A file that cannot be opened reads as an empty string, so a test that must tell absent from
  // empty also asks fs::exists.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const fs::path& p, const std::string& content) {
    // The temporary stream dies at the end of the statement, which flushes and closes the file
    // before a writer opens it.
    std::ofstream(p, std::ios::binary) << content;
  }

  // Must stay declared before dir_, whose initialiser calls tmp_.path(); members are initialised
  // in declaration order.
  tts::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(RotatingWriterTest, AppendsToAnExistingFileOnRestart) {
  const std::string old(100, 'o');
  Write(Path("app.log"), old);
  auto w = Writer("app.log", LimitBytes(0));
  ASSERT_EQ(w->Write("line\n").value(), 5u);
  EXPECT_EQ(Read(Path("app.log")), old + "line\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"app.log"});
}

// Opening an existing file applies a stricter check than appending to one already open: here 90 +
// 10 = 100 rotates, while the next test reaches 15 + 15 = 30 of 30 without rotating.
TEST_F(RotatingWriterTest, FirstLineRotatesWhenItWouldFillTheFileExactly) {
  // Existing 90 bytes: a first line of 10 fills a 100-byte file and rotates
  // at once; a first line of 9 is appended.
  struct Case {
    size_t line;
    bool rotates;
  } cases[] = {{10, true}, {9, false}};
  for (const Case& c : cases) {
    // Empties the directory so that the backup from the 10-byte case is not counted in the 9-byte
    // one.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const std::string old(90, 'o');
    Write(Path("app.log"), old);
    auto w = Writer("app.log", 100);
    const std::string line(c.line - 1, 'n');
    ASSERT_TRUE(w->Write(line + "\n")) << c.line;
    w->WaitForCleanup();
    if (c.rotates) {
      ASSERT_EQ(Backups("app").size(), 1u) << c.line;
      EXPECT_EQ(Read(Path(Backups("app")[0])), old);
      EXPECT_EQ(Read(Path("app.log")), line + "\n");
    } else {
      EXPECT_EQ(Backups("app").size(), 0u) << c.line;
      EXPECT_EQ(Read(Path("app.log")), old + line + "\n");
    }
  }
}

TEST_F(RotatingWriterTest, GrowsToTheLimitThenRotatesIntoAFreshFile) {
  auto w = Writer("app.log", 30);
  ASSERT_TRUE(w->Write("0123456789abcd\n"));  // 15
  ASSERT_TRUE(w->Write("0123456789abcd\n"));  // 30: exactly full, no rotation
  EXPECT_EQ(Backups("app").size(), 0u);
  EXPECT_EQ(fs::file_size(Path("app.log")), 30u);
  // 30 + 5 = 35 exceeds 30, so the full file becomes the backup and this line starts the new one.
  ASSERT_TRUE(w->Write("next\n"));
  const auto backups = Backups("app");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(Read(Path(backups[0])), "0123456789abcd\n0123456789abcd\n");
  EXPECT_EQ(Read(Path("app.log")), "next\n");
}

TEST_F(RotatingWriterTest, RefusesLinesLongerThanTheLimit) {
  auto w = Writer("app.log", 10);
  EXPECT_FALSE(w->Write("01234567890\n"));
  EXPECT_FALSE(fs::exists(Path("app.log")));  // nothing opened for a refused line
  EXPECT_TRUE(w->Write("012345678\n"));       // exactly the limit
  EXPECT_EQ(Read(Path("app.log")), "012345678\n");

  // LimitBytes(-1) is -1048576, so even the empty line, with length 0, is over the limit.
  auto negative = Writer("neg.log", LimitBytes(-1));
  EXPECT_FALSE(negative->Write("x\n"));
  EXPECT_FALSE(negative->Write(""));
  EXPECT_FALSE(fs::exists(Path("neg.log")));
}

TEST_F(RotatingWriterTest, FourRotationsKeepTheThreeNewestBackups) {
  auto w = Writer("app.log", 10);
  // Each line is 10 bytes and fills the file, so each one after the first rotates: five lines make
  // four backups, one more than is kept.
  for (int i = 0; i <= 4; ++i) ASSERT_TRUE(w->Write("line " + std::to_string(i) + "...\n"));
  w->WaitForCleanup();
  const auto backups = Backups("app");
  ASSERT_EQ(backups.size(), 3u);
  // Backup names sort by time; the oldest (line 0) is gone.
  EXPECT_EQ(Read(Path(backups[0])), "line 1...\n");
  EXPECT_EQ(Read(Path(backups[1])), "line 2...\n");
  EXPECT_EQ(Read(Path(backups[2])), "line 3...\n");
  EXPECT_EQ(Read(Path("app.log")), "line 4...\n");
}

TEST_F(RotatingWriterTest, OldBackupGoesAtTheNextRotationNotEarlier) {
  auto w = Writer("app.log", 20);
  ASSERT_TRUE(w->Write("first\n"));
  // The first line after a start requests a cleanup too. Waiting for it here keeps it from
  // removing the old files planted below.
  w->WaitForCleanup();
  const std::string old = "app-2000-01-01T00-00-00.000.log";
  const std::string old_gz = "app-2000-01-02T00-00-00.000.log.gz";
  Write(Path(old), "old\n");
  Write(Path(old_gz), "old\n");
  ASSERT_TRUE(w->Write("second\n"));  // no rotation, no cleanup
  w->WaitForCleanup();
  EXPECT_TRUE(fs::exists(Path(old)));
  // The file holds 6 + 7 = 13 bytes; 14 more make 27, past the limit of 20, so this line rotates
  // and requests a cleanup.
  ASSERT_TRUE(w->Write("third rotates\n"));
  w->WaitForCleanup();
  EXPECT_FALSE(fs::exists(Path(old)));
  EXPECT_FALSE(fs::exists(Path(old_gz)));
  EXPECT_EQ(Backups("app").size(), 1u);  // the fresh one stays
}

TEST_F(RotatingWriterTest, OldBackupGoesWithTheFirstLineAfterAStart) {
  const std::string old = "app-2000-01-01T00-00-00.000.log";
  // 23 hours is inside the maximum age of 24. Two backups are also below the maximum of three, so
  // age alone decides which one goes.
  const std::string recent = BackupName("app.log", system_clock::now() - std::chrono::hours(23));
  Write(Path(old), "old\n");
  Write(Path(recent), "recent\n");
  auto w = Writer("app.log", 100);
  w->WaitForCleanup();
  EXPECT_TRUE(fs::exists(Path(old)));  // nothing happens before the first line
  ASSERT_TRUE(w->Write("x\n"));
  w->WaitForCleanup();
  EXPECT_FALSE(fs::exists(Path(old)));
  EXPECT_TRUE(fs::exists(Path(recent)));
}

TEST_F(RotatingWriterTest, LeavesForeignFilesAlone) {
  const std::vector<std::string> foreign = {
      "app.txt",
      "app-2000-13-01T00-00-00.000.log",   // month 13
      "app-2000-02-30T00-00-00.000.log",   // 30 February
      "app-2000-01-01T24-00-00.000.log",   // hour 24
      "app-2000-01-01T00-00-00.00.log",    // two-digit milliseconds
      "app-2000-01-01T00-00-00.000.log.bak",
      "app-2000-01-01T00:00:00.000.log",
      "other-2000-01-01T00-00-00.000.log",
      "app2000-01-01T00-00-00.000.log",
  };
  for (const std::string& name : foreign) Write(Path(name), "keep\n");
  // Both name and date would fit a backup due for removal; being a directory is what has to save
  // it.
  fs::create_directory(Path("app-2000-01-01T00-00-00.000.log"));  // a directory
  auto w = Writer("app.log", 10);
  // Two 9-byte lines do not fit in 10 bytes, so five writes make four rotations and leave the
  // cleanup one real backup to remove.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w->Write("rotate!!\n"));
  w->WaitForCleanup();
  for (const std::string& name : foreign) EXPECT_TRUE(fs::exists(Path(name))) << name;
  EXPECT_TRUE(fs::is_directory(Path("app-2000-01-01T00-00-00.000.log")));
  int real_backups = 0;
  for (const std::string& name : Backups("app")) {
    // Backups matches by shape, so it also returns the month 13, 30 February and hour 24 names and
    // the directory. These are left out of the count.
    real_backups += fs::is_regular_file(Path(name)) &&
                    std::find(foreign.begin(), foreign.end(), name) == foreign.end();
  }
  EXPECT_EQ(real_backups, 3);
}

TEST_F(RotatingWriterTest, RotationKeepsPermissionsAndOwner) {
  Write(Path("app.log"), "old\n");
  fs::permissions(Path("app.log"), fs::perms::owner_read | fs::perms::owner_write);
  const bool root = ::geteuid() == 0;
  // Giving a file to another user needs root, so ownership is checked in such runs only.
  if (root) {
    ASSERT_EQ(::chown(Path("app.log").c_str(), 1234, 5678), 0);
  }
  auto w = Writer("app.log", 10);
  ASSERT_TRUE(w->Write("new line\n"));  // 4 + 9 > 10: rotates
  ASSERT_EQ(Backups("app").size(), 1u);
  struct stat st;
  ASSERT_EQ(::stat(Path("app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  EXPECT_EQ(Read(Path("app.log")), "new line\n");
}

TEST_F(RotatingWriterTest, CreatesMissingDirectoriesAndNewFiles) {
  // The umask belongs to the whole process and cuts the modes requested at creation. Fixing it at
  // 022 makes the modes expected below independent of the environment.
  const mode_t old_mask = ::umask(022);
  auto w = Writer("a/b/app.log", 100);
  EXPECT_FALSE(fs::exists(Path("a")));  // nothing before the first line
  ASSERT_TRUE(w->Write("x\n"));
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat(Path("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0744u);
  ASSERT_EQ(::stat(Path("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0744u);
  ASSERT_EQ(::stat(Path("a/b/app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(RotatingWriterTest, RecoversAfterAFailedOpen) {
  Write(Path("blocker"), "");  // a file where the directory should be
  auto w = Writer("blocker/app.log", 100);
  EXPECT_FALSE(w->Write("lost\n"));
  fs::remove(Path("blocker"));
  // The same writer tries the open again and now creates the directory. The refused line is not
  // replayed, so the file holds this one alone.
  ASSERT_TRUE(w->Write("kept\n"));
  EXPECT_EQ(Read(Path("blocker/app.log")), "kept\n");
}

TEST_F(RotatingWriterTest, EmptyFilenameUsesTheTempDirectory) {
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old serves only to
  // tell a set variable from an unset one.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir_.c_str(), 1);
  const std::string path = DefaultLogPath();
  RotatingWriter w({.filename = "", .max_bytes = 100});
  // The empty name is resolved when the file is opened, so this write has to come before TMPDIR is
  // put back.
  ASSERT_TRUE(w.Write("x\n"));
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(path, (dir_ / (std::string(program_invocation_short_name) + "-default.log")).string());
  EXPECT_EQ(Read(path), "x\n");
}

TEST_F(RotatingWriterTest, LinesFromManyThreadsStayWhole) {
  auto w = Writer("app.log", 4096);
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Length and letter both follow from t: thread 0 writes 100 times a, thread 3 writes 250
      // times d. A torn or merged line therefore fails the check below.
      const std::string line = std::string(100 + t * 50, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kLines; ++i) ASSERT_TRUE(w->Write(line));
    });
  }
  for (auto& t : threads) t.join();
  w->WaitForCleanup();
  // Only the newest files are left; every line in them is one thread's whole line.
  int lines = 0;
  for (const std::string& name : Names()) {
    const std::string content = Read(Path(name));
    EXPECT_LE(content.size(), 4096u) << name;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line); ++lines) {
      ASSERT_FALSE(line.empty()) << name;
      const int t = line[0] - 'a';
      ASSERT_EQ(line, std::string(100 + t * 50, line[0])) << name;
    }
  }
  EXPECT_GT(lines, 0);
}

// The extension starts at the last dot of the last path element: service.tar.log splits before
// .log, and the dot in the directory a.b is ignored.
TEST(BackupNameTest, NamesCarryTheUtcTimeBeforeTheExtension) {
  const auto t = system_clock::from_time_t(1668691642) + std::chrono::milliseconds(123);
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"logs/service.log", "logs/service-2022-11-17T13-27-22.123.log"},
      {"logs/service", "logs/service-2022-11-17T13-27-22.123"},
      {"service.tar.log", "service.tar-2022-11-17T13-27-22.123.log"},
      {"/var/log/a.b/x", "/var/log/a.b/x-2022-11-17T13-27-22.123"},
      {"/x.log", "/x-2022-11-17T13-27-22.123.log"},
  };
  for (const Case& c : cases) EXPECT_EQ(BackupName(c.path, t), c.want) << c.path;

  EXPECT_EQ(TimeFromBackupName("service-2022-11-17T13-27-22.123.log", "service-", ".log"), t);
  // 2024 is a leap year, so 29 February parses; the same day in 2023 does not exist and gives
  // nullopt.
  EXPECT_EQ(TimeFromBackupName("service-2024-02-29T00-00-00.000", "service-", ""),
            system_clock::from_time_t(1709164800));
  EXPECT_EQ(TimeFromBackupName("service-2023-02-29T00-00-00.000", "service-", ""), std::nullopt);
}

TEST(LimitBytesTest, ConvertsMegabytes) {
  EXPECT_EQ(LimitBytes(0), 104857600);
  EXPECT_EQ(LimitBytes(1), 1048576);
  EXPECT_EQ(LimitBytes(5), 5242880);
  EXPECT_EQ(LimitBytes(-1), -1048576);
  // 2^50 megabytes are 2^70 bytes, more than int64_t holds, so the result stops at the maximum.
  // The negative case must stay below zero to go on refusing lines.
  EXPECT_EQ(LimitBytes(int64_t{1} << 50), std::numeric_limits<int64_t>::max());
  EXPECT_LT(LimitBytes(-(int64_t{1} << 50)), 0);
}

}  // namespace
}  // namespace tts::logging
