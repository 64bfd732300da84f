// A child process started with posix_spawnp: no shell, no inherited
// descriptors beyond the null device on standard input, output and error.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "pkg/types/types.h"

namespace tts {

// One running child. The destructor waits for it if nobody did (a child is
// never left unreaped). Not thread-safe per object.
class Subprocess {
 public:
  // Starts program, searched through PATH when it has no "/", with args as
  // its arguments after the program name, each one argument as given. The
  // child gets the service's environment and working directory, the default
  // action for every signal and an empty signal mask. Returns the error
  // "start PROGRAM: <system message>" when it cannot be started (also when
  // the program is not found).
  static tl::expected<Subprocess, types::Error> Start(const std::string& program,
                                                      const std::vector<std::string>& args);

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess();

  pid_t pid() const { return pid_; }

  // Waits, without a time-out, until the child has ended and returns its exit
  // status, or 128 plus the signal number when a signal ended it. Calling it
  // again returns the same status.
  tl::expected<int, types::Error> Wait();

 private:
  explicit Subprocess(pid_t pid) : pid_(pid) {}

  pid_t pid_ = -1;  // -1 once reaped or moved from
  int status_ = -1;
};

// Kills, with SIGKILL, every child started by Subprocess that has not been
// reaped yet, and its process group when it has one of its own. Their owners
// still reap them (Wait then gives 128 + 9). For a service that stops and
// cannot wait for them. Thread-safe.
void killSubprocesses();

// Starts program with args and waits for it: the exit status, or why it
// could not be started or waited for.
tl::expected<int, types::Error> runProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace tts
