// SPDX-License-Identifier: MIT
// Package types: records shared across packages, and the decoder of the
// audio request body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace tts::types {

// The error value that operations return: a short English text.
struct Error {
  std::string text;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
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

// Owns a file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// The system's description of an error number, in lower case at the front
// as this service's error texts are ("no such file or directory").
// Thread-safe.
std::string SystemErrorText(int err);

struct AudioPayload {
  struct CreateAudio CreateAudio;

  bool operator==(const AudioPayload&) const = default;
};

// The deepest nesting of arrays and objects that a body may have; deeper
// bodies are syntax errors (the scanner keeps no stack of its own).
inline constexpr int kMaxJsonDepth = 10000;

// Decodes the first JSON value of body (RFC 8259) into a new AudioPayload
// whose members all start at zero; whatever follows that value is ignored.
//
// Keys match members by their JSON key, exactly or else without regard to
// case ("createaudio", "TYPE"); unknown keys are skipped at both levels and
// the later of two equal keys wins. A member given a value of the wrong JSON
// type, a number that does not fit it ("rate" and "depth" take integers
// written without fraction or exponent), or null keeps its value while the
// other members decode. Strings have their escapes decoded; every byte that
// is not part of valid UTF-8, and every unpaired surrogate escape, becomes
// U+FFFD.
//
// Returns the error of a syntax error anywhere in the first value, of a
// truncated value, of an empty body or of nesting deeper than kMaxJsonDepth
// (a byte-order mark is a syntax error too); the caller then has nothing
// decoded. Thread-safe; uses no recursion deeper than two levels.
tl::expected<AudioPayload, Error> DecodeAudioPayload(std::string_view body);

}  // namespace tts::types
