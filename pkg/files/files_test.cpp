// SPDX-License-Identifier: MIT
#include "pkg/files/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/service.h"

namespace tts::files {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Sets an environment variable (nullopt: unsets it) for the life of the
// object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string at once, because the pointer from getenv may stop
    // being valid when setenv or unsetenv runs.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty old_ means the variable was not set before. It is then unset again rather than set
    // to "", since TempDirectory and ProgramCandidates are tested for the unset case separately.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

mode_t Mode(const std::string& path) {
  struct stat st {};
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits. A
  // file that cannot be examined gives 0, which matches none of the modes expected here.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(NewFileTest, NamesAndModes) {
  testing::TempDir dir;
  // The umask belongs to the whole process and is fixed so that the expected modes hold on every
  // machine: 0666 less 022 is 0644, and 0600 loses nothing.
  const mode_t old_mask = ::umask(022);
  const std::string d = dir.path().string();
  const struct {
    const char* name;
    std::string dir;
    NewFileForm form;
    // Matched against the whole path. The decimal form allows up to ten digits, the length of
    // 4294967295, and no leading zero except in "0" itself.
    std::string pattern;
    mode_t mode;
  } cases[] = {
      {"decimal", d, {.suffix = ".wav", .random = RandomName::kDecimal}, d + "/(0|[1-9][0-9]{0,9})\\.wav", 0600},
      {"hex", d, {.prefix = ".tts-", .suffix = ".mp3", .mode = 0666}, d + "/\\.tts-[0-9a-f]{16}\\.mp3", 0644},
      {"trailing slash", d + "/", {.prefix = ".tmp-"}, d + "/\\.tmp-[0-9a-f]{16}", 0600},
  };
  for (const auto& c : cases) {
    // Declared outside the block so that the name is still known after the file's owner has been
    // destroyed.
    std::string path;
    {
      auto f = NewFile::Create(c.dir, c.form);
      ASSERT_TRUE(f) << c.name << ": " << f.error().text;
      path = f->path();
      EXPECT_TRUE(std::regex_match(path, std::regex(c.pattern))) << c.name << ": " << path;
      EXPECT_EQ(Mode(path), c.mode) << c.name;
      EXPECT_GE(f->fd(), 0) << c.name;
    }
    EXPECT_FALSE(fs::exists(path)) << c.name << ": removed with its owner";
  }
  ::umask(old_mask);

  // An empty directory is the working directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  {
    auto f = NewFile::Create("", {.prefix = "x-"});
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->path().starts_with("x-")) << f->path();
    EXPECT_TRUE(fs::exists(dir.path() / f->path()));
  }
  // The path made above is relative, so its owner must be destroyed before this line; from another
  // working directory the removal would look for the file in the wrong place.
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// SetMode gives exactly the bits asked, whatever the umask, open or closed.
TEST(NewFileTest, SetModeIgnoresTheUmask) {
  testing::TempDir dir;
  // With this mask 0666 is created as 0640, which differs from both modes set later, so a SetMode
  // without effect would be noticed.
  const mode_t old_mask = ::umask(027);
  auto f = NewFile::Create(dir.path().string(), {.mode = 0666});
  ::umask(old_mask);
  ASSERT_TRUE(f);
  EXPECT_EQ(Mode(f->path()), 0640u);
  ASSERT_TRUE(f->SetMode(0644));
  EXPECT_EQ(Mode(f->path()), 0644u);
  ASSERT_TRUE(f->Close());
  // With the descriptor closed, SetMode has to reach the file by its path. The new mode differs
  // from the last one, so the check below cannot pass on the earlier result.
  ASSERT_TRUE(f->SetMode(0604));
  EXPECT_EQ(Mode(f->path()), 0604u);
}

TEST(NewFileTest, RenameOverPutsTheWholeFileInPlace) {
  testing::TempDir dir;
  const std::string target = (dir.path() / "out.txt").string();
  WriteFile(target, "old");
  auto f = NewFile::Create(dir.path().string(), {});
  ASSERT_TRUE(f);
  ASSERT_EQ(::write(f->fd(), "new", 3), 3);
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(f->fd(), -1);
  // The new content lies in the file under the random name; until the rename a reader of the
  // target still sees the old content whole.
  EXPECT_EQ(ReadFile(target), "old");
  ASSERT_TRUE(f->RenameOver(target));
  // The empty path marks that the object no longer owns a file, which is what keeps its destructor
  // from removing the target.
  EXPECT_EQ(f->path(), "");
  f = tl::make_unexpected(types::Error("gone"));  // its owner goes: the target stays
  EXPECT_EQ(ReadFile(target), "new");
  // One entry means that the target alone is left, with no file under a random name beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(NewFileTest, FailuresNameTheFilesAndLeaveNothing) {
  testing::TempDir dir;
  auto missing = NewFile::Create((dir.path() / "missing").string(), {.prefix = ".tmp-"});
  ASSERT_FALSE(missing);
  // The random part of the name cannot be known, so only the start and the end of the message are
  // compared.
  EXPECT_TRUE(missing.error().text.starts_with("create " + (dir.path() / "missing").string() + "/.tmp-"))
      << missing.error().text;
  EXPECT_TRUE(missing.error().text.ends_with(": no such file or directory")) << missing.error().text;

  // A non-empty directory cannot be replaced.
  fs::create_directories(dir.path() / "busy" / "inside");
  auto f = NewFile::Create(dir.path().string(), {.prefix = "."});
  ASSERT_TRUE(f);
  // Saved beforehand, because RenameOver clears the object's path even when it fails, and the
  // message and the removal are checked against it.
  const std::string path = f->path();
  auto renamed = f->RenameOver((dir.path() / "busy").string());
  ASSERT_FALSE(renamed);
  // The system refuses to rename a plain file over a directory. The file is then removed and the
  // object left without a path, as the next two checks show.
  EXPECT_EQ(renamed.error().text, "rename " + path + " " + (dir.path() / "busy").string() + ": is a directory");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(f->path(), "");
}

TEST(NewFileTest, MoveTransfersOwnership) {
  testing::TempDir dir;
  auto a = NewFile::Create(dir.path().string(), {});
  ASSERT_TRUE(a);
  const std::string path = a->path();
  NewFile moved = std::move(*a);
  // Assigning an error destroys the NewFile that was moved from. The file must survive this, since
  // only the object it was moved to may remove it.
  a = tl::make_unexpected(types::Error("gone"));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(moved.path(), path);
  moved.Remove();
  EXPECT_FALSE(fs::exists(path));
  moved.Remove();  // again: nothing to do
}

TEST(NewFileTest, AdoptTakesAnExistingFileUnderAFreshName) {
  testing::TempDir dir;
  const fs::path source = dir.path() / "result.wav";
  WriteFile(source, "audio");
  fs::create_directory(dir.path() / "cache");
  std::string path;
  {
    auto f = NewFile::Adopt(source.string(), (dir.path() / "cache").string(), {.prefix = ".tmp-"});
    ASSERT_TRUE(f) << f.error().text;
    path = f->path();
    EXPECT_EQ(f->fd(), -1);
    // The file was moved and not copied: the source name is gone and the content is found under
    // the new one.
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(ReadFile(path), "audio");
  }
  // Adopting brings the same ownership as creating, so the file goes with the object although the
  // test itself wrote it.
  EXPECT_FALSE(fs::exists(path));

  // The source was renamed away and then removed with its owner, so this second call has nothing
  // to rename and must fail, naming the source first.
  auto failed = NewFile::Adopt(source.string(), (dir.path() / "cache").string(), {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("rename " + source.string() + " ")) << failed.error().text;
}

TEST(TempDirectoryTest, TmpdirThenTmp) {
  {
    ScopedEnv env("TMPDIR", "/var/x");
    EXPECT_EQ(TempDirectory(), "/var/x");
  }
  {
    // Set but empty is a case of its own, apart from unset below; both must lead to "/tmp". The
    // blocks end each object before the next one saves and changes the variable.
    ScopedEnv env("TMPDIR", "");
    EXPECT_EQ(TempDirectory(), "/tmp");
  }
  ScopedEnv env("TMPDIR", std::nullopt);
  EXPECT_EQ(TempDirectory(), "/tmp");
}

TEST(ProgramSearchTest, CandidatesFollowPath) {
  {
    ScopedEnv env("PATH", "/a::/b/");
    // The empty entry between the two colons stands for the working directory and gives "./sox".
    // The entry "/b/" gives "/b//sox", because candidates are joined with a slash and not cleaned.
    EXPECT_EQ(ProgramCandidates("sox"), (std::vector<std::string>{"/a/sox", "./sox", "/b//sox"}));
    // A name that holds a slash is the only candidate, and PATH is not consulted.
    EXPECT_EQ(ProgramCandidates("bin/sox"), (std::vector<std::string>{"bin/sox"}));
    EXPECT_EQ(ProgramCandidates(""), (std::vector<std::string>{}));
  }
  ScopedEnv env("PATH", std::nullopt);
  EXPECT_EQ(ProgramCandidates("sox"), (std::vector<std::string>{"/bin/sox", "/usr/bin/sox"}));
}

// FindProgram names the file that running the program executes: what may
// not be executed is passed over, as exec passes over it.
TEST(ProgramSearchTest, FindProgramSkipsWhatCannotRun) {
  testing::TempDir dir;
  const fs::path dir_entry = dir.path() / "a";   // holds a directory named "prog"
  const fs::path plain = dir.path() / "b";       // a file without execute permission
  const fs::path runnable = dir.path() / "c";
  fs::create_directories(dir_entry / "prog");
  fs::create_directories(plain);
  fs::create_directories(runnable);
  WriteFile(plain / "prog", "#!/bin/sh\n");
  WriteFile(runnable / "prog", "#!/bin/sh\n");
  // Only this copy gets execute permission; the one in "b" has the same content, so the permission
  // alone tells them apart.
  fs::permissions(runnable / "prog", fs::perms::owner_all);

  // The two directories that must be passed over come first, so finding the program in "c" shows
  // that both were skipped. PATH is replaced whole, which keeps the machine's own programs out of
  // the search.
  ScopedEnv env("PATH", dir_entry.string() + ":" + plain.string() + ":" + runnable.string());
  EXPECT_EQ(FindProgram("prog"), (runnable / "prog").string());
  EXPECT_EQ(FindProgram("missing"), std::nullopt);
  EXPECT_EQ(FindProgram((runnable / "prog").string()), (runnable / "prog").string());
}

// A ".." cancels only a real name before it: "../../a/../b" loses "a/.." but keeps the two leading
// "..", while at the root ".." simply goes. Names that merely contain dots, such as "..x" and
// "x..", must stay as they are.
TEST(CleanPathTest, CleansLexically) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"/var//lib///spool/", "/var/lib/spool"},
      {"/var/./lib/.", "/var/lib"},
      {"/var/lib/../spool/tts.txt", "/var/spool/tts.txt"},
      {"/../tts.txt", "/tts.txt"},
      {"spool/tts.txt", "spool/tts.txt"},
      {"./spool/../tts.txt", "tts.txt"},
      {"../../a/../b", "../../b"},
      {"a/..", "."},
      {"..", ".."},
      {".hidden/..x/x..", ".hidden/..x/x.."},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tts::files
