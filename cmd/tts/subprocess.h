// SPDX-License-Identifier: MIT
// A child process started with vfork and exec: no shell, no inherited
// descriptors beyond the null device on standard input, output and error,
// its own process group, and killed when the thread that started it ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "pkg/types/types.h"

namespace tts {

// What a child may take. The defaults limit nothing.
struct SubprocessLimits {
  // From the start; when it has passed, Wait kills the child's process group
  // with SIGKILL. Zero: no limit.
  std::chrono::milliseconds time_limit{0};
  // RLIMIT_FSIZE in the child: no file it writes grows beyond this many
  // bytes (the write that would is refused and SIGXFSZ ends the child); the
  // child also writes no core file. Zero: no limit.
  uint64_t output_size_limit = 0;
};

// One running child. The destructor waits for it (within its time limit) if
// nobody did: a child is never left unreaped. Not thread-safe per object.
//
// The child is made with vfork, not posix_spawn, because it has to set up
// what posix_spawn cannot: PR_SET_PDEATHSIG, so that it gets SIGKILL when
// the service dies (or rather, when the thread that started it ends, so
// start children from a thread that lives as long as the service), and its
// resource limits. Between vfork and exec it only makes system calls, on
// data prepared before; all signals are blocked across the vfork so that no
// handler of the service runs in the child.
class Subprocess {
 public:
  // Starts program, searched through PATH when it has no "/" (as execvp
  // does, without its shell fallback), with args as its arguments after the
  // program name, each one argument as given. The child gets the service's
  // environment and working directory, the default action for every signal,
  // an empty signal mask, a process group of its own (its pid) and limits.
  // Returns the error "start PROGRAM: <system message>" when it cannot be
  // started (also when the program is not found).
  static tl::expected<Subprocess, types::Error> Start(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const SubprocessLimits& limits = {});

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess();

  pid_t pid() const { return pid_; }

  // Waits until the child has ended and returns its exit status, or 128
  // plus the signal number when a signal ended it. When the time limit
  // passes first, kills the child's process group with SIGKILL, reaps the
  // child and returns the error "PROGRAM timed out after N s". Calling it
  // again returns the same result.
  tl::expected<int, types::Error> Wait();

 private:
  Subprocess(std::string program, pid_t pid, int pidfd, std::chrono::steady_clock::time_point deadline,
             std::chrono::milliseconds time_limit);
  // Waits for the child's end until the deadline; false when it passed.
  bool AwaitEnd();
  void Close();

  std::string program_;
  pid_t pid_ = -1;  // -1 once reaped or moved from
  int pidfd_ = -1;  // readable once the child has ended; -1 when unused
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds time_limit_{0};
  int status_ = -1;
  bool timed_out_ = false;
};

// Kills, with SIGKILL, every child started by Subprocess that has not been
// reaped yet, with its process group. Their owners still reap them (Wait
// then gives 128 + 9). For a service that stops and cannot wait for them.
// Thread-safe.
void killSubprocesses();

// Starts program with args and limits and waits for it: the exit status, or
// why it could not be started, waited for or was killed.
tl::expected<int, types::Error> runProgram(const std::string& program, const std::vector<std::string>& args,
                                           const SubprocessLimits& limits = {});

}  // namespace tts
