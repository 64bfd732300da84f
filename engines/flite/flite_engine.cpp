// SPDX-License-Identifier: MIT
// The Flite engine: the six engine functions, speaking with libflite's
// English voices in-process (16-bit mono at the voice's own rate).
//
// A dictionary name is a Flite voice: "slt", "rms", "awb" (statistical
// parametric voices) or "kal16" (a diphone voice); each is registered the
// first time an instance opens it and stays while the library is loaded.
// Instances are numbered from 1; each remembers the voice it opened. Every
// function takes one lock: Flite keeps global state and is not known to be
// thread-safe.
//
// Flite takes no SSML (TTS_TakesSsml says so): every message is spoken as
// plain text, tags included, so the service gives it the text of an SSML
// message. TTS_SampleRate tells the service the rate of an instance's
// voice.

#include <ctype.h>
#include <fcntl.h>
#include <flite/flite.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "engines/wav_header.h"
#include "pkg/engineapi/engineapi.h"
#include "pkg/sync/sync.h"

// The voices' registration functions, exported by libflite_cmu_us_*.so
// without a header of their own.
extern "C" {
cst_voice* register_cmu_us_slt(const char* voxdir);
cst_voice* register_cmu_us_rms(const char* voxdir);
cst_voice* register_cmu_us_awb(const char* voxdir);
cst_voice* register_cmu_us_kal16(const char* voxdir);
}

namespace {

using tts::engines::WavHeader;

struct KnownVoice {
  std::string_view name;  // the dictionary name
  cst_voice* (*reg)(const char*);
  int rate;  // Hz, as the voice's data has it
};

constexpr KnownVoice kVoices[] = {
    {"slt", register_cmu_us_slt, 16000},
    {"rms", register_cmu_us_rms, 16000},
    {"awb", register_cmu_us_awb, 16000},
    {"kal16", register_cmu_us_kal16, 16000},
};

const KnownVoice* FindVoice(std::string_view name) {
  for (const KnownVoice& v : kVoices) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// The C library's character class tables, as the thread that initialised
// the engine sees them. The service loads a copy of this library for each
// voice, each in a namespace of the dynamic loader with its own copy of the
// C library; such a copy sets up its tables (thread-local pointers) only for
// the thread that loaded it, and Flite's tokenizer, classifying characters
// on the worker threads, then reads through null pointers. Each function
// that may run on another thread gives it the initialising thread's tables.
struct CtypeTables {
  const unsigned short* b = nullptr;
  const int32_t* lower = nullptr;
  const int32_t* upper = nullptr;
};
CtypeTables ctype_tables;  // set once by BabTTS_Init, read-only afterwards

void ShareCtypeTables() {
  if (ctype_tables.b == nullptr || *__ctype_b_loc() != nullptr) return;
  *__ctype_b_loc() = ctype_tables.b;
  *__ctype_tolower_loc() = ctype_tables.lower;
  *__ctype_toupper_loc() = ctype_tables.upper;
}

struct Instance {
  std::set<std::string> dictionaries;  // every voice opened successfully
  const KnownVoice* known = nullptr;   // the last one: the voice it speaks with
};

tts::sync::Mutex mu;
bool initialised TTS_GUARDED_BY(mu) = false;
std::map<std::string_view, cst_voice*> registered TTS_GUARDED_BY(mu);
std::map<int, Instance> instances TTS_GUARDED_BY(mu);
int next_instance TTS_GUARDED_BY(mu) = 1;

// The most audio data one WAV file can hold: its sizes are 32-bit, and the
// RIFF size counts 36 header bytes besides the data; kept even.
constexpr uint64_t kMaxDataBytes = (0xFFFFFFFFull - 36) & ~1ull;

// The WAV file of the synthesis in progress. Flite hands the samples over
// piece by piece as it makes them (its audio streaming callback), and they
// go straight to the file: a long message costs disk, not memory.
struct Output {
  int fd = -1;
  uint64_t data_bytes = 0;  // written after the header
  bool failed = false;      // a write failed
  bool full = false;        // the audio reached kMaxDataBytes and was cut
};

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

// Flite's streaming callback: samples [start, start + size) of the
// utterance's wave are new. Stops the utterance after a failed write or
// once the file is full (Flite may still start the next utterance, whose
// audio is then dropped). Runs inside the synthesis, under mu, with the
// Output in the streaming info's userdata.
int Collect(const cst_wave* w, int start, int size, int /*last*/, cst_audio_streaming_info* asi) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "WAV samples are little-endian");
  auto* out = static_cast<Output*>(asi->userdata);
  if (out == nullptr || out->failed || out->full) return CST_AUDIO_STREAM_STOP;
  if (size <= 0 || start < 0 || w == nullptr || w->num_channels != 1) return CST_AUDIO_STREAM_CONT;
  uint64_t bytes = static_cast<uint64_t>(size) * sizeof(int16_t);
  if (bytes > kMaxDataBytes - out->data_bytes) {
    bytes = kMaxDataBytes - out->data_bytes;
    out->full = true;
  }
  if (!WriteAll(out->fd, reinterpret_cast<const char*>(w->samples + start), static_cast<size_t>(bytes))) {
    out->failed = true;
    return CST_AUDIO_STREAM_STOP;
  }
  out->data_bytes += bytes;
  return out->full ? CST_AUDIO_STREAM_STOP : CST_AUDIO_STREAM_CONT;
}

// The voice's Flite object, registered on first use with the streaming
// callback set; null when Flite cannot make it.
cst_voice* VoiceOf(const KnownVoice& known) TTS_REQUIRES(mu) {
  if (auto it = registered.find(known.name); it != registered.end()) return it->second;
  cst_voice* voice = known.reg(nullptr);
  if (voice == nullptr) return nullptr;
  cst_audio_streaming_info* asi = new_audio_streaming_info();
  asi->asc = Collect;
  feat_set(voice->features, "streaming_info", audio_streaming_info_val(asi));
  registered.emplace(known.name, voice);
  return voice;
}

// Flite's time for one token grows much faster than its length (a word of
// 4000 letters takes half a minute, one of 20000 many minutes), while no
// word is near this long: longer runs of non-blank bytes are cut by a blank,
// never inside a UTF-8 sequence.
constexpr size_t kMaxToken = 64;

std::string CutLongTokens(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / kMaxToken);
  size_t run = 0;  // non-blank bytes since the last blank
  for (char c : text) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
    if (blank) {
      run = 0;
    } else if (run >= kMaxToken && !continuation) {
      out += ' ';
      run = 1;
    } else {
      ++run;
    }
    out += c;
  }
  return out;
}

// Flite reports a fault by a jump to cst_errjmp, or else by ending the
// process. The frames between here and the jump are Flite's C code and
// Collect, which own nothing that a jump past them would leak besides
// Flite's own memory. False when Flite reported a fault.
bool Synthesize(const char* text, cst_voice* voice) {
  jmp_buf on_error;
  jmp_buf* const outer = cst_errjmp;
  cst_errjmp = &on_error;
  bool ok = false;
  if (setjmp(on_error) == 0) {
    flite_text_to_speech(text, voice, "none");
    ok = true;
  }
  cst_errjmp = outer;
  return ok;
}

// Speaks text into a new WAV file at path: a header with empty sizes first,
// the samples as they come, then the header again with the real sizes.
// True when the whole text was spoken and written.
bool SpeakToFile(const char* text, const KnownVoice& known, cst_voice* voice, const char* path) TTS_REQUIRES(mu) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  Output out{.fd = fd};
  const auto rate = static_cast<uint32_t>(known.rate);
  const std::string no_sizes = WavHeader(rate, 0);
  bool ok = WriteAll(fd, no_sizes.data(), no_sizes.size());
  if (ok) {
    auto* asi = val_audio_streaming_info(feat_val(voice->features, "streaming_info"));
    asi->userdata = &out;
    const std::string cut = CutLongTokens(text);
    ok = Synthesize(cut.c_str(), voice) && !out.failed && !out.full;
    asi->userdata = nullptr;
  }
  // The sizes match what reached the file, also when the audio was cut.
  if (out.failed && ::ftruncate(fd, static_cast<off_t>(no_sizes.size() + out.data_bytes)) != 0) ok = false;
  const std::string header = WavHeader(rate, static_cast<uint32_t>(out.data_bytes));
  if (::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

// Initialises Flite once; always 1.
TTS_ENGINE_FUNCTION int BabTTS_Init() {
  tts::sync::MutexLock lock(mu);
  if (!initialised) {
    ctype_tables = {*__ctype_b_loc(), *__ctype_tolower_loc(), *__ctype_toupper_loc()};
    flite_init();
    initialised = true;
  }
  return 1;
}

// A new instance number (1, 2, ...); 0 before BabTTS_Init.
TTS_ENGINE_FUNCTION int BabTTS_Create() {
  tts::sync::MutexLock lock(mu);
  if (!initialised) return 0;
  const int id = next_instance++;
  instances[id] = Instance{};
  return id;
}

// Opens the Flite voice named by dictionary on the instance; 0 on success,
// 1 for an unknown instance, 2 for a voice this engine does not have.
TTS_ENGINE_FUNCTION int BabTTS_Open(int id, char* dictionary, long /*mode*/) {
  tts::sync::MutexLock lock(mu);
  ShareCtypeTables();
  auto it = instances.find(id);
  if (it == instances.end() || dictionary == nullptr) return 1;
  const KnownVoice* known = FindVoice(dictionary);
  if (known == nullptr || VoiceOf(*known) == nullptr) return 2;
  it->second.dictionaries.insert(dictionary);
  it->second.known = known;
  return 0;
}

// The number of dictionaries the instance has opened; 0 for an unknown one.
TTS_ENGINE_FUNCTION int BabTTS_DictGetNumLoaded(int id) {
  tts::sync::MutexLock lock(mu);
  auto it = instances.find(id);
  return it == instances.end() ? 0 : static_cast<int>(it->second.dictionaries.size());
}

// Speaks text (plain text; Flite reads ASCII, other bytes as it can) with
// the instance's voice and writes it as a WAV file at path before
// returning. The flags are not read: the output is always WAV. 1 on
// success; 0 for an unknown instance, no open voice, a failed write, a
// fault Flite reports, or audio too long for one WAV file (the file then
// holds as much as fits).
TTS_ENGINE_FUNCTION int BabTTS_Write(int id, char* text, char* path, int /*flags*/) {
  tts::sync::MutexLock lock(mu);
  ShareCtypeTables();
  auto it = instances.find(id);
  if (it == instances.end() || it->second.known == nullptr || text == nullptr || path == nullptr) return 0;
  const KnownVoice& known = *it->second.known;
  cst_voice* voice = VoiceOf(known);
  if (voice == nullptr) return 0;
  return SpeakToFile(text, known, voice, path) ? 1 : 0;
}

// Ends the instance; 0, or -1 for an unknown instance.
TTS_ENGINE_FUNCTION int BabTTS_Close(int id) {
  tts::sync::MutexLock lock(mu);
  return instances.erase(id) == 1 ? 0 : -1;
}

// Flite reads no SSML (an optional engine function, see engineapi.h).
TTS_ENGINE_FUNCTION int TTS_TakesSsml() { return 0; }

// The sample rate of the instance's voice in Hz; 0 for an unknown instance
// or one without a voice (an optional engine function).
TTS_ENGINE_FUNCTION int TTS_SampleRate(int id) {
  tts::sync::MutexLock lock(mu);
  auto it = instances.find(id);
  return it == instances.end() || it->second.known == nullptr ? 0 : it->second.known->rate;
}
