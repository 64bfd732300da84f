// SPDX-License-Identifier: MIT
// SHA-256 (FIPS 180-4), for naming and checking the entries of the audio
// cache. Not meant for secrets: no effort is made to run in constant time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tts {

// An incremental digest: Update any number of times, then Finish once.
// A plain value; not thread-safe per object.
class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  Sha256();

  void Update(const void* data, size_t size);
  void Update(std::string_view data) { Update(data.data(), data.size()); }

  // The digest of everything given to Update. The object is spent afterwards.
  Digest Finish();

 private:
  void Block(const uint8_t* p);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> buffer_{};
  size_t buffered_ = 0;
  uint64_t total_ = 0;  // bytes given so far
};

// Lower-case hexadecimal digits of a digest, 64 characters.
std::string ToHex(const Sha256::Digest& digest);

// The hexadecimal SHA-256 of data.
std::string Sha256Hex(std::string_view data);

}  // namespace tts
