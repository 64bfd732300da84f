// SPDX-License-Identifier: MIT
// Package files: the one home of the file facilities the service shares: a
// file made under a random name and put in place by a rename (NewFile),
// writing a buffer whole, the temporary directory, the search for a program
// through PATH, and lexical cleaning of a path. Thread-safe, apart from one
// NewFile object used from two threads.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "pkg/types/types.h"

namespace tts::files {

// The random part of a new file's name.
enum class RandomName {
  kDecimal,  // an unsigned 32-bit number in decimal, without leading zeros
  kHex,      // 16 lower-case hexadecimal digits (64 bits)
};

// How a new file is named and made: "<prefix><random><suffix>".
struct NewFileForm {
  std::string_view prefix = {};
  std::string_view suffix = {};
  RandomName random = RandomName::kHex;
  mode_t mode = 0600;  // permission bits, less the umask
  int attempts = 100;  // names drawn in all while the name exists already
};

// Called with each path drawn for a new file, before the file is made there
// (to record the name where a later run finds it); an error ends the
// creation with it.
using BeforeCreate = std::function<tl::expected<void, types::Error>(const std::string& path)>;

// A file that this object made under a random name and owns: the destructor
// closes its descriptor and removes it, unless RenameOver put it in place.
// Not thread-safe per object; making files concurrently is safe.
class NewFile {
 public:
  // Creates "<dir>/<form's name>" new and exclusively, open for reading and
  // writing (close-on-exec). The "/" is left out when dir is empty (the
  // working directory) or ends with one. A name that exists already is drawn
  // again, up to form.attempts in all; any other failure ends at once with
  // the error "create PATH: <system message>".
  static tl::expected<NewFile, types::Error> Create(std::string_view dir, const NewFileForm& form,
                                                    const BeforeCreate& before_create = {});

  // Renames the existing file source to a fresh name in dir, made as Create
  // makes one, never replacing a file; the object owns it from then on, with
  // no descriptor open. An error "rename SOURCE PATH: <system message>",
  // source untouched, when it cannot be renamed there (another file system).
  static tl::expected<NewFile, types::Error> Adopt(const std::string& source, std::string_view dir,
                                                   const NewFileForm& form);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Empty once renamed, removed or moved from.
  const std::string& path() const { return path_; }
  // The open descriptor; -1 once closed.
  int fd() const { return fd_; }

  // Gives the file exactly the permission bits mode, whatever the umask
  // (through the open descriptor, else by path). An error "chmod PATH:
  // <system message>".
  tl::expected<void, types::Error> SetMode(mode_t mode);

  // Closes the descriptor; the file stays. An error "close PATH: <system
  // message>" when the close reports one (the file system may write then).
  tl::expected<void, types::Error> Close();

  // Renames the file over target, which must lie on the same file system;
  // the file is then target's and no longer this object's (an open
  // descriptor stays open until Close or the destructor). On error ("rename
  // PATH TARGET: <system message>") the file is removed, target untouched.
  tl::expected<void, types::Error> RenameOver(const std::string& target);

  // Closes the descriptor and removes the file now; a failing removal is
  // ignored.
  void Remove();

 private:
  NewFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_ = -1;
};

// Writes all of data to fd, going on after partial writes and interrupted
// calls. The error is the system's message for the write that failed ("no
// space left on device"); a write that takes nothing is an I/O error.
tl::expected<void, types::Error> WriteAll(int fd, std::string_view data);

// The system's temporary directory: $TMPDIR when that is set and not empty,
// else "/tmp". Read each time.
std::string TempDirectory();

// The files that running program tries, in order, as execvp does: program
// itself when it holds a "/", else program in each directory of $PATH
// ("/bin:/usr/bin" when PATH is unset), an empty entry being the working
// directory ("./program"). Empty for an empty program.
std::vector<std::string> ProgramCandidates(const std::string& program);

// The first of ProgramCandidates(program) that is a regular file this
// process may execute; nullopt when there is none.
std::optional<std::string> FindProgram(const std::string& program);

// The lexically shortest path equal to path: repeated "/" collapse, "."
// elements go, "name/.." pairs go, ".." at the root goes, no trailing "/";
// "" gives ".". Symbolic links are not looked at.
std::string CleanPath(const std::string& path);

}  // namespace tts::files
