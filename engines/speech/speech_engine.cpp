// SPDX-License-Identifier: GPL-3.0-or-later
// The bundled speech engine: the six engine functions, speaking with
// libespeak-ng in-process (synchronous output mode, 22050 Hz, 16-bit mono).
//
// A dictionary name is an espeak-ng voice name ("en", "de", "fr", "es",
// "en-us", variants such as "en+f3"). Instances are numbered from 1; each
// remembers the voice it opened. Every function takes one lock: espeak-ng
// keeps global state and is not thread-safe.

#include <espeak-ng/speak_lib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "engines/wav_header.h"
#include "pkg/engineapi/engineapi.h"
#include "pkg/sync/sync.h"

namespace {

using tts::engines::WavHeader;

struct Instance {
  std::set<std::string> dictionaries;  // every voice opened successfully
  std::string voice;                   // the last one: the voice it speaks with
};

tts::sync::Mutex mu;
int sample_rate TTS_GUARDED_BY(mu) = 0;  // 0 until initialised
std::string current_voice TTS_GUARDED_BY(mu);  // espeak-ng's voice
std::map<int, Instance> instances TTS_GUARDED_BY(mu);
int next_instance TTS_GUARDED_BY(mu) = 1;

// The most audio data one WAV file can hold: its sizes are 32-bit, and the
// RIFF size counts 36 header bytes besides the data. Kept even, so the data
// ends on a whole 16-bit sample. A build for tests may set a smaller one.
#ifndef TTS_SPEECH_MAX_DATA_BYTES
#define TTS_SPEECH_MAX_DATA_BYTES ((0xFFFFFFFFull - 36) & ~1ull)
#endif
constexpr uint64_t kMaxDataBytes = TTS_SPEECH_MAX_DATA_BYTES;
static_assert(kMaxDataBytes % 2 == 0 && kMaxDataBytes <= 0xFFFFFFFFull - 36);

// The WAV file of the synthesis in progress. The samples go straight to the
// file as espeak-ng hands them over, so a long message costs disk, not
// memory.
struct Output {
  int fd = -1;
  uint64_t data_bytes = 0;  // written after the header
  bool failed = false;      // a write failed
  bool full = false;        // the audio reached kMaxDataBytes and was cut
};
Output* output TTS_GUARDED_BY(mu);  // set during a synthesis

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// espeak-ng hands over the audio in pieces; a null block ends it. Returning
// 1 stops the synthesis: after a failed write, or once the file is full.
// Runs inside espeak_Synth, which SpeakToFile calls under mu.
int Collect(short* wav, int count, espeak_EVENT*) TTS_REQUIRES(mu) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "WAV samples are little-endian");
  if (wav == nullptr || count <= 0 || output == nullptr) return 0;
  uint64_t bytes = static_cast<uint64_t>(count) * sizeof(int16_t);
  if (bytes > kMaxDataBytes - output->data_bytes) {
    bytes = kMaxDataBytes - output->data_bytes;
    output->full = true;
  }
  if (!WriteAll(output->fd, reinterpret_cast<const char*>(wav), static_cast<size_t>(bytes))) {
    output->failed = true;
    return 1;
  }
  output->data_bytes += bytes;
  return output->full ? 1 : 0;
}

// espeak-ng copies a voice name into small fixed buffers and overflows one
// (and aborts) when a variant name after "+" is longer than 36 bytes. No
// voice name comes near this length.
constexpr size_t kMaxVoiceName = 36;

bool SelectVoice(const std::string& voice) TTS_REQUIRES(mu) {
  if (voice.size() > kMaxVoiceName) return false;
  if (voice == current_voice) return true;
  if (espeak_SetVoiceByName(voice.c_str()) != EE_OK) return false;
  current_voice = voice;
  return true;
}

// Speaks text into a new WAV file at path: a header with empty sizes first,
// the samples as they come, then the header again with the real sizes.
// True when the whole text was spoken and written.
bool SpeakToFile(const char* text, const char* path) TTS_REQUIRES(mu) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  Output out{.fd = fd};
  const uint32_t rate = static_cast<uint32_t>(sample_rate);
  const std::string no_sizes = WavHeader(rate, 0);
  bool ok = WriteAll(fd, no_sizes.data(), no_sizes.size());
  if (ok) {
    output = &out;
    const espeak_ERROR synth = espeak_Synth(text, std::strlen(text) + 1, 0, POS_CHARACTER, 0,
                                            espeakCHARS_AUTO | espeakENDPAUSE, nullptr, nullptr);
    output = nullptr;
    ok = synth == EE_OK && !out.failed && !out.full;
  }
  // The sizes match what reached the file, also when the audio was cut.
  if (out.failed && ::ftruncate(fd, static_cast<off_t>(no_sizes.size() + out.data_bytes)) != 0) ok = false;
  const std::string header = WavHeader(rate, static_cast<uint32_t>(out.data_bytes));
  if (::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

// Initialises the synthesiser once; 1 on success, 0 when espeak-ng or its
// data cannot be loaded.
TTS_ENGINE_FUNCTION int BabTTS_Init() {
  tts::sync::MutexLock lock(mu);
  if (sample_rate > 0) return 1;
  // DONT_EXIT: a missing data directory must not end the host process.
  const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
  if (rate <= 0) return 0;
  espeak_SetSynthCallback(Collect);
  sample_rate = rate;
  return 1;
}

// A new instance number (1, 2, ...); 0 before BabTTS_Init succeeded.
TTS_ENGINE_FUNCTION int BabTTS_Create() {
  tts::sync::MutexLock lock(mu);
  if (sample_rate == 0) return 0;
  const int id = next_instance++;
  instances[id] = Instance{};
  return id;
}

// Opens the voice named by dictionary on the instance; 0 on success, 1 for
// an unknown instance, 2 for a voice espeak-ng does not know.
TTS_ENGINE_FUNCTION int BabTTS_Open(int id, char* dictionary, long /*mode*/) {
  tts::sync::MutexLock lock(mu);
  auto it = instances.find(id);
  if (it == instances.end() || dictionary == nullptr) return 1;
  if (!SelectVoice(dictionary)) return 2;
  it->second.dictionaries.insert(dictionary);
  it->second.voice = dictionary;
  return 0;
}

// The number of dictionaries the instance has opened; 0 for an unknown one.
TTS_ENGINE_FUNCTION int BabTTS_DictGetNumLoaded(int id) {
  tts::sync::MutexLock lock(mu);
  auto it = instances.find(id);
  return it == instances.end() ? 0 : static_cast<int>(it->second.dictionaries.size());
}

// Speaks text (UTF-8, or 8-bit when it is not valid UTF-8) with the
// instance's voice and writes it as a WAV file at path before returning.
// Every flag asks for WAV in practice, so the flags are not read. 1 on
// success; 0 for an unknown instance, no open voice, a failed write, or
// audio too long for one WAV file (the file then holds as much as fits).
TTS_ENGINE_FUNCTION int BabTTS_Write(int id, char* text, char* path, int /*flags*/) {
  tts::sync::MutexLock lock(mu);
  auto it = instances.find(id);
  if (it == instances.end() || it->second.voice.empty() || text == nullptr || path == nullptr) return 0;
  if (!SelectVoice(it->second.voice)) return 0;
  return SpeakToFile(text, path) ? 1 : 0;
}

// Ends the instance; 0, or -1 for an unknown instance.
TTS_ENGINE_FUNCTION int BabTTS_Close(int id) {
  tts::sync::MutexLock lock(mu);
  return instances.erase(id) == 1 ? 0 : -1;
}
