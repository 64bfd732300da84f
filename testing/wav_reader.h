// SPDX-License-Identifier: MIT
// Test helper: the format and data size of a WAV file, checked chunk by
// chunk against the file's length.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/service.h"

namespace tts::testing {

struct WavFormat {
  uint16_t encoding = 0;  // 1: PCM
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
  uint32_t data_bytes = 0;
  double Seconds() const { return rate && channels && bits ? data_bytes / (rate * channels * bits / 8.0) : 0; }
  bool SameFormat(const WavFormat& o) const {
    return encoding == o.encoding && channels == o.channels && rate == o.rate && bits == o.bits;
  }
};

inline uint32_t LittleEndian(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The format and data size of a RIFF WAVE file whose chunks add up exactly
// to the file's length; nullopt for anything else.
inline std::optional<WavFormat> ReadWav(const std::filesystem::path& path) {
  const std::string s = ReadFile(path);
  if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) return std::nullopt;
  if (LittleEndian(s, 4, 4) + 8 != s.size()) return std::nullopt;
  WavFormat f;
  bool have_fmt = false, have_data = false;
  for (size_t at = 12; at < s.size();) {
    if (at + 8 > s.size()) return std::nullopt;
    const std::string id = s.substr(at, 4);
    const uint32_t size = LittleEndian(s, at + 4, 4);
    if (at + 8 + size > s.size()) return std::nullopt;
    if (id == "fmt " && size >= 16) {
      f.encoding = static_cast<uint16_t>(LittleEndian(s, at + 8, 2));
      f.channels = static_cast<uint16_t>(LittleEndian(s, at + 10, 2));
      f.rate = LittleEndian(s, at + 12, 4);
      f.bits = static_cast<uint16_t>(LittleEndian(s, at + 22, 2));
      have_fmt = true;
    } else if (id == "data") {
      f.data_bytes = size;
      have_data = true;
    }
    at += 8 + size + (size & 1);
  }
  if (!have_fmt || !have_data) return std::nullopt;
  return f;
}

}  // namespace tts::testing
