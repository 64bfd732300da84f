#include "cmd/tts/scratch_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace tts {
namespace {

constexpr int kMaxAttempts = 10000;

uint32_t randomNumber() {
  uint32_t n = 0;
  if (::getrandom(&n, sizeof n, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof n)) return n;
  // Entropy not ready yet (early boot): a seeded generator per thread.
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<uint32_t>(generator());
}

}  // namespace

std::string scratchDirectory(std::string_view location) {
  if (!location.empty()) return std::string(location);
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

bool isScratchName(std::string_view name) {
  if (!name.ends_with(".wav") || name.size() == 4) return false;
  name.remove_suffix(4);
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

tl::expected<ScratchFile, types::Error> ScratchFile::Create(std::string_view dir) {
  const std::string prefix = dir.ends_with('/') ? std::string(dir) : std::string(dir) + "/";
  std::string path;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    path = fmt::format("{}{}.wav", prefix, randomNumber());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return ScratchFile(std::move(path));
    }
    if (errno != EEXIST) break;
  }
  const int err = errno;
  return tl::make_unexpected(
      types::Error(fmt::format("create scratch file {}: {}", path, types::SystemErrorText(err))));
}

ScratchFile::ScratchFile(ScratchFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ScratchFile::~ScratchFile() { Remove(); }

void ScratchFile::Remove() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace tts
