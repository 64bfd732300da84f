// SPDX-License-Identifier: MIT
// The 44-byte header of a PCM WAV file, 16-bit mono, as both engines write it.
#pragma once

#include <cstdint>
#include <string>

namespace tts::engines {

// Appends value as `bytes` little-endian bytes.
inline void PutLe(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// The header of a file holding data_bytes bytes of samples at rate Hz.
inline std::string WavHeader(uint32_t rate, uint32_t data_bytes) {
  std::string h;
  h += "RIFF";
  PutLe(h, 36 + data_bytes, 4);
  h += "WAVEfmt ";
  PutLe(h, 16, 4);        // fmt chunk size
  PutLe(h, 1, 2);         // PCM
  PutLe(h, 1, 2);         // mono
  PutLe(h, rate, 4);
  PutLe(h, rate * 2, 4);  // byte rate
  PutLe(h, 2, 2);         // block align
  PutLe(h, 16, 2);        // bits per sample
  h += "data";
  PutLe(h, data_bytes, 4);
  return h;
}

}  // namespace tts::engines
