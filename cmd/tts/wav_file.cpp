// SPDX-License-Identifier: MIT
#include "cmd/tts/wav_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace tts {
namespace {

// Finds the sample bytes of a WAV file by walking its RIFF chunks with positioned reads, so the
// descriptor's own file offset is neither used nor moved. The path overload opens the file and
// hands the descriptor to the other one, which fetches chunk headers through readAt and decodes
// their little-endian fields with Le. The format is held from "fmt " until "data" completes it
// with offset and length.
uint32_t Le(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

bool readAt(int fd, unsigned char* into, size_t size, uint64_t at) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, into, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    size -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return true;
}

tl::expected<WavFormat, types::Error> readWavFormat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::make_unexpected(types::Error(types::SystemErrorText(errno)));
  const auto size = static_cast<uint64_t>(st.st_size);
  std::array<unsigned char, 24> chunk{};
  if (!readAt(fd, chunk.data(), 12, 0) || std::memcmp(chunk.data(), "RIFF", 4) != 0 ||
      std::memcmp(chunk.data() + 8, "WAVE", 4) != 0) {
    return tl::make_unexpected(types::Error("not a WAV file"));
  }
  std::optional<WavFormat> format;
  // A chunk that claims more than the file holds moves at past size, which ends the loop; at is 64
  // bits wide, so a 32-bit chunk size cannot wrap it.
  for (uint64_t at = 12; at + 8 <= size;) {
    if (!readAt(fd, chunk.data(), 8, at)) break;
    const uint32_t chunk_size = Le(chunk.data() + 4, 4);
    if (std::memcmp(chunk.data(), "fmt ", 4) == 0) {
      if (chunk_size < 16 || !readAt(fd, chunk.data() + 8, 16, at + 8)) break;
      format = WavFormat{
          .encoding = static_cast<uint16_t>(Le(chunk.data() + 8, 2)),
          .channels = static_cast<uint16_t>(Le(chunk.data() + 10, 2)),
          .rate = Le(chunk.data() + 12, 4),
          .bits = static_cast<uint16_t>(Le(chunk.data() + 22, 2)),
      };
    } else if (std::memcmp(chunk.data(), "data", 4) == 0) {
      if (!format) break;
      // Bits round up to whole bytes: 16-bit stereo gives 2 * 2 = 4. The floor of 1 keeps the
      // remainder below from dividing by zero when channels or bits is 0.
      const uint64_t frame = std::max<uint64_t>(1, uint64_t{format->channels} * ((format->bits + 7u) / 8u));
      format->offset = at + 8;
      // The loop condition has at + 8 <= size, so this subtraction cannot go below zero.
      format->bytes = std::min<uint64_t>(chunk_size, size - format->offset);
      format->bytes -= format->bytes % frame;
      return *format;
    }
    // An odd-sized chunk is followed by a pad byte its size leaves out: 3 bytes of body advance at
    // by 8 + 3 + 1 = 12.
    at += 8 + uint64_t{chunk_size} + (chunk_size & 1);
  }
  return tl::make_unexpected(types::Error(format ? "no audio data" : "not a WAV file"));
}

tl::expected<WavFormat, types::Error> readWavFormat(const std::string& path) {
  types::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return tl::make_unexpected(types::Error(fmt::format("open {}: {}", path, types::SystemErrorText(errno))));
  auto format = readWavFormat(fd.get());
  if (!format) return tl::make_unexpected(types::Error(fmt::format("{}: {}", path, format.error().text)));
  return format;
}

}  // namespace tts
