#include "cmd/tts/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tts {
namespace {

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
  ASSERT_EQ(::dup2(fd, 57), 57);
  ::close(fd);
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
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ::sigaction(SIGTERM, &ignore, &old);
  auto killed = runProgram("sh", {"-c", "kill -TERM $$; exit 0"});
  ::sigaction(SIGTERM, &old, nullptr);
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
    pid = child->pid();
  }
  // Reaped: the pid is no longer our child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace tts
