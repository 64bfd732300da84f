// SPDX-License-Identifier: MIT
#include "cmd/tts/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "pkg/files/files.h"
#include "pkg/sync/sync.h"

extern char** environ;

namespace tts {
namespace {

using Clock = std::chrono::steady_clock;

// The children that have been started and not yet reaped, for
// killSubprocesses: a pid leaves before it is reaped, so it is never one
// that the system has given to another process meanwhile.
sync::Mutex children_mu;
std::set<pid_t> children TTS_GUARDED_BY(children_mu);

void rememberChild(pid_t pid) {
  sync::MutexLock lock(children_mu);
  children.insert(pid);
}

void forgetChild(pid_t pid) {
  sync::MutexLock lock(children_mu);
  children.erase(pid);
}

// Everything the child needs, prepared before the fork: the child allocates
// nothing and calls only async-signal-safe functions.
struct ChildPlan {
  std::vector<const char*> files;
  std::vector<char*> argv;
  char** envp = nullptr;
  pid_t parent = -1;
  int error_fd = -1;  // close-on-exec; receives errno when the child fails
  uint64_t output_size_limit = 0;
  rlim_t open_max = 1024;  // where closing stops when close_range is missing
};

[[noreturn]] void childFail(int fd, int err) {
  (void)!::write(fd, &err, sizeof err);
  ::_exit(127);
}

void closeRange(unsigned first, unsigned last, rlim_t open_max) {
  if (first > last) return;
  if (::close_range(first, last, 0) == 0) return;
  for (rlim_t fd = first; fd <= last && fd < open_max; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void runChild(const ChildPlan& p) {
  int fd = p.error_fd;
  if (fd < 3) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) ::_exit(127);

  // Its own process group, so that a time-out kills whatever it started too.
  ::setpgid(0, 0);
  // Dies with the thread that started it. If the parent went already, the
  // signal will never come: leave now.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(fd, errno);
  if (::getppid() != p.parent) ::_exit(127);

  const int in = ::open("/dev/null", O_RDONLY);
  if (in < 0) childFail(fd, errno);
  if (in != 0 && ::dup2(in, 0) < 0) childFail(fd, errno);
  const int out = ::open("/dev/null", O_WRONLY);
  if (out < 0) childFail(fd, errno);
  if (out != 1 && ::dup2(out, 1) < 0) childFail(fd, errno);
  if (::dup2(1, 2) < 0) childFail(fd, errno);
  closeRange(3, static_cast<unsigned>(fd) - 1, p.open_max);
  closeRange(static_cast<unsigned>(fd) + 1, ~0U, p.open_max);

  if (p.output_size_limit != 0) {
    const rlimit fsize{p.output_size_limit, p.output_size_limit};
    const rlimit core{0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0 || ::setrlimit(RLIMIT_CORE, &core) != 0) childFail(fd, errno);
  }

  // Exec keeps ignored signals ignored and the mask as it is: reset both.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // As execvp: go on past files that are missing or not executable.
  int err = ENOENT;
  bool denied = false;
  for (const char* file : p.files) {
    ::execve(file, p.argv.data(), p.envp);
    err = errno;
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
      break;
    }
  }
  childFail(fd, denied && (err == ENOENT || err == ENOTDIR) ? EACCES : err);
}

// vfork: the child borrows the parent's memory until it execs, so starting
// sox costs no copy of the service's page tables (fork took several
// milliseconds per request here, and copy-on-write faults in the running
// service after it). The calling thread is suspended until then; the child
// only makes system calls, changes nothing of the parent's memory but errno,
// and ends in execve or _exit.
pid_t spawnChild(const ChildPlan& plan) {
  const pid_t pid = ::vfork();
  if (pid == 0) runChild(plan);
  return pid;
}

int waitRetrying(pid_t pid, int* status) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? errno : 0;
}

}  // namespace

tl::expected<Subprocess, types::Error> Subprocess::Start(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const SubprocessLimits& limits) {
  const auto fail = [&program](int err) {
    return tl::make_unexpected(types::Error("start " + program + ": " + types::SystemErrorText(err)));
  };

  // As execvp: each file of the PATH search in turn.
  const std::vector<std::string> candidates = files::ProgramCandidates(program);
  ChildPlan plan;
  for (const auto& f : candidates) plan.files.push_back(f.c_str());
  plan.argv.reserve(args.size() + 2);
  plan.argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) plan.argv.push_back(const_cast<char*>(arg.c_str()));
  plan.argv.push_back(nullptr);
  plan.envp = environ;
  plan.parent = ::getpid();
  plan.output_size_limit = limits.output_size_limit;
  if (rlimit nofile{}; ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    plan.open_max = nofile.rlim_cur;
  }

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(errno);
  plan.error_fd = pipe_fds[1];

  // No handler of ours may run in the child before it has reset them.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = spawnChild(plan);
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return fail(fork_err);
  }
  // Also here, so that the group exists before anyone signals it.
  ::setpgid(pid, pid);

  // The pipe closes on exec; an errno arrives when the child failed before.
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(pipe_fds[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  if (n != 0) {
    int status;
    (void)waitRetrying(pid, &status);
    return fail(n == sizeof child_err ? child_err : EPIPE);
  }

  rememberChild(pid);
  int pidfd = -1;
  // Through syscall: glibc 2.36's <sys/pidfd.h> cannot be used from C++.
  if (limits.time_limit.count() > 0) pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return Subprocess(program, pid, pidfd, Clock::now() + limits.time_limit, limits.time_limit);
}

Subprocess::Subprocess(std::string program, pid_t pid, int pidfd, Clock::time_point deadline,
                       std::chrono::milliseconds time_limit)
    : program_(std::move(program)), pid_(pid), pidfd_(pidfd), deadline_(deadline), time_limit_(time_limit) {}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : program_(std::move(other.program_)),
      pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      deadline_(other.deadline_),
      time_limit_(other.time_limit_),
      status_(other.status_),
      timed_out_(other.timed_out_) {}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    if (pid_ != -1) (void)Wait();
    Close();
    program_ = std::move(other.program_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    deadline_ = other.deadline_;
    time_limit_ = other.time_limit_;
    status_ = other.status_;
    timed_out_ = other.timed_out_;
  }
  return *this;
}

Subprocess::~Subprocess() {
  // Reap the child if nobody waited for it.
  if (pid_ != -1) (void)Wait();
  Close();
}

void Subprocess::Close() {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

bool Subprocess::AwaitEnd() {
  if (time_limit_.count() <= 0) return true;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      const int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (r > 0) return true;
      if (r == 0 && left.count() <= 0) return false;
      if (r < 0 && errno != EINTR) Close();  // go on polling below
      continue;
    }
    // Without a pidfd: look every 10 ms, leaving the child waitable.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR) {
      return true;  // let waitpid report it
    }
    if (info.si_pid == pid_) return true;
    if (left.count() <= 0) return false;
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
  }
}

tl::expected<int, types::Error> Subprocess::Wait() {
  const auto timedOut = [this] {
    return tl::make_unexpected(
        types::Error(fmt::format("{} timed out after {:g} s", program_, time_limit_.count() / 1000.0)));
  };
  if (pid_ == -1) {
    if (timed_out_) return timedOut();
    if (status_ >= 0) return status_;
    return tl::make_unexpected(types::Error("wait: no child"));
  }
  bool killed = false;
  if (!AwaitEnd()) {
    // The child's group, and the child itself in case it has not made the
    // group yet; it is not reaped, so its pid is still its own.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    killed = true;
  }
  // Ended (or about to, when killed), not yet reaped: forget it first.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  forgetChild(pid_);
  int st = 0;
  const int err = waitRetrying(pid_, &st);
  pid_ = -1;
  Close();
  if (err != 0) return tl::make_unexpected(types::Error("wait: " + types::SystemErrorText(err)));
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // A child that ended on its own just at the limit keeps its status.
  timed_out_ = killed && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
  if (timed_out_) return timedOut();
  return status_;
}

void killSubprocesses() {
  sync::MutexLock lock(children_mu);
  for (const pid_t pid : children) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

tl::expected<int, types::Error> runProgram(const std::string& program, const std::vector<std::string>& args,
                                           const SubprocessLimits& limits) {
  auto child = Subprocess::Start(program, args, limits);
  if (!child) return tl::make_unexpected(child.error());
  return child->Wait();
}

}  // namespace tts
