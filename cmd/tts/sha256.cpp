// SPDX-License-Identifier: MIT
#include "cmd/tts/sha256.h"

namespace tts {

// Finishes nettle's digest and turns digests into hexadecimal text; Sha256Hex runs the whole path
// for one piece of data.
Sha256::Digest Sha256::Finish() {
  Digest out;
  sha256_digest(&ctx_, out.size(), out.data());
  return out;
}

std::string ToHex(const Sha256::Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (const uint8_t b : digest) {
    // The high four bits come first: 0xba gives b, then a.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return ToHex(h.Finish());
}

}  // namespace tts
