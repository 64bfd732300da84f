// SPDX-License-Identifier: MIT
// Checks that processes a test started, directly or not, have ended.
#pragma once

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tts::testing {

// Makes this process the reaper of its orphaned descendants, so that
// EndsWithin can reap (and so see the end of) a grandchild whose parent died.
inline void AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Whether pid has ended within timeout: reaped here, or gone from /proc. A
// zombie that belongs to someone else counts as alive; call AdoptOrphans
// first when the process may be orphaned.
inline bool EndsWithin(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string proc = "/proc/" + std::to_string(pid);
  while (true) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    if (::access(proc.c_str(), F_OK) != 0 && errno == ENOENT) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The pids, one a line, that a child writes to path ("echo $$ > path"),
// once count complete lines are there; empty when they do not come within
// timeout.
inline std::vector<pid_t> PidsFromFile(const std::string& path, size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::ifstream in(path);
    std::vector<pid_t> pids;
    std::string line;
    while (std::getline(in, line) && !in.eof()) pids.push_back(static_cast<pid_t>(std::stol(line)));
    if (pids.size() >= count) return pids;
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tts::testing
