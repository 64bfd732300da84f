// SPDX-License-Identifier: MIT
// One audio request's work as request processing fills it from the request:
// what the engine speaks and what sox makes of it, and the audio cache key
// built from that same record. A request member that shapes the audio goes
// into the job, and from there into the key: each step names every member of
// the record before it, so a member left out fails to compile.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/tts/audio_cache.h"
#include "cmd/tts/recode.h"
#include "pkg/types/types.h"

namespace tts {

// The jingle put in front of the speech, relative to the working directory.
inline constexpr const char* kJinglePath = "artifacts/ZQ-JINGLE.wav";

struct AudioJob {
  // What the engine speaks: the request's message with the voice's lexicons
  // applied (lexicon::SpeechText), the same bytes when nothing matched.
  std::string message;
  RecodeJob recode;  // the sox step; its files are set once they exist
};

// The job of request c for an answer in format (the request's own, or the
// one its Accept header chose): its message, the jingle (kJinglePath) when
// asked for, its rate (the format's defaultRateOf when it gives none), its
// depth where the format carries it (formatCarriesDepth; 0 otherwise), its
// gain, and encoder, the settings of the compressed formats. The speech,
// output and stage files are left empty for the caller, who makes them, as
// is applying the lexicons to the message.
AudioJob audioJobOf(const types::CreateAudio& c, AudioFormat format, const EncoderSettings& encoder);

// What shapes every request's audio besides the request itself; set once at
// start-up.
struct AudioIdentities {
  std::string dictionary;  // the voice's dictionary, as the engine opened it
  FileStamp engine;        // the engine library loaded
  // The voice's pronunciation lexicons, by content (lexiconStampOf). A
  // voice without any has nullopt, and exactly the keys of before.
  std::optional<ContentStamp> lexicon;
  // Whatever else is the same for every request (the service's version, the
  // sox program's identity).
  std::string recipe;
  // The identity of the opusenc program, part of the key of Ogg Opus
  // answers only; empty when it is not found.
  std::string opus_encoder;
};

// The cache key of job under ids. jingle is the identity of the job's jingle
// file, taken for this request (the file may be replaced while the service
// runs); it is not used when the job has no jingle. The job's speech,
// output and stage files are scratch names and do not shape the audio. A
// job in kNone or kWav (the same bytes) has the key of a service without
// formats; any other has its format, the encoder settings and, for Ogg
// Opus, ids.opus_encoder in the key's format text.
AudioKey audioKeyOf(const AudioJob& job, const AudioIdentities& ids, const FileIdentity& jingle);

// The one stamp of a voice's lexicons, files in the voice's order: their
// paths joined by ", " (for the reader of a key) and their digests by
// spaces, so that the content and the order of every file count. nullopt
// when there are none.
std::optional<ContentStamp> lexiconStampOf(const std::vector<ContentStamp>& files);

}  // namespace tts
