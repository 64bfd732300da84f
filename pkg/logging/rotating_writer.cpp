// SPDX-License-Identifier: MIT
#include "pkg/logging/rotating_writer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/files/files.h"
#include "pkg/logging/backup_name.h"
#include "pkg/types/types.h"

namespace tts::logging {
namespace {

using Clock = std::chrono::system_clock;

// mkdir -p with the given permission bits (reduced by the umask).
bool MakeDirectories(std::string dir, mode_t mode) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    // Callers build their error text from errno, and the successful stat has not set it.
    errno = ENOTDIR;
    return false;
  }
  const size_t slash = dir.rfind('/');
  // Makes the parents first: for /var/log/tts it recurses to /var/log, then /var. There the slash
  // is at 0, which ends the recursion before the root; a relative name without a slash ends it
  // too.
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(dir.substr(0, slash), mode)) {
    return false;
  }
  if (::mkdir(dir.c_str(), mode) == 0) return true;
  const int err = errno;
  // Another thread or process may have made it in the meantime.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  // The second stat may have changed errno, and the caller should report why mkdir failed.
  errno = err;
  return false;
}

}  // namespace

// Turns a limit in megabytes into bytes, with 0 standing for the default of 100 megabytes. The
// bounds are compared by division before multiplying, because signed overflow is undefined; values
// out of range are clamped to the largest or smallest int64_t.
int64_t LimitBytes(int64_t size_limit_mb) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (size_limit_mb == 0) return 100 * kMegabyte;
  if (size_limit_mb > kMax / kMegabyte) return kMax;
  if (size_limit_mb < kMin / kMegabyte) return kMin;
  return size_limit_mb * kMegabyte;
}

// Gives /tmp/tts-default.log for a program named tts when the temporary directory is /tmp or
// /tmp/.
std::string DefaultLogPath() {
  std::string dir = files::TempDirectory();
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/" + program_invocation_short_name + "-default.log";
}

RotatingWriter::RotatingWriter(Options options) : options_(std::move(options)) {}

// Stops the cleanup thread before closing the file. The thread is moved out under the lock but
// joined after releasing it, because CleanupLoop needs cleanup_mu_ to see stopping_. A pass
// already running is finished; a request still waiting is dropped.
RotatingWriter::~RotatingWriter() {
  std::thread cleanup;
  {
    sync::MutexLock lock(cleanup_mu_);
    stopping_ = true;
    cleanup = std::move(cleanup_thread_);
  }
  cleanup_cv_.NotifyAll();
  if (cleanup.joinable()) cleanup.join();
  sync::MutexLock lock(mu_);
  CloseFile();
}

std::string RotatingWriter::Filename() const {
  return options_.filename.empty() ? DefaultLogPath() : options_.filename;
}

// A negative fd_ means that no file is open, and the next Write then opens one.
void RotatingWriter::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Holds mu_ from the size check to the last byte, so lines from several threads do not mix and
// size_ matches what was written. A line longer than max_bytes is refused before any file is
// touched, since rotation could not make it fit.
tl::expected<size_t, std::string> RotatingWriter::Write(std::string_view line) {
  sync::MutexLock lock(mu_);
  const int64_t n = static_cast<int64_t>(line.size());
  if (n > options_.max_bytes) {
    return tl::make_unexpected(
        fmt::format("write length {} exceeds maximum file size {}", n, options_.max_bytes));
  }
  if (fd_ < 0) {
    if (auto opened = OpenExistingOrNew(n); !opened) return tl::make_unexpected(opened.error());
  }
  // An open file may be filled exactly: with a limit of 100 and 90 bytes used, a line of 10 still
  // fits and one of 11 rotates first.
  if (size_ + n > options_.max_bytes) {
    if (auto rotated = Rotate(); !rotated) return tl::make_unexpected(rotated.error());
  }
  size_t written = 0;
  // write may take only part of the line, so the rest is sent until nothing is left.
  while (written < line.size()) {
    const ssize_t w = ::write(fd_, line.data() + written, line.size() - written);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // The part that did reach the file still counts towards the limit.
      size_ += static_cast<int64_t>(written);
      return tl::make_unexpected("write " + Filename() + ": " + types::SystemErrorText(err));
    }
    written += static_cast<size_t>(w);
  }
  size_ += static_cast<int64_t>(written);
  return written;
}

// Called by Write with mu_ held and no file open; n is the length of the line about to be written.
// Cleanup is requested here as well as after a rotation, so that backups left by earlier runs are
// pruned.
tl::expected<void, std::string> RotatingWriter::OpenExistingOrNew(int64_t n) {
  RequestCleanup();
  const std::string path = Filename();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return tl::make_unexpected("error getting log file info: " + types::SystemErrorText(errno));
  }
  // Rotate already when the first line would fill the file exactly.
  if (static_cast<int64_t>(st.st_size) + n >= options_.max_bytes) return Rotate();

  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that exists but can't be opened for writing is moved aside by OpenNew, as renaming
  // needs rights on the directory, not on the file.
  if (fd < 0) return OpenNew();
  fd_ = fd;
  // Starting from the present size makes the limit cover what earlier runs wrote.
  size_ = static_cast<int64_t>(st.st_size);
  return {};
}

// Moves a file already at the path to a backup name, then opens an empty one. Callers must have
// closed fd_ first, since it is overwritten here. On failure fd_ stays negative and the next Write
// tries again.
tl::expected<void, std::string> RotatingWriter::OpenNew() {
  const std::string path = Filename();
  const BackupPattern pattern = BackupPatternOf(path);
  if (!MakeDirectories(pattern.dir, 0744)) {
    return tl::make_unexpected("can't make directories for new logfile: " + types::SystemErrorText(errno));
  }

  mode_t mode = 0644;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // Keeps only the permission bits of the old file for the new one; the umask still applies when
    // it is created.
    mode = st.st_mode & 0777;
    // Two rotations within one millisecond must not share a backup name.
    auto when = Clock::now();
    std::string backup = BackupName(path, when);
    struct stat taken;
    // rename silently replaces an existing target, so a free name is looked for in steps of one
    // millisecond, at most 1000 of them. lstat makes a dangling symlink count as taken.
    for (int i = 0; i < 1000 && ::lstat(backup.c_str(), &taken) == 0; ++i) {
      when += std::chrono::milliseconds(1);
      backup = BackupName(path, when);
    }
    if (::rename(path.c_str(), backup.c_str()) != 0) {
      return tl::make_unexpected("can't rename log file: " + types::SystemErrorText(errno));
    }
    // The new file keeps the owner and group of the old one. When it has
    // them already (the usual case: the service made the old one too) no
    // chown is made, so that a service whose system calls exclude chown
    // (systemd's SystemCallFilter=~@privileged) still rotates.
    const int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    // This descriptor served only to create the file, so that its owner can be compared; the one
    // used for logging is opened below.
    if (created >= 0) ::close(created);
    struct stat made;
    const bool same_owner = ::stat(path.c_str(), &made) == 0 && made.st_uid == st.st_uid && made.st_gid == st.st_gid;
    if (!same_owner && ::chown(path.c_str(), st.st_uid, st.st_gid) != 0) {
      return tl::make_unexpected("can't set owner of new log file: " + types::SystemErrorText(errno));
    }
  }

  // O_APPEND keeps lines whole should another writer share the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return tl::make_unexpected("can't open new logfile: " + types::SystemErrorText(errno));
  fd_ = fd;
  size_ = 0;
  return {};
}

tl::expected<void, std::string> RotatingWriter::Rotate() {
  if (fd_ >= 0) {
    const int closed = ::close(fd_);
    const int err = errno;
    // Cleared before the result is checked: on Linux the descriptor is released even when close
    // reports an error, and closing it again could hit a file another thread has just opened.
    fd_ = -1;
    if (closed != 0) return tl::make_unexpected("close: " + types::SystemErrorText(err));
  }
  if (auto opened = OpenNew(); !opened) return opened;
  // Comes after OpenNew, so that the pass sees the backup just made.
  RequestCleanup();
  return {};
}

// Runs with mu_ held when called from Write, so code holding cleanup_mu_ must not take mu_. The
// thread is started by the first request. A request made during a running pass sets the flag again
// and leads to one more pass.
void RotatingWriter::RequestCleanup() {
  sync::MutexLock lock(cleanup_mu_);
  if (cleanup_pending_ || stopping_) return;  // one request waits at most
  cleanup_pending_ = true;
  if (!cleanup_thread_.joinable()) cleanup_thread_ = std::thread([this] { CleanupLoop(); });
  cleanup_cv_.NotifyAll();
}

// Checks both flags, because a request is no longer pending once its pass has begun. Also returns
// when the writer is stopping.
void RotatingWriter::WaitForCleanup() {
  sync::MutexLock lock(cleanup_mu_);
  while (!stopping_ && (cleanup_pending_ || cleanup_running_)) cleanup_cv_.Wait(cleanup_mu_);
}

bool RotatingWriter::TakeCleanupRequest() {
  sync::MutexLock lock(cleanup_mu_);
  while (!stopping_ && !cleanup_pending_) cleanup_cv_.Wait(cleanup_mu_);
  if (stopping_) return false;
  // Both flags change under one lock, so WaitForCleanup can't find them both false between the
  // request and its pass.
  cleanup_pending_ = false;
  cleanup_running_ = true;
  return true;
}

void RotatingWriter::CleanupLoop() {
  while (TakeCleanupRequest()) {
    // Runs without cleanup_mu_, so a slow directory scan does not hold up a Write that requests
    // cleanup.
    CleanupOnce();
    sync::MutexLock lock(cleanup_mu_);
    cleanup_running_ = false;
    cleanup_cv_.NotifyAll();
  }
}

// Lists the backups beside the log file, picks those beyond max_backups or older than max_age, and
// unlinks them. A limit of zero or less is not applied. Files whose names don't parse as backups
// are left alone.
void RotatingWriter::CleanupOnce() {
  const BackupPattern pattern = BackupPatternOf(Filename());
  struct Backup {
    Clock::time_point time;
    std::string name;
  };
  std::vector<Backup> backups;
  {
    DIR* dir = ::opendir(pattern.dir.c_str());
    if (!dir) return;  // tried again at the next request
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems don't report the type in readdir. A symlink to a directory is not
      // followed and so does not count as one, which matches the d_type case.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) continue;
      auto time = TimeFromBackupName(name, pattern.prefix, pattern.ext);
      if (!time) time = TimeFromBackupName(name, pattern.prefix, pattern.ext + ".gz");
      if (time) backups.push_back({*time, name});
    }
    ::closedir(dir);
  }
  // Newest first, so that the count below uses up max_backups on the most recent ones. The vector
  // must not change afterwards, as remove and kept point into it.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<const Backup*> remove;
  std::vector<const Backup*> kept;
  if (options_.max_backups > 0 && static_cast<size_t>(options_.max_backups) < backups.size()) {
    std::set<std::string_view> names;
    for (const Backup& b : backups) {
      std::string_view name = b.name;
      // A backup and its .gz form count as one. With max_backups 2 and the backups c, c.gz, b, a
      // from new to old, the set grows 1, 1, 2, 3 and only a is removed.
      if (name.ends_with(".gz")) name.remove_suffix(3);
      names.insert(name);
      (names.size() > static_cast<size_t>(options_.max_backups) ? remove : kept).push_back(&b);
    }
  } else {
    for (const Backup& b : backups) kept.push_back(&b);
  }
  if (options_.max_age.count() > 0) {
    const auto cutoff = Clock::now() - options_.max_age;
    // Looks only at kept, so no backup lands in remove twice.
    for (const Backup* b : kept) {
      if (b->time < cutoff) remove.push_back(b);
    }
  }
  for (const Backup* b : remove) {
    const std::string path = pattern.dir.back() == '/' ? pattern.dir + b->name : pattern.dir + "/" + b->name;
    (void)::unlink(path.c_str());  // failures wait for the next cleanup
  }
}

}  // namespace tts::logging
