// SPDX-License-Identifier: MIT
// A stand-in speech engine for tests: exports the six engine functions and
// the optional TTS_PhonemeAlphabets, TTS_TakesSsml and TTS_SampleRate with
// their C types, does what the environment tells it, and records every call.
// A copy of the library loaded into a namespace of its own (a second voice)
// sees the environment as it was when the copy was loaded.
//
// Built twice: build/engines/test/AcaTTS.64.so (all functions) and
// build/engines/test-nowrite/AcaTTS.64.so (without BabTTS_Write).
//
// Control (environment variables, read again on every call, so a test may
// change them between calls in-process, or set them for a `tts` child):
//   TTS_TEST_ENGINE_INIT=n          BabTTS_Init's result            (default 1)
//   TTS_TEST_ENGINE_CREATE=n        BabTTS_Create's result          (default 42)
//   TTS_TEST_ENGINE_OPEN=n          BabTTS_Open's result            (default 0)
//   TTS_TEST_ENGINE_COUNT=n         BabTTS_DictGetNumLoaded's result (default 1)
//   TTS_TEST_ENGINE_WRITE_RESULT=n  BabTTS_Write's result           (default 1)
//   TTS_TEST_ENGINE_CLOSE=n         BabTTS_Close's result           (default 0)
//   TTS_TEST_ENGINE_WRITE_MODE=     what BabTTS_Write does to the path:
//       wav      write a valid PCM WAV, 22050 Hz 16-bit mono (default)
//       nothing  leave the path untouched
//       remove   remove the file at the path
//       garbage  write bytes that are not audio
//   TTS_TEST_ENGINE_WAV_MS=n        length of the WAV's tone in ms  (default 300)
//   TTS_TEST_ENGINE_DELAY_MS=n      BabTTS_Write sleeps this long before acting
//   TTS_TEST_ENGINE_DELAY_DICTIONARY=d  ... but only in a copy of the library
//                                   whose last BabTTS_Open named d
//   TTS_TEST_ENGINE_INIT_DELAY_MS=n BabTTS_Init sleeps this long first
//   TTS_TEST_ENGINE_STREAM_MS=n     wav mode writes the header, then the tone
//                                   in pieces of 100 ms of audio, sleeping n
//                                   ms before each piece (a slow engine that
//                                   keeps making progress)
//   TTS_TEST_ENGINE_KEEPS_LIMIT=1   TTS_MaxAudioLength returns 1 and the
//                                   wav mode stops once the audio passes the
//                                   limit (result 0); otherwise it returns 0
//                                   and the limit is ignored
//   TTS_TEST_ENGINE_LOG=path        append one line per call to this file
//   TTS_TEST_ENGINE_TEXT=path       BabTTS_Write replaces this file with the
//                                   text it received, byte for byte
//   TTS_TEST_ENGINE_PHONEMES=a b    what TTS_PhonemeAlphabets returns (the
//                                   phoneme alphabets the engine takes);
//                                   unset: the function returns null
//   TTS_TEST_ENGINE_SSML=n          what TTS_TakesSsml returns      (default 1)
//   TTS_TEST_ENGINE_RATE=n          what TTS_SampleRate returns     (default 22050)
//
// Call log: one line per call, written when the call returns, e.g.
//   BabTTS_Init -> 1
//   BabTTS_Create -> 42
//   BabTTS_Open 42 "en" 4 -> 0
//   BabTTS_DictGetNumLoaded 42 -> 1
//   BabTTS_Write 42 "hello" "/tmp/123.wav" 65600 -> 1
//   BabTTS_Close 42 -> 0
//   TTS_MaxAudioLength 42 600000 -> 0
// Texts are quoted as the engine received them (up to their NUL byte), with
// \\, \", \n, \r, \t and \xNN escapes for backslash, quote and other bytes
// outside printable ASCII. When a BabTTS_Write starts while another one is
// still running, the line "overlap BabTTS_Write" is written first: tests
// that check serialisation look for its absence.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engines/wav_header.h"
#include "pkg/engineapi/engineapi.h"

namespace {

using tts::engines::PutLe;
using tts::engines::WavHeader;

long EnvNumber(const char* name, long fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::strtol(value, nullptr, 0);
}

std::string EnvText(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::string Quote(const char* text) {
  if (text == nullptr) return "(null)";
  std::string out = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    switch (*p) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (*p < 0x20 || *p >= 0x7f) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", *p);
          out += hex;
        } else {
          out += static_cast<char>(*p);
        }
    }
  }
  return out + "\"";
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends one line with a single write, so lines of calls from several
// processes or threads never interleave.
void Record(const std::string& line) {
  const std::string path = EnvText("TTS_TEST_ENGINE_LOG", "");
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteAll(fd, line + "\n");
  ::close(fd);
}

// A PCM WAV file: 22050 Hz, 16-bit, mono, a 440 Hz tone of the given length.
[[maybe_unused]] std::string ToneWav(long ms) {
  constexpr uint32_t kRate = 22050;
  const uint32_t samples = static_cast<uint32_t>(std::max(0L, ms) * kRate / 1000);
  const uint32_t data_bytes = samples * 2;
  std::string out;
  out.reserve(44 + data_bytes);
  out += WavHeader(kRate, data_bytes);
  for (uint32_t i = 0; i < samples; ++i) {
    const double s = 8000.0 * std::sin(2.0 * M_PI * 440.0 * i / kRate);
    PutLe(out, static_cast<uint16_t>(static_cast<int16_t>(s)), 2);
  }
  return out;
}

[[maybe_unused]] void WriteFile(const char* path, std::string_view content) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteAll(fd, content);
  ::close(fd);
}

std::atomic<int> writes_running{0};
// The dictionary of the last BabTTS_Open in this copy of the library.
std::string opened_dictionary;
std::atomic<long> max_audio_ms{0};  // kept by TTS_MaxAudioLength; 0: none

// The tone WAV of ms in pieces of 100 ms of audio, pausing pause_ms before
// each, stopping (false) once past limit_ms when that is not 0.
[[maybe_unused]] bool StreamWav(const char* path, long ms, long pause_ms, long limit_ms) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string wav = ToneWav(ms);
  constexpr size_t kPiece = 22050 / 10 * 2;
  bool whole = true;
  WriteAll(fd, std::string_view(wav).substr(0, 44));
  for (size_t at = 44; at < wav.size(); at += kPiece) {
    if (limit_ms > 0 && (at - 44) / 2 * 1000 / 22050 > static_cast<size_t>(limit_ms)) {
      whole = false;
      break;
    }
    if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    WriteAll(fd, std::string_view(wav).substr(at, kPiece));
  }
  ::close(fd);
  return whole;
}

}  // namespace

TTS_ENGINE_FUNCTION int BabTTS_Init() {
  const long delay_ms = EnvNumber("TTS_TEST_ENGINE_INIT_DELAY_MS", 0);
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  const int result = static_cast<int>(EnvNumber("TTS_TEST_ENGINE_INIT", 1));
  Record("BabTTS_Init -> " + std::to_string(result));
  return result;
}

TTS_ENGINE_FUNCTION int BabTTS_Create() {
  const int result = static_cast<int>(EnvNumber("TTS_TEST_ENGINE_CREATE", 42));
  Record("BabTTS_Create -> " + std::to_string(result));
  return result;
}

TTS_ENGINE_FUNCTION int BabTTS_Open(int id, char* dictionary, long mode) {
  const int result = static_cast<int>(EnvNumber("TTS_TEST_ENGINE_OPEN", 0));
  if (dictionary != nullptr) opened_dictionary = dictionary;
  Record("BabTTS_Open " + std::to_string(id) + " " + Quote(dictionary) + " " + std::to_string(mode) +
         " -> " + std::to_string(result));
  return result;
}

TTS_ENGINE_FUNCTION int BabTTS_DictGetNumLoaded(int id) {
  const int result = static_cast<int>(EnvNumber("TTS_TEST_ENGINE_COUNT", 1));
  Record("BabTTS_DictGetNumLoaded " + std::to_string(id) + " -> " + std::to_string(result));
  return result;
}

#ifndef TTS_TEST_ENGINE_NO_WRITE
TTS_ENGINE_FUNCTION int BabTTS_Write(int id, char* text, char* path, int flags) {
  if (writes_running.fetch_add(1) > 0) Record("overlap BabTTS_Write");
  const long delay_ms = EnvNumber("TTS_TEST_ENGINE_DELAY_MS", 0);
  const std::string slow = EnvText("TTS_TEST_ENGINE_DELAY_DICTIONARY", "");
  if (delay_ms > 0 && (slow.empty() || slow == opened_dictionary)) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));

  const std::string text_file = EnvText("TTS_TEST_ENGINE_TEXT", "");
  if (!text_file.empty()) WriteFile(text_file.c_str(), text != nullptr ? text : "");
  const std::string mode = EnvText("TTS_TEST_ENGINE_WRITE_MODE", "wav");
  int result = static_cast<int>(EnvNumber("TTS_TEST_ENGINE_WRITE_RESULT", 1));
  if (path != nullptr) {
    const long ms = EnvNumber("TTS_TEST_ENGINE_WAV_MS", 300);
    const long stream_ms = EnvNumber("TTS_TEST_ENGINE_STREAM_MS", -1);
    if (mode == "wav" && (stream_ms >= 0 || max_audio_ms > 0)) {
      if (!StreamWav(path, ms, stream_ms, max_audio_ms)) result = 0;
    } else if (mode == "wav") {
      WriteFile(path, ToneWav(ms));
    } else if (mode == "remove") {
      ::unlink(path);
    } else if (mode == "garbage") {
      WriteFile(path, "this is not audio\n");
    }
  }
  Record("BabTTS_Write " + std::to_string(id) + " " + Quote(text) + " " + Quote(path) + " " +
         std::to_string(flags) + " -> " + std::to_string(result));
  writes_running.fetch_sub(1);
  return result;
}
#endif

TTS_ENGINE_FUNCTION int BabTTS_Close(int id) {
  const int result = static_cast<int>(EnvNumber("TTS_TEST_ENGINE_CLOSE", 0));
  Record("BabTTS_Close " + std::to_string(id) + " -> " + std::to_string(result));
  return result;
}

TTS_ENGINE_FUNCTION const char* TTS_PhonemeAlphabets() {
  static std::string alphabets;  // the returned text must outlive the call
  const char* value = std::getenv("TTS_TEST_ENGINE_PHONEMES");
  if (value == nullptr) return nullptr;
  alphabets = value;
  return alphabets.c_str();
}

TTS_ENGINE_FUNCTION int TTS_TakesSsml() { return static_cast<int>(EnvNumber("TTS_TEST_ENGINE_SSML", 1)); }

TTS_ENGINE_FUNCTION int TTS_SampleRate(int /*id*/) {
  return static_cast<int>(EnvNumber("TTS_TEST_ENGINE_RATE", 22050));
}

TTS_ENGINE_FUNCTION int TTS_MaxAudioLength(int id, long ms) {
  const int result = EnvNumber("TTS_TEST_ENGINE_KEEPS_LIMIT", 0) == 1 ? 1 : 0;
  max_audio_ms = result == 1 ? ms : 0;
  Record("TTS_MaxAudioLength " + std::to_string(id) + " " + std::to_string(ms) + " -> " + std::to_string(result));
  return result;
}
