// SPDX-License-Identifier: MIT
// How much audio a speech scratch file holds, from its WAV header: what
// max_audio_length_in_sec is measured against, while the engine writes and
// once it has returned; and the rate it was spoken at.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tts {

// Where a WAV file's samples start and how many bytes make a second.
struct WavLayout {
  uint64_t byte_rate = 0;    // never 0
  uint64_t data_offset = 0;  // of the first sample
  uint32_t sample_rate = 0;  // samples a second
};

// The byte rate taken for a file whose header cannot be read (yet): 48 kHz
// 16-bit stereo, more than any speech engine writes, so a limit is never
// reached early.
inline constexpr uint64_t kAssumedByteRate = 48000 * 2 * 2;

// The layout of the WAV file open at fd (RIFF, a "fmt " chunk, a "data"
// chunk within its first 4 KiB); nullopt when it has no such header (yet).
// The data chunk's own size is not used: an engine may fill it in last.
std::optional<WavLayout> readWavLayout(int fd);
// The same for the file at path; nullopt also when it cannot be opened.
std::optional<WavLayout> readWavLayout(const std::string& path);

// The largest size of a speech file holding at most limit of audio: the
// header, and the limit's data at the file's byte rate (kAssumedByteRate
// without a layout).
uint64_t speechBytesLimit(const std::optional<WavLayout>& layout, std::chrono::seconds limit);

// Whether the speech file at path holds more than limit of audio; false
// when it cannot be opened (the file check and sox deal with that).
bool speechPastLimit(const std::string& path, std::chrono::seconds limit);

}  // namespace tts
