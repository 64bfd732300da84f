// SPDX-License-Identifier: MIT
#include "cmd/tts/scratch_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "cmd/tts/result_journal.h"
#include "cmd/tts/scratch_file.h"
#include "pkg/logging/logging.h"

namespace tts {
namespace {

// mkdir -p: every missing part of path made with mode (less the umask).
// The error is the system's message, after the part that failed when that
// is a parent ("/srv/file: not a directory").
tl::expected<void, types::Error> makeDirectories(const std::string& path, mode_t mode) {
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      const std::string reason = types::SystemErrorText(errno);
      return tl::make_unexpected(types::Error(at == std::string::npos ? reason : part + ": " + reason));
    }
    if (at == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return tl::make_unexpected(types::Error(types::SystemErrorText(errno)));
  if (!S_ISDIR(st.st_mode)) return tl::make_unexpected(types::Error(types::SystemErrorText(ENOTDIR)));
  return {};
}

// Whether programs other than this service may put files into dir: it is
// the system's temporary directory, or others may write into it.
bool sharedDirectory(const std::string& dir, const struct stat& st) {
  if ((st.st_mode & (S_IWOTH | S_ISVTX)) != 0) return true;
  for (const std::string& system : {scratchDirectory(""), std::string("/tmp"), std::string("/var/tmp")}) {
    char* a = ::realpath(system.c_str(), nullptr);
    char* b = ::realpath(dir.c_str(), nullptr);
    const bool same = a != nullptr && b != nullptr && std::string_view(a) == b;
    std::free(a);
    std::free(b);
    if (same) return true;
  }
  return false;
}

// Removes the scratch files in the directory open at dir_fd: all of them,
// or (young_limit > 0) only those last changed longer ago than that.
void sweep(int dir_fd, std::chrono::seconds young_limit, ScratchSetup& setup) {
  const int fd = ::dup(dir_fd);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    if (fd >= 0) ::close(fd);
    logging::Warnf("scratch directory {} cannot be read: {}", setup.directory, types::SystemErrorText(errno));
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (isScratchName(e->d_name) || isJournalName(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  const auto now = std::chrono::system_clock::now();
  setup.removed = 0;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (young_limit.count() > 0) {
      // A live request's file was made, or last written, within the limit.
      const auto written = std::chrono::seconds(st.st_mtim.tv_sec);
      if (now.time_since_epoch() - written <= young_limit) {
        ++setup.kept;
        continue;
      }
    }
    if (isJournalName(name)) {
      // A "file" result that a killed request left beside its target.
      if (removeJournaled(dir_fd, name)) ++setup.results_removed;
    } else if (::unlinkat(dir_fd, name.c_str(), 0) == 0) {
      ++setup.removed;
    }
  }
}

}  // namespace

ScratchSetup prepareScratchDirectory(const std::string& location, std::chrono::seconds engine_limit,
                                     std::chrono::seconds recode_limit) {
  ScratchSetup setup;
  setup.directory = scratchDirectory(location);
  const std::string& dir = setup.directory;
  const bool configured = !location.empty();

  struct stat st {};
  // Missing, or a part of its path is no directory: what mkdir says names
  // the part at fault.
  if (configured && ::stat(dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    if (auto made = makeDirectories(dir, 0700); !made) {
      logging::Errorf("scratch directory {} cannot be created: {}", dir, made.error().text);
      return setup;
    }
    setup.created = true;
    logging::Infof("Created the scratch directory {}", dir);
  }
  // The one real test: a scratch file made there, and removed again.
  if (auto probe = createScratchFile(dir); !probe) {
    logging::Errorf("scratch directory {} cannot be written: {}", dir, probe.error().text);
    return setup;
  }
  setup.usable = true;
  if (!configured) return setup;

  types::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0 || ::fstat(dir_fd.get(), &st) != 0) return setup;
  if (sharedDirectory(dir, st)) {
    logging::Infof("Scratch directory {} is shared with other programs: files left by an earlier run are not swept",
                   dir);
    return setup;
  }
  // Alone when no other instance holds the directory; where the file system
  // cannot lock it, as if not alone.
  const bool alone = ::flock(dir_fd.get(), LOCK_EX | LOCK_NB) == 0;
  sweep(dir_fd.get(), alone ? std::chrono::seconds(0) : engine_limit + recode_limit + kScratchMargin, setup);
  // Held from now on, shared with the other instances.
  if (::flock(dir_fd.get(), LOCK_SH | LOCK_NB) == 0) setup.lock = std::move(dir_fd);
  if (setup.removed < 0) return setup;
  if (setup.results_removed > 0) {
    logging::Infof("Removed {} partial \"file\" results left by an earlier run (journal in {})",
                   setup.results_removed, dir);
  }
  if (setup.kept > 0) {
    logging::Infof("Removed {} scratch files left by an earlier run from {}; kept {} younger ones that another "
                   "running instance may be using",
                   setup.removed, dir, setup.kept);
  } else {
    logging::Infof("Removed {} scratch files left by an earlier run from {}", setup.removed, dir);
  }
  return setup;
}

}  // namespace tts
