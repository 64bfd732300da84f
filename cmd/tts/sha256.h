// SPDX-License-Identifier: MIT
// SHA-256, for naming the entries of the audio cache: nettle's, behind the
// small interface the cache uses.
#pragma once

#include <nettle/sha2.h>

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
  using Digest = std::array<uint8_t, SHA256_DIGEST_SIZE>;

  Sha256() { sha256_init(&ctx_); }

  void Update(const void* data, size_t size) { sha256_update(&ctx_, size, static_cast<const uint8_t*>(data)); }
  void Update(std::string_view data) { Update(data.data(), data.size()); }

  // The digest of everything given to Update. The object is spent afterwards.
  Digest Finish();

 private:
  sha256_ctx ctx_;
};

// Lower-case hexadecimal digits of a digest, 64 characters.
std::string ToHex(const Sha256::Digest& digest);

// The hexadecimal SHA-256 of data.
std::string Sha256Hex(std::string_view data);

}  // namespace tts
