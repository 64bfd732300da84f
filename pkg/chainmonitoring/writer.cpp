// SPDX-License-Identifier: MIT
// The spool file writer of the registry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/logging/logging.h"
#include "pkg/types/types.h"

namespace tts::chainmonitoring {

namespace {
constexpr const char* kOpenFailed = "failed to open spool file";
constexpr const char* kWriteFailed = "failed to write line to spoolfile";
constexpr int kScratchAttempts = 10000;

std::string JoinPath(const std::string& directory, const std::string& name) {
  return CleanPath(directory.empty() ? name : directory + "/" + name);
}

// A new file that nobody else has opened, closed and removed on destruction
// unless Keep is called once it has been renamed into place.
class ScratchFile {
 public:
  // Creates "<directory>/.<random>.txt" exclusively, mode 600 (less the
  // umask), trying other random names while the name exists. The leading
  // dot keeps the monitoring agent from reading the half-written file.
  static std::unique_ptr<ScratchFile> Create(const std::string& directory) {
    std::random_device random;
    for (int attempt = 0; attempt < kScratchAttempts; ++attempt) {
      std::string path = JoinPath(directory, "." + std::to_string(random()) + ".txt");
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) return std::unique_ptr<ScratchFile>(new ScratchFile(fd, std::move(path)));
      if (errno != EEXIST) return nullptr;
    }
    return nullptr;
  }
  ~ScratchFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void Keep() { kept_ = true; }

 private:
  ScratchFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  std::string path_;
  bool kept_ = false;
};

bool WriteAll(int fd, std::string_view data) { return logging::WriteAll(fd, data).has_value(); }
}  // namespace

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
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      while (r < n && path[r] != '/') out += path[r++];
    }
  }
  return out.empty() ? "." : out;
}

std::string ChainMonitoring::GetSpoolFile() const { return JoinPath(spoolDirectory_, serviceName_ + ".txt"); }

std::string ChainMonitoring::GetStatsSpoolFile() const {
  return JoinPath(spoolDirectory_, serviceName_ + "_stats.txt");
}

tl::expected<void, types::Error> ChainMonitoring::writeLine(int outFile, const Variable& variable) const {
  std::string line = PadRight(applicationName_, 8);
  line += ' ';
  line += variable.Serialize();
  line += '\n';
  if (!WriteAll(outFile, line)) return tl::make_unexpected(types::Error(kWriteFailed));
  return {};
}

tl::expected<void, types::Error> ChainMonitoring::serialize() {
  // Built in the spool directory itself, so the rename never crosses file
  // systems.
  std::unique_ptr<ScratchFile> scratch = ScratchFile::Create(spoolDirectory_);
  if (scratch == nullptr) return tl::make_unexpected(types::Error(kOpenFailed));

  const std::string stats_path = GetStatsSpoolFile();
  types::UniqueFd stats(::open(stats_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (stats.get() < 0) return tl::make_unexpected(types::Error(kOpenFailed));

  if (!WriteAll(scratch->fd(), "<<<zq_generic_metrics>>>\n") ||
      !WriteAll(stats.get(), "<<<stats>>>\nFORMAT=MLF1\n")) {
    return tl::make_unexpected(types::Error(kWriteFailed));
  }
  if (auto written = writeLine(scratch->fd(), NewTimeStamp("Current_DateTime", "DateTime", clock_()));
      !written) {
    return written;
  }

  // Held until the file is in place, so no update lands halfway through it.
  std::scoped_lock guard(variableLock_);
  for (const auto& variable : spoolVariables_) {
    if (auto written = writeLine(scratch->fd(), *variable); !written) return written;
  }
  const std::string spool_path = GetSpoolFile();
  if (::rename(scratch->path().c_str(), spool_path.c_str()) != 0) {
    return tl::make_unexpected(
        types::Error("rename " + scratch->path() + " " + spool_path + ": " + types::SystemErrorText(errno)));
  }
  scratch->Keep();
  return {};
}

void ChainMonitoring::writeOnce() {
  if (auto written = serialize(); !written) {
    logging::StandardLogger().Log(logging::Level::kError, "failed to serialize chainmonitoring data",
                                  {{"error", written.error().text}});
  }
}

bool ChainMonitoring::Start(std::chrono::nanoseconds interval) {
  writeOnce();
  if (interval <= std::chrono::nanoseconds::zero()) {
    logging::Infof("Meaningless interval given to chainmonitoring ({})", interval.count());
    return false;
  }
  Ticker ticker(interval);
  while (ticker.Wait(ctx_)) writeOnce();
  logging::Debugf("Shutting down chainmonitoring writer");
  return true;
}

}  // namespace tts::chainmonitoring
