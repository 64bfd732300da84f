// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "pkg/files/files.h"

namespace tts::files {
namespace {

// Makes a file under a drawn name that nothing else holds, and owns it until it is renamed into
// place or removed. Create opens a fresh file and Adopt renames an existing one; both go through
// drawNames, which draws again only when the name is taken. The resulting object holds the path
// and, after Create, an open descriptor. Whatever it still holds at destruction is closed and
// unlinked, so only a successful RenameOver leaves the file behind.
uint64_t randomNumber() {
  uint64_t n = 0;
  if (::getrandom(&n, sizeof n, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof n)) return n;
  // Entropy not ready yet (early boot): a seeded generator per thread.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

std::string randomPath(std::string_view dir, const NewFileForm& form) {
  // An empty dir gets no slash: the name is then relative to the working directory, not under the
  // root.
  const std::string_view slash = dir.empty() || dir.ends_with('/') ? "" : "/";
  const uint64_t n = randomNumber();
  if (form.random == RandomName::kDecimal) {
    // The cast keeps the low 32 bits, so the number is 0 to 4294967295, without padding.
    return fmt::format("{}{}{}{}{}", dir, slash, form.prefix, static_cast<uint32_t>(n), form.suffix);
  }
  return fmt::format("{}{}{}{:016x}{}", dir, slash, form.prefix, n, form.suffix);
}

// Draws names for a new file in path until make(path) gives 0, or an error
// number other than EEXIST, or the attempts are used up; returns the last.
template <typename Make>
int drawNames(std::string_view dir, const NewFileForm& form, std::string& path, const Make& make) {
  // Starting at EEXIST lets the loop begin; with no attempts allowed, make never runs and EEXIST
  // is returned.
  int err = EEXIST;
  for (int attempt = 0; attempt < form.attempts && err == EEXIST; ++attempt) {
    path = randomPath(dir, form);
    err = make(path);
  }
  return err;
}

types::Error systemError(std::string_view op, std::string_view paths, int err) {
  return types::Error(fmt::format("{} {}: {}", op, paths, types::SystemErrorText(err)));
}

}  // namespace

tl::expected<void, types::Error> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 sets no errno and would loop forever if retried, so it counts as EIO.
    if (n <= 0) return tl::make_unexpected(types::Error(types::SystemErrorText(n == 0 ? EIO : errno)));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

tl::expected<NewFile, types::Error> NewFile::Create(std::string_view dir, const NewFileForm& form,
                                                   const BeforeCreate& before_create) {
  int fd = -1;
  std::string path;
  std::optional<types::Error> refused;
  const int err = drawNames(dir, form, path, [&fd, &form, &before_create, &refused](const std::string& p) {
    if (before_create) {
      if (auto noted = before_create(p); !noted) {
        // ECANCELED ends the drawing because it is not EEXIST; Create looks at refused first, so
        // the caller gets the callback's own error.
        refused = noted.error();
        return ECANCELED;
      }
    }
    // O_EXCL fails with EEXIST on any existing name, even a dangling symlink, so no other file is
    // opened.
    fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, form.mode);
    return fd >= 0 ? 0 : errno;
  });
  if (refused) return tl::make_unexpected(*refused);
  if (err != 0) return tl::make_unexpected(systemError("create", path, err));
  return NewFile(std::move(path), fd);
}

tl::expected<NewFile, types::Error> NewFile::Adopt(const std::string& source, std::string_view dir,
                                                   const NewFileForm& form) {
  std::string path;
  const int err = drawNames(dir, form, path, [&source](const std::string& p) {
    // Without RENAME_NOREPLACE an existing file at p would be silently overwritten.
    return ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, p.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  });
  if (err != 0) return tl::make_unexpected(systemError("rename", source + " " + path, err));
  return NewFile(std::move(path), -1);
}

// Emptying other keeps its destructor from unlinking the file that now belongs here.
NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    // The file held until now is deleted; without the self check, assigning an object to itself
    // would delete its own file.
    Remove();
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

NewFile::~NewFile() { Remove(); }

tl::expected<void, types::Error> NewFile::SetMode(mode_t mode) {
  if (path_.empty()) return tl::make_unexpected(types::Error("chmod: no file"));
  const int done = fd_ >= 0 ? ::fchmod(fd_, mode) : ::chmod(path_.c_str(), mode);
  if (done != 0) return tl::make_unexpected(systemError("chmod", path_, errno));
  return {};
}

tl::expected<void, types::Error> NewFile::Close() {
  if (fd_ < 0) return {};
  // fd_ is reset even if close fails, since a second close could hit a reused number.
  if (::close(std::exchange(fd_, -1)) != 0) return tl::make_unexpected(systemError("close", path_, errno));
  return {};
}

tl::expected<void, types::Error> NewFile::RenameOver(const std::string& target) {
  if (path_.empty()) return tl::make_unexpected(types::Error("rename " + target + ": no file to rename"));
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    // The message is built before Remove, whose close and unlink may change errno.
    const types::Error error = systemError("rename", path_ + " " + target, errno);
    Remove();
    return tl::make_unexpected(error);
  }
  // Giving up the path keeps the destructor from unlinking the name; a descriptor still open stays
  // held.
  path_.clear();
  return {};
}

void NewFile::Remove() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace tts::files
