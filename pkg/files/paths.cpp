// SPDX-License-Identifier: MIT
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "pkg/files/files.h"

namespace tts::files {

// Finds the temporary directory and programs through the environment, and shortens paths.
// FindProgram takes the first of ProgramCandidates that is an executable regular file. CleanPath
// works on the text alone, so a ".." after a symlink may lead elsewhere than the file system
// would.
std::string TempDirectory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

std::vector<std::string> ProgramCandidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  std::vector<std::string> files;
  if (program.empty()) return files;
  const char* env = std::getenv("PATH");
  const std::string_view path = env != nullptr ? env : "/bin:/usr/bin";
  size_t begin = 0;
  while (true) {
    // With no further colon, find gives npos and min makes it the end. An empty entry means the
    // working directory: "/bin:" gives "/bin/x" and "./x".
    const size_t end = std::min(path.find(':', begin), path.size());
    const std::string_view dir = path.substr(begin, end - begin);
    files.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
    if (end == path.size()) break;
    begin = end + 1;
  }
  return files;
}

std::optional<std::string> FindProgram(const std::string& program) {
  for (std::string& file : ProgramCandidates(program)) {
    struct stat st {};
    // Directories often pass the X_OK check too, hence the test for a regular file.
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0) return file;
  }
  return std::nullopt;
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // out may shrink by ".." only beyond this point
  if (rooted) {
    out = "/";
    r = 1;
    dotdot = 1;
  }
  const auto ends_element = [&](size_t i) { return i == n || path[i] == '/'; };
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && ends_element(r + 1)) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && ends_element(r + 2)) {
      r += 2;
      if (out.size() > dotdot) {
        // Cuts the last element with its slash: "/a/b" becomes "/a", and "a" becomes empty.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // Protects this ".." from later ones: "a/../../b" gives "../b".
        dotdot = out.size();
      }
    } else {
      // A rooted out of size 1 is the "/" itself and needs no second slash.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      while (r < n && path[r] != '/') out += path[r++];
    }
  }
  return out.empty() ? "." : out;
}

}  // namespace tts::files
