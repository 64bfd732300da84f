// SPDX-License-Identifier: MIT
#include "cmd/tts/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/service.h"

namespace tts {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs real programs, mostly short sh scripts, and checks what the caller gets back: exit status,
// error text, time taken and which processes are left. Where a test must follow a process it holds
// no object for, the script writes pids to a file in a temporary directory; PidsFromFile reads
// them and EndsWithin checks that each one goes. Those tests call AdoptOrphans before they start
// anything. Elsewhere waitpid on a saved pid shows whether the child was reaped.
TEST(SubprocessTest, ExitStatusAndSignal) {
  auto ok = runProgram("true", {});
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(*ok, 0);

  auto failed = runProgram("sh", {"-c", "exit 7"});
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, 7);

  auto killed = runProgram("sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, 128 + SIGTERM);
}

// With sh -c, the first argument after the script becomes $0, so the extra "sh" is not counted and
// $# is 4.
TEST(SubprocessTest, ArgumentsArePassedUnchanged) {
  // No shell in between: spaces, empty texts and wildcards arrive as given.
  auto status = runProgram("sh", {"-c", R"sh(test "$#" = 4 && test "$1" = "a b" && test -z "$2" && test "$3" = "*" &&
                                           test "$4" = '$HOME;x')sh",
                                  "sh", "a b", "", "*", "$HOME;x"});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

TEST(SubprocessTest, StandardStreamsOnNullAndNothingElseInherited) {
  // A descriptor without close-on-exec, as a careless library might leave one.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // dup2 leaves close-on-exec off on the new descriptor, so 57 would survive the exec if nothing
  // closed it.
  ASSERT_EQ(::dup2(fd, 57), 57);
  ::close(fd);
  // In a command substitution $$ is still the main shell's pid, so readlink looks at the shell's
  // descriptors and not at its own. Exit codes 10 and 11 tell which check failed.
  auto status = runProgram("sh", {"-c", R"sh(
    for n in 0 1 2; do test "$(readlink /proc/$$/fd/$n)" = /dev/null || exit 10; done
    test -e /proc/$$/fd/57 && exit 11
    exit 0)sh"});
  ::close(57);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

TEST(SubprocessTest, SignalsAreResetForTheChild) {
  // The service may ignore SIGPIPE or block signals; the child must not.
  struct sigaction ignore {};
  // An ignored signal stays ignored across exec, unlike one with a handler. Without a reset the
  // shell would survive its own kill and reach exit 0.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ::sigaction(SIGTERM, &ignore, &old);
  auto killed = runProgram("sh", {"-c", "kill -TERM $$; exit 0"});
  ::sigaction(SIGTERM, &old, nullptr);
  // Asserted only after the old action is back, so a failure here does not leave SIGTERM ignored
  // for later tests.
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, 128 + SIGTERM);
}

TEST(SubprocessTest, MissingProgram) {
  auto missing = Subprocess::Start("no-such-program-xyz", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "start no-such-program-xyz: no such file or directory");
}

TEST(SubprocessTest, DestructorReapsTheChild) {
  pid_t pid;
  {
    auto child = Subprocess::Start("true", {});
    ASSERT_TRUE(child);
    // Copied out because the object is gone after the scope. A child still running would make
    // waitpid return 0, and an unreaped one its pid; only a reaped one gives -1.
    pid = child->pid();
  }
  // Reaped: the pid is no longer our child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(SubprocessTest, ExecFailures) {
  testing::TempDir dir;
  const auto plain = dir.path() / "not-executable";
  testing::WriteFile(plain, "#!/bin/sh\n");
  // Names with a slash skip the PATH search, so the error is about that very file. A directory
  // cannot be executed and gives "permission denied" too.
  struct Case {
    std::string program;
    std::string want;
  } cases[] = {
      {plain.string(), "start " + plain.string() + ": permission denied"},
      {dir.path().string(), "start " + dir.path().string() + ": permission denied"},
      {"", "start : no such file or directory"},
      {"/no/such/dir/x", "start /no/such/dir/x: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto started = Subprocess::Start(c.program, {});
    ASSERT_FALSE(started) << c.program;
    EXPECT_EQ(started.error().text, c.want);
  }
}

TEST(SubprocessTest, TimeLimitKillsTheWholeGroup) {
  testing::AdoptOrphans();
  testing::TempDir dir;
  const std::string pids = (dir.path() / "pids").string();
  // The shell and a grandchild it started; both must go.
  const auto start = Clock::now();
  // The shell records its own pid and then that of the sleep; the final wait keeps it alive until
  // the limit strikes.
  auto status = runProgram("sh", {"-c", "echo $$ > '" + pids + "'; sleep 60 & echo $! >> '" + pids + "'; wait"},
                           {.time_limit = 300ms});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "sh timed out after 0.3 s");
  // The lower bound shows that the kill did not come early, the upper one that nobody sat out the
  // 60 s sleep.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  const auto both = testing::PidsFromFile(pids, 2, 1s);
  ASSERT_EQ(both.size(), 2u);
  for (pid_t pid : both) EXPECT_TRUE(testing::EndsWithin(pid, 2s)) << pid;
}

TEST(SubprocessTest, ChildEndingWithinTheLimitKeepsItsStatus) {
  const auto start = Clock::now();
  auto status = runProgram("sh", {"-c", "exit 3"}, {.time_limit = 10s});
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, 3);
  EXPECT_LT(Clock::now() - start, 5s);

  // The destructor too waits no longer than the limit.
  const auto again = Clock::now();
  pid_t pid;
  {
    // Nobody calls Wait, so the destructor alone has to apply the 200 ms limit at the end of this
    // scope.
    auto child = Subprocess::Start("sleep", {"60"}, {.time_limit = 200ms});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_LT(Clock::now() - again, 3s);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(SubprocessTest, OutputSizeLimit) {
  testing::TempDir dir;
  const auto out = dir.path() / "out";
  // exec turns the shell into cat, so SIGXFSZ hits the direct child. cat never runs out of input:
  // only the size limit, or the 20 s as a fallback, can end it.
  auto status = runProgram("sh", {"-c", "exec cat /dev/zero > '" + out.string() + "'"},
                           {.time_limit = 20s, .output_size_limit = 100000});
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, 128 + SIGXFSZ);
  EXPECT_EQ(std::filesystem::file_size(out), 100000u);
}

TEST(SubprocessTest, ChildDiesWithItsParent) {
  testing::AdoptOrphans();
  testing::TempDir dir;
  const std::string pids = (dir.path() / "pids").string();
  // A helper process starts the child and is then killed; nobody waits for
  // the child, which must not outlive the helper.
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  // pause keeps the starting thread, and so the child, alive until the helper gets SIGKILL. That
  // kill runs no destructor, so only the parent-death signal can end the sleep.
  if (helper == 0) {
    auto child = Subprocess::Start("sh", {"-c", "echo $$ > '" + pids + "'; exec sleep 60"});
    ::pause();
    ::_exit(0);
  }
  // The pid must be on file before the helper is killed, or there would be nothing to check.
  const auto child = testing::PidsFromFile(pids, 1, 5s);
  ::kill(helper, SIGKILL);
  ASSERT_EQ(::waitpid(helper, nullptr, 0), helper);
  // Checked only after the helper is killed and reaped, so a failure leaves no helper behind.
  ASSERT_EQ(child.size(), 1u);
  EXPECT_TRUE(testing::EndsWithin(child[0], 2s));
}

TEST(SubprocessTest, KillSubprocessesEndsRunningChildrenAndTheirGroups) {
  testing::AdoptOrphans();
  testing::TempDir dir;
  const std::string pids = (dir.path() / "pids").string();
  // The shell's own child (the sleep) is in its group and goes with it.
  auto child = Subprocess::Start("sh", {"-c", "sleep 600 & echo $! > '" + pids + "'; wait"});
  ASSERT_TRUE(child) << child.error().text;
  auto finished = runProgram("true", {});  // reaped: no longer a target
  ASSERT_TRUE(finished);
  // Waiting for the pid also makes sure that the sleep is running in the group before the kill.
  const auto sleep = testing::PidsFromFile(pids, 1, 5s);
  ASSERT_EQ(sleep.size(), 1u);
  killSubprocesses();
  // No time limit was set, so this is a plain status, 128 + 9 = 137, and not a time-out error.
  auto status = child->Wait();
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, 128 + SIGKILL);
  EXPECT_TRUE(testing::EndsWithin(sleep[0], 2s));
}

}  // namespace
}  // namespace tts
