// SPDX-License-Identifier: MIT
// What the service reads of a WAV file: its format and where its samples
// are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "pkg/types/types.h"

namespace tts {

struct WavFormat {
  uint16_t encoding = 0;  // 1: PCM
  uint16_t channels = 0;
  uint32_t rate = 0;      // Hz
  uint16_t bits = 0;      // per sample
  uint64_t offset = 0;    // of the first sample byte
  uint64_t bytes = 0;     // of samples, a whole number of frames

  bool Pcm16Mono() const { return encoding == 1 && channels == 1 && bits == 16; }
};

// Reads the RIFF chunks of the WAV file open at fd up to its "data" chunk,
// which is taken up to the end of the file when it claims more (as a file
// whose writer was cut short does). The error is "not a WAV file" (no RIFF
// WAVE header, or no "fmt " chunk before "data") or "no audio data".
tl::expected<WavFormat, types::Error> readWavFormat(int fd);

// Reads exactly size bytes at offset at of the file open at fd (a file's
// samples, once readWavFormat has said where they are); false at its end or
// on an error (errno says which).
bool readAt(int fd, unsigned char* into, size_t size, uint64_t at);

// readWavFormat of the file at path; the error names the path.
tl::expected<WavFormat, types::Error> readWavFormat(const std::string& path);

}  // namespace tts
