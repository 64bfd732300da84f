// SPDX-License-Identifier: MIT
// Where "file" requests may write: not onto the service's own files, not
// onto anything but a regular file or a new name, and, when an output root
// is set, only inside it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "pkg/types/types.h"

namespace tts {

// The rules for the paths of "file" requests. Filled once during start-up,
// read-only afterwards: Resolve is then thread-safe. Paths given to the
// Protect calls and to SetRoot are resolved when given (symbolic links
// followed, relative to the working directory; what does not exist yet by
// its nearest existing parent).
class OutputPaths {
 public:
  // Decides whether a name directly in a shared directory is the service's.
  using NameFilter = std::function<bool(std::string_view name)>;

  // The service's own file: a path resolving to it is refused.
  void ProtectFile(const std::string& path);

  // The service's own directory: a path resolving to it or anywhere below it
  // is refused. When the directory is shared (it holds the working
  // directory, or it is the system's temporary directory) and own is given,
  // only the names directly in it that own accepts are refused.
  void ProtectDirectory(const std::string& dir, NameFilter own = nullptr);

  // Paths must resolve to somewhere below root. An error when root does not
  // name a directory.
  tl::expected<void, types::Error> SetRoot(const std::string& root);

  // The path that a "file" request's result is to be renamed over: path with
  // every symbolic link resolved, or, for a new name, its directory
  // resolved and the name appended. An error saying why (for the log) when
  // the path is empty, names a directory, a FIFO, a device or a socket, is
  // a symbolic link that leads nowhere, lies in a directory that is not
  // there, or is refused by the rules above. Looks at the path without
  // opening it.
  tl::expected<std::string, types::Error> Resolve(const std::string& path) const;

 private:
  struct Directory {
    std::string path;  // resolved
    NameFilter own;    // set: only these names directly in it
  };

  std::vector<std::string> files_;  // resolved
  std::vector<Directory> directories_;
  std::string root_;  // resolved; empty: anywhere
};

}  // namespace tts
