#include "cmd/tts/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

extern char** environ;

namespace tts {
namespace {

// The children that have been started and not yet reaped, for
// killSubprocesses: a pid leaves before it is reaped, so it is never one
// that the system has given to another process meanwhile.
std::mutex children_mu;
std::set<pid_t> children;  // guarded by children_mu

void forgetChild(pid_t pid) {
  std::scoped_lock lock(children_mu);
  children.erase(pid);
}

// Owns the spawn attributes and file actions for the duration of one spawn.
class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    if (!ok_) return;
    if (::posix_spawnattr_init(&attr_) != 0) {
      ::posix_spawn_file_actions_destroy(&actions_);
      ok_ = false;
    }
  }
  ~SpawnSetup() {
    if (!ok_) return;
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard streams on the null device, every other descriptor closed,
  // signals as a freshly started program expects them.
  int Prepare() {
    if (!ok_) return ENOMEM;
    int err = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (err == 0) err = ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    if (err == 0) err = ::posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (err != 0) return err;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    err = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (err == 0) err = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (err == 0) err = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    return err;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  bool ok_ = false;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

tl::expected<Subprocess, types::Error> Subprocess::Start(const std::string& program,
                                                         const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  int err = setup.Prepare();
  pid_t pid = -1;
  if (err == 0) err = ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (err != 0) return tl::make_unexpected(types::Error("start " + program + ": " + types::SystemErrorText(err)));
  {
    std::scoped_lock lock(children_mu);
    children.insert(pid);
  }
  return Subprocess(pid);
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    if (pid_ != -1) (void)Wait();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
  }
  return *this;
}

Subprocess::~Subprocess() {
  // Reap the child if nobody waited for it.
  if (pid_ != -1) (void)Wait();
}

tl::expected<int, types::Error> Subprocess::Wait() {
  if (pid_ == -1) {
    if (status_ >= 0) return status_;
    return tl::make_unexpected(types::Error("wait: no child"));
  }
  // Wait for the end without reaping, so that killSubprocesses cannot hit
  // a reused pid, then reap.
  siginfo_t info{};
  int ended;
  do {
    ended = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (ended < 0 && errno == EINTR);
  forgetChild(pid_);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    const int err = errno;
    pid_ = -1;
    return tl::make_unexpected(types::Error("wait: " + types::SystemErrorText(err)));
  }
  pid_ = -1;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

void killSubprocesses() {
  std::scoped_lock lock(children_mu);
  for (const pid_t pid : children) {
    ::kill(-pid, SIGKILL);  // its group, where it has one
    ::kill(pid, SIGKILL);
  }
}

tl::expected<int, types::Error> runProgram(const std::string& program, const std::vector<std::string>& args) {
  auto child = Subprocess::Start(program, args);
  if (!child) return tl::make_unexpected(child.error());
  return child->Wait();
}

}  // namespace tts
