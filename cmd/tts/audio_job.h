// SPDX-License-Identifier: MIT
// One audio request's work as request processing fills it from the request:
// what the engine speaks and what sox makes of it, and the audio cache key
// built from that same record. A request member that shapes the audio goes
// into the job, and from there into the key: each step names every member of
// the record before it, so a member left out fails to compile.
#pragma once

#include <optional>
#include <string>

#include "cmd/tts/audio_cache.h"
#include "cmd/tts/recode.h"
#include "pkg/types/types.h"

namespace tts {

// The jingle put in front of the speech, relative to the working directory.
inline constexpr const char* kJinglePath = "artifacts/ZQ-JINGLE.wav";

struct AudioJob {
  std::string message;  // what the engine speaks
  RecodeJob recode;     // the sox step; its files are set once they exist
};

// The job of request c: its message, the jingle (kJinglePath) when asked
// for, its rate, depth and gain. The speech and output files are left empty
// for the caller, who makes them.
AudioJob audioJobOf(const types::CreateAudio& c);

// What shapes every request's audio besides the request itself; set once at
// start-up.
struct AudioIdentities {
  std::string dictionary;  // the voice's dictionary, as the engine opened it
  FileStamp engine;        // the engine library loaded
  // The pronunciation lexicon the engine speaks with. There are none yet:
  // nullopt, and a key without one is exactly the key of before.
  std::optional<FileStamp> lexicon;
  // Whatever else is the same for every request (the service's version, the
  // sox program's identity).
  std::string recipe;
};

// The cache key of job under ids. jingle is the identity of the job's jingle
// file, taken for this request (the file may be replaced while the service
// runs); it is not used when the job has no jingle. The job's speech and
// output files are scratch names and do not shape the audio.
AudioKey audioKeyOf(const AudioJob& job, const AudioIdentities& ids, const FileIdentity& jingle);

}  // namespace tts
