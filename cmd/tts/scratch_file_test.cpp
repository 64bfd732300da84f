// SPDX-License-Identifier: MIT
#include "cmd/tts/scratch_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;

// Checks scratch files on the real file system: their names and mode, who removes them and when,
// and how creation fails. The last test covers the choice of directory and changes TMPDIR for the
// whole process, so it puts the old value back.
TEST(ScratchFileTest, NameModeAndRemoval) {
  testing::TempDir dir;
  const mode_t old_mask = ::umask(022);
  std::string path;
  {
    auto f = createScratchFile(dir.path().string());
    ASSERT_TRUE(f) << f.error().text;
    path = f->path();
    // A lone 0, or up to ten digits without a leading zero.
    EXPECT_TRUE(std::regex_match(path, std::regex(dir.path().string() + "/(0|[1-9][0-9]{0,9})\\.wav")))
        << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The umask 022 set above clears only group and other write bits, which 0600 does not have, so
    // the mode arrives unchanged.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
  ::umask(old_mask);
  EXPECT_FALSE(fs::exists(path));
}

TEST(ScratchFileTest, TrailingSlashAndDistinctNames) {
  testing::TempDir dir;
  auto a = createScratchFile(dir.path().string() + "/");
  auto b = createScratchFile(dir.path().string() + "/");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(fs::path(a->path()).parent_path(), dir.path());
  EXPECT_EQ(a->path().find("//"), std::string::npos) << a->path();
  EXPECT_NE(a->path(), b->path());
}

TEST(ScratchFileTest, MoveTransfersOwnership) {
  testing::TempDir dir;
  auto a = createScratchFile(dir.path().string());
  ASSERT_TRUE(a);
  const std::string path = a->path();
  files::NewFile moved = std::move(*a);
  // Were the path still owned by the moved-from object, its destruction here would delete the file
  // that moved now holds.
  a = tl::make_unexpected(types::Error("gone"));  // destroys the moved-from file object
  EXPECT_TRUE(fs::exists(path));
  moved.Remove();
  EXPECT_FALSE(fs::exists(path));
}

TEST(ScratchFileTest, RemovalOfAVanishedFileIsHarmless) {
  testing::TempDir dir;
  auto a = createScratchFile(dir.path().string());
  ASSERT_TRUE(a);
  fs::remove(a->path());
  a->Remove();  // nothing to do, nothing thrown
}

TEST(ScratchFileTest, FailuresEndAtOnce) {
  testing::TempDir dir;
  auto missing = createScratchFile((dir.path() / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("no such file or directory"), std::string::npos) << missing.error().text;

  fs::create_directory(dir.path() / "ro");
  // Read and search without write: the directory can be entered, but no file can be made in it.
  fs::permissions(dir.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {  // root writes anywhere
    auto readonly = createScratchFile((dir.path() / "ro").string());
    ASSERT_FALSE(readonly);
    EXPECT_NE(readonly.error().text.find("permission denied"), std::string::npos) << readonly.error().text;
  }
}

TEST(ScratchDirectoryTest, LocationThenTmpdirThenTmp) {
  const char* saved = std::getenv("TMPDIR");
  // Copied, because the setenv calls below may invalidate the pointer that getenv returned.
  const std::string old = saved ? saved : "";

  ::setenv("TMPDIR", "/var/x", 1);
  // A given location wins over TMPDIR and is returned as it stands, even when relative.
  EXPECT_EQ(scratchDirectory("var/tmp"), "var/tmp");
  EXPECT_EQ(scratchDirectory(""), "/var/x");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(scratchDirectory(""), "/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(scratchDirectory(""), "/tmp");

  // If TMPDIR was not set before, the unsetenv above has already restored that state.
  if (saved) ::setenv("TMPDIR", old.c_str(), 1);
}

}  // namespace
}  // namespace tts
