// Scratch files of one audio request: created new and exclusively in the
// scratch directory, removed again when their owner goes away.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "pkg/types/types.h"

namespace tts {

// The directory for scratch files: location when it is not empty, else
// $TMPDIR when that is set and not empty, else "/tmp".
std::string scratchDirectory(std::string_view location);

// Whether name is one that ScratchFile gives: "<decimal>.wav".
bool isScratchName(std::string_view name);

// An empty file "<dir>/<random decimal>.wav" with permission bits 0600 (less
// the process's umask), owned by this object: the destructor removes it,
// ignoring a failure. Only its path is used; no descriptor is kept open.
// Not thread-safe per object; creating files concurrently is safe.
class ScratchFile {
 public:
  // Creates the file; a name that exists already is drawn again, up to 10000
  // attempts. Any other failure ends the attempt with an error naming the
  // path and the system's message.
  static tl::expected<ScratchFile, types::Error> Create(std::string_view dir);

  ScratchFile(ScratchFile&& other) noexcept;
  ScratchFile& operator=(ScratchFile&& other) noexcept;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile();

  const std::string& path() const { return path_; }

  // Removes the file now; a failing removal is ignored.
  void Remove();

 private:
  explicit ScratchFile(std::string path) : path_(std::move(path)) {}

  std::string path_;  // empty once removed or moved from
};

}  // namespace tts
