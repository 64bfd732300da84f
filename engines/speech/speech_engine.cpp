// SPDX-License-Identifier: GPL-3.0-or-later
// The bundled speech engine: the six engine functions, speaking with
// libespeak-ng (synchronous output mode, 22050 Hz, 16-bit mono), each
// synthesis in a child process, so that the same text gives the same audio.
//
// A dictionary name is an espeak-ng voice name ("en", "de", "fr", "es",
// "en-us", variants such as "en+f3"). Instances are numbered from 1; each
// remembers the voice it opened. Every function takes one lock: espeak-ng
// keeps global state and is not thread-safe.
//
// A text that starts with "<speak" is SSML (see espeak_ssml.h for what is
// spoken how); phonemes in the alphabet "x-espeak" (espeak-ng's own
// notation) are taken in <phoneme> elements, which TTS_PhonemeAlphabets
// tells the service.

#include <espeak-ng/speak_lib.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engines/speech/espeak_ssml.h"
#include "engines/wav_header.h"
#include "pkg/engineapi/engineapi.h"
#include "pkg/sync/sync.h"

namespace {

using tts::engines::WavHeader;

struct Instance {
  std::set<std::string> dictionaries;  // every voice opened successfully
  std::string voice;                   // the last one: the voice it speaks with
  long max_audio_ms = 0;               // TTS_MaxAudioLength's; 0: none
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
  uint64_t limit_bytes = 0; // TTS_MaxAudioLength's, in bytes; 0: none
  bool over = false;        // the audio passed limit_bytes and was stopped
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
  // Stopped once past the limit: the file holds a little more than it, so
  // the service can tell.
  if (output->limit_bytes > 0 && output->data_bytes > output->limit_bytes) output->over = true;
  return output->full || output->over ? 1 : 0;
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

// What a synthesis child tells by its exit status.
enum ChildResult : int {
  kSynthFailed = 1,  // espeak_Synth did not return EE_OK
  kWriteFailed = 2,
  kFull = 4,
  kOver = 8,
};

// Speaks input into out's file in a child process, and learns from the file
// how much it wrote. espeak-ng keeps state from one synthesis to the next
// that its interface cannot reset (the pitch flutter's position, the
// automatic gain, the glottal cycle count, all static in its wave
// generator): a second synthesis of a text in one process differs from the
// first. A child starts from this process's state, in which nothing has
// ever been synthesised, so the same text gives the same samples every
// time, the ones espeak-ng's own command line gives. True when the whole
// text was spoken and written.
bool SynthesizeApart(const char* input, unsigned int flags, Output& out) TTS_REQUIRES(mu) {
  const off_t start = ::lseek(out.fd, 0, SEEK_CUR);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    // Only this thread lives on in the child; it ends with the thread that
    // waits for it, and never runs the host's exit handlers.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(kSynthFailed);
    output = &out;
    const espeak_ERROR synth = espeak_Synth(input, std::strlen(input) + 1, 0, POS_CHARACTER, 0, flags, nullptr, nullptr);
    ::_exit((synth == EE_OK ? 0 : kSynthFailed) | (out.failed ? kWriteFailed : 0) | (out.full ? kFull : 0) |
            (out.over ? kOver : 0));
  }
  if (child < 0) return false;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // The child wrote through the same open file: its offset tells how much.
  const off_t end = ::lseek(out.fd, 0, SEEK_CUR);
  if (start < 0 || end < start) return false;
  out.data_bytes = static_cast<uint64_t>(end - start);
  if (!WIFEXITED(status)) {
    out.failed = true;
    return false;
  }
  const int result = WEXITSTATUS(status);
  out.failed = (result & kWriteFailed) != 0;
  out.full = (result & kFull) != 0;
  out.over = (result & kOver) != 0;
  return result == 0;
}

// Speaks text into a new WAV file at path: a header with empty sizes first,
// the samples as they come, then the header again with the real sizes.
// True when the whole text was spoken and written.
bool SpeakToFile(const char* text, const char* path, long max_audio_ms) TTS_REQUIRES(mu) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const uint32_t rate = static_cast<uint32_t>(sample_rate);
  Output out{.fd = fd, .limit_bytes = static_cast<uint64_t>(max_audio_ms) * rate / 1000 * sizeof(int16_t)};
  const std::string no_sizes = WavHeader(rate, 0);
  bool ok = WriteAll(fd, no_sizes.data(), no_sizes.size());
  if (ok) {
    // SSML that does not parse is spoken as plain text, as before SSML was
    // read at all.
    std::optional<std::string> ssml;
    if (tts::engines::IsSsml(text)) ssml = tts::engines::EspeakSsml(text);
    const char* input = ssml ? ssml->c_str() : text;
    const unsigned int flags =
        ssml ? espeakCHARS_UTF8 | espeakSSML | espeakPHONEMES | espeakENDPAUSE : espeakCHARS_AUTO | espeakENDPAUSE;
    ok = SynthesizeApart(input, flags, out);
  }
  // The sizes match what reached the file, also when the audio was cut.
  if (out.failed && ::ftruncate(fd, static_cast<off_t>(no_sizes.size() + out.data_bytes)) != 0) ok = false;
  const std::string header = WavHeader(rate, static_cast<uint32_t>(out.data_bytes));
  if (::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

// espeak-ng opens a sound device at initialisation, also when it only hands
// samples to a callback as here: through its audio library it reaches for
// a sound server (creating ~/.config/pulse and /tmp/pulse-*, and logging
// when it cannot), then for ALSA. This library defines the one function
// that does it, and the dynamic linker takes it before the audio library's
// (this library comes first in the lookup scope of libespeak-ng, which it
// brings in): no device is ever opened, and espeak-ng, which needs none for
// synchronous output, goes on without one.
extern "C" __attribute__((visibility("default"))) struct audio_object* create_audio_device_object(const char*,
                                                                                                   const char*,
                                                                                                   const char*) {
  return nullptr;
}

// Initialises the synthesiser once; 1 on success, 0 when espeak-ng or its
// data cannot be loaded.
TTS_ENGINE_FUNCTION int BabTTS_Init() {
  tts::sync::MutexLock lock(mu);
  if (sample_rate > 0) return 1;
  // DONT_EXIT: a missing data directory must not end the host process.
  const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
  if (rate <= 0) return 0;
  espeak_SetSynthCallback(Collect);
  xmlInitParser();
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
// audio too long for one WAV file or past the instance's TTS_MaxAudioLength
// (the file then holds as much as was made).
TTS_ENGINE_FUNCTION int BabTTS_Write(int id, char* text, char* path, int /*flags*/) {
  tts::sync::MutexLock lock(mu);
  auto it = instances.find(id);
  if (it == instances.end() || it->second.voice.empty() || text == nullptr || path == nullptr) return 0;
  if (!SelectVoice(it->second.voice)) return 0;
  return SpeakToFile(text, path, it->second.max_audio_ms) ? 1 : 0;
}

// Ends the instance; 0, or -1 for an unknown instance.
TTS_ENGINE_FUNCTION int BabTTS_Close(int id) {
  tts::sync::MutexLock lock(mu);
  return instances.erase(id) == 1 ? 0 : -1;
}

// The phoneme alphabets that <phoneme> elements may use: espeak-ng's own
// notation (an optional engine function, see engineapi.h).
TTS_ENGINE_FUNCTION const char* TTS_PhonemeAlphabets() { return "x-espeak"; }

// Texts that start with "<speak" are SSML (an optional engine function).
TTS_ENGINE_FUNCTION int TTS_TakesSsml() { return 1; }

// The rate espeak-ng speaks at; 0 for an unknown instance or before
// BabTTS_Init succeeded.
TTS_ENGINE_FUNCTION int TTS_SampleRate(int id) {
  tts::sync::MutexLock lock(mu);
  return instances.count(id) == 1 ? sample_rate : 0;
}

// Stops each later synthesis of the instance once its audio passes ms
// (ms <= 0: no limit); 1, or 0 for an unknown instance.
TTS_ENGINE_FUNCTION int TTS_MaxAudioLength(int id, long ms) {
  tts::sync::MutexLock lock(mu);
  auto it = instances.find(id);
  if (it == instances.end()) return 0;
  it->second.max_audio_ms = ms > 0 ? ms : 0;
  return 1;
}
