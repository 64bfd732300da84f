// SPDX-License-Identifier: MIT
// Package types: records shared across packages, and the decoder of the
// audio request body.
#pragma once

#include <cstdint>
#include <optional>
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
  std::string Format;   // the answer's format ("mp3"); empty: a WAV as ever
  std::string Voice;    // type of a served voice; empty: the configured voice
  // The pace of the speech, its pitch kept: 2 is twice as fast. 0 (and 1)
  // leave it as the engine speaks. Set by the speech API only.
  double Speed = 0;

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

// The interface an audio request came through: "/v1/getaudio", or the
// speech API ("/v1/audio/speech"), which answers with the audio itself and
// tells its errors in a JSON body.
enum class Api { kGetAudio, kSpeech };

// A member of a speech API request that is wrong, found while decoding it:
// what to tell the client, and the member ("voice"; empty for the request
// as a whole).
struct RequestProblem {
  std::string message;
  std::string param;

  bool operator==(const RequestProblem&) const = default;
};

struct AudioPayload {
  struct CreateAudio CreateAudio;
  Api api = Api::kGetAudio;
  // Set when decoding found the request wrong: processing refuses it (400)
  // before anything else, so it is counted and logged like every refusal.
  std::optional<RequestProblem> problem;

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
