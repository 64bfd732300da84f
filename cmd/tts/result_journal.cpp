// SPDX-License-Identifier: MIT
#include "cmd/tts/result_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "cmd/tts/output_file.h"

namespace tts {
namespace {

// Keeps one small file per "file" result in flight, holding the temporary path and a closing
// newline. createJournalEntry makes it empty, journalPath fills it, and removeJournaled reads it
// back at a later start. The newline marks a complete write: without it the path is not acted on.
constexpr std::string_view kJournalSuffix = ".pending";
// More than any path the file system takes.
constexpr size_t kMaxEntryBytes = 8192;

// "a" gives ".", "/a" gives "/", "/x/a" gives "/x".
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool isJournalName(std::string_view name) {
  if (!name.ends_with(kJournalSuffix)) return false;
  name.remove_suffix(kJournalSuffix.size());
  // One to ten digits without a leading zero: "0.pending" and "120.pending" pass, "007.pending"
  // and ".pending" do not.
  if (name.empty() || name.size() > 10 || (name[0] == '0' && name.size() > 1)) return false;
  for (const char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

tl::expected<files::NewFile, types::Error> createJournalEntry(std::string_view dir) {
  return files::NewFile::Create(
      dir, {.suffix = kJournalSuffix, .random = files::RandomName::kDecimal, .mode = 0600, .attempts = 10000});
}

tl::expected<void, types::Error> journalPath(const files::NewFile& entry, const std::string& path) {
  const std::string line = path + "\n";
  // Without the truncation a shorter path would keep the tail of a longer one; without the seek
  // the write would start at the old offset, behind zero bytes.
  if (::ftruncate(entry.fd(), 0) != 0 || ::lseek(entry.fd(), 0, SEEK_SET) != 0) {
    return tl::make_unexpected(types::Error(fmt::format("write {}: {}", entry.path(), types::SystemErrorText(errno))));
  }
  if (auto written = files::WriteAll(entry.fd(), line); !written) {
    return tl::make_unexpected(types::Error(fmt::format("write {}: {}", entry.path(), written.error().text)));
  }
  return {};
}

bool removeJournaled(int dir_fd, const std::string& name) {
  // O_NONBLOCK keeps a FIFO of this name from blocking the open before the type check below.
  const types::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size > static_cast<off_t>(kMaxEntryBytes)) {
    return false;
  }
  char buf[kMaxEntryBytes];
  const ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
  if (n < 0) return false;
  std::string path(buf, static_cast<size_t>(n));
  // An entry of a request that was killed before it wrote a path is empty.
  bool removed = false;
  if (!path.empty() && path.back() == '\n') {
    path.pop_back();
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // A NUL would cut the name short in the system calls, so they would act on another name than
    // the one checked here.
    if (path.find('\n') == std::string::npos && path.find('\0') == std::string::npos && isPendingFileName(base)) {
      // Check and removal go through one descriptor, so both act on the same directory even if its
      // path is renamed meanwhile.
      const types::UniqueFd dir(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat target {};
      if (dir.get() >= 0 && ::fstatat(dir.get(), base.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(target.st_mode) && target.st_uid == ::geteuid()) {
        removed = ::unlinkat(dir.get(), base.c_str(), 0) == 0;
      }
    }
  }
  ::unlinkat(dir_fd, name.c_str(), 0);
  // By now the removal of the entry has been tried even when its file was gone or refused.
  return removed;
}

}  // namespace tts
