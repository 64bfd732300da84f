// Package types: records shared across packages.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tts::types {

// The error value that operations return: a short English text.
struct Error {
  std::string text;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  const std::string& Text() const { return text; }
};

// The body of an audio request. Every member is zero when absent.
struct CreateAudio {
  std::string Type;     // "file", "download" or anything else
  std::string Message;  // text to speak
  std::string Path;     // output path for "file" requests
  bool Jingle = false;  // put the jingle in front of the speech
  int64_t Rate = 0;     // sample rate of the result; 0 leaves it to sox
  uint64_t Depth = 0;   // bits per sample of the result; 0 leaves it to sox
  double Gain = 0;      // normalisation level in dB; 0 means none

  bool operator==(const CreateAudio&) const = default;
};

struct AudioPayload {
  struct CreateAudio CreateAudio;

  bool operator==(const AudioPayload&) const = default;
};

}  // namespace tts::types
