// SPDX-License-Identifier: MIT
// Writing a client's file as a whole: the content goes to a temporary name
// in the target's directory and is renamed over the target only when it is
// complete, so a reader never sees a partial file and a failure leaves
// whatever was at the target untouched.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "pkg/types/types.h"

namespace tts {

// A new, empty file under a temporary name beside its target, owned by this
// object: the destructor removes it unless Commit renamed it over the
// target. Not thread-safe per object; creating files concurrently is safe.
class PendingFile {
 public:
  // Creates "<target's directory>/.tts-<random hex><extension>", where the
  // extension is the target's own (from the last "." of its name on, unless
  // the name starts there): whoever writes it by name (sox) sees the
  // target's file type. Permission bits mode when given (exactly, whatever
  // the umask), else 0666 less the umask, as a program creating the target
  // itself would give. An error when the directory cannot take the file
  // ("create PATH: <system message>", "chmod PATH: ...").
  static tl::expected<PendingFile, types::Error> Create(const std::string& target,
                                                        std::optional<mode_t> mode = std::nullopt);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  const std::string& path() const { return path_; }
  const std::string& target() const { return target_; }

  // Renames the file over the target. On error ("rename PATH: ...") the
  // temporary file is removed and the target is untouched.
  tl::expected<void, types::Error> Commit();

  // Removes the temporary file now; a failing removal is ignored.
  void Remove();

 private:
  PendingFile(std::string path, std::string target) : path_(std::move(path)), target_(std::move(target)) {}

  std::string path_;  // empty once committed, removed or moved from
  std::string target_;
};

// The permission bits written as octal text ("0644", "644"): nullopt unless
// it is one to four octal digits with nothing above 0777 (no set-id or
// sticky bit on a result file).
std::optional<mode_t> ParseFileMode(std::string_view text);

}  // namespace tts
