// SPDX-License-Identifier: MIT
#include "cmd/tts/output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace tts {
namespace {

constexpr int kMaxAttempts = 100;

std::string randomHex() {
  uint64_t n = 0;
  if (::getrandom(&n, sizeof n, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof n)) {
    // Entropy not ready yet (early boot): a seeded generator per thread.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    n = generator();
  }
  return fmt::format("{:016x}", n);
}

}  // namespace

tl::expected<PendingFile, types::Error> PendingFile::Create(const std::string& target, std::optional<mode_t> mode) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "" : target.substr(0, slash);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  const size_t dot = name.rfind('.');
  const std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);

  std::string path;
  int err = 0;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    path = fmt::format("{}/.tts-{}{}", dir, randomHex(), extension);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      PendingFile file(std::move(path), target);
      const bool changed = !mode || ::fchmod(fd, *mode) == 0;
      err = errno;
      ::close(fd);
      if (!changed) {
        return tl::make_unexpected(types::Error(fmt::format("chmod {}: {}", file.path(), types::SystemErrorText(err))));
      }
      return file;
    }
    err = errno;
    if (err != EEXIST) break;
  }
  return tl::make_unexpected(types::Error(fmt::format("create {}: {}", path, types::SystemErrorText(err))));
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), target_(std::move(other.target_)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, {});
    target_ = std::move(other.target_);
  }
  return *this;
}

PendingFile::~PendingFile() { Remove(); }

tl::expected<void, types::Error> PendingFile::Commit() {
  if (path_.empty()) return tl::make_unexpected(types::Error("rename " + target_ + ": nothing to rename"));
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    Remove();
    return tl::make_unexpected(types::Error(fmt::format("rename {}: {}", target_, types::SystemErrorText(err))));
  }
  path_.clear();
  return {};
}

std::optional<mode_t> ParseFileMode(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  mode_t mode = 0;
  for (const char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    mode = mode * 8 + static_cast<mode_t>(c - '0');
  }
  if (mode > 0777) return std::nullopt;
  return mode;
}

void PendingFile::Remove() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace tts
