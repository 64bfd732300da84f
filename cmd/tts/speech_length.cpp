// SPDX-License-Identifier: MIT
#include "cmd/tts/speech_length.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "pkg/types/types.h"

namespace tts {
namespace {

// Only this much of the file's start is searched; a data chunk that begins later yields no layout.
constexpr size_t kHeaderSearch = 4096;
constexpr uint64_t kCanonicalHeader = 44;

uint32_t Le32(const unsigned char* p) {
  // Widening each byte first keeps the shift by 24 out of signed int. The bytes 44 AC 00 00 (hex)
  // give 44100 on any host.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

std::optional<WavLayout> readWavLayout(int fd) {
  unsigned char buf[kHeaderSearch];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  // The length test comes first and also covers a failed read, where n is -1.
  if (n < 12 || std::memcmp(buf, "RIFF", 4) != 0 || std::memcmp(buf + 8, "WAVE", 4) != 0) return std::nullopt;
  const size_t size = static_cast<size_t>(n);
  uint64_t byte_rate = 0;
  uint32_t sample_rate = 0;
  for (size_t at = 12; at + 8 <= size;) {
    const std::string_view id(reinterpret_cast<const char*>(buf + at), 4);
    const uint64_t chunk = Le32(buf + at + 4);
    // 20 bytes are the chunk's 8-byte header and its fields up to the end of the byte rate.
    if (id == "fmt " && at + 20 <= size) {
      sample_rate = Le32(buf + at + 12);
      byte_rate = Le32(buf + at + 16);
    }
    if (id == "data") {
      // A data chunk before any usable "fmt " chunk gives no layout, so callers never see a zero
      // byte rate.
      if (byte_rate == 0) return std::nullopt;
      return WavLayout{byte_rate, at + 8, sample_rate};
    }
    // RIFF pads odd chunks to an even length: a 5-byte chunk moves on by 8 + 5 + 1 = 14.
    at += 8 + chunk + (chunk & 1);
  }
  return std::nullopt;
}

std::optional<WavLayout> readWavLayout(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; O_NOFOLLOW refuses a
  // symlink as the last path component.
  const types::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  return readWavLayout(fd.get());
}

uint64_t speechBytesLimit(const std::optional<WavLayout>& layout, std::chrono::seconds limit) {
  // A negative limit counts as 0. With data at 44, 32000 bytes a second and a limit of 10 s, the
  // result is 320044.
  const uint64_t seconds = static_cast<uint64_t>(limit.count() > 0 ? limit.count() : 0);
  if (!layout) return kCanonicalHeader + seconds * kAssumedByteRate;
  return layout->data_offset + seconds * layout->byte_rate;
}

bool speechPastLimit(const std::string& path, std::chrono::seconds limit) {
  const types::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return false;
  // Size and header come from one descriptor, so both describe the same file even if the path is
  // replaced meanwhile. A file exactly at the limit is not past it.
  return static_cast<uint64_t>(st.st_size) > speechBytesLimit(readWavLayout(fd.get()), limit);
}

}  // namespace tts
