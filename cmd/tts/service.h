// SPDX-License-Identifier: MIT
// The state of the service core: one object, made by start-up and handed by
// reference to request processing, the statistics updater and the server's
// start-up line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cmd/tts/audio_cache.h"
#include "cmd/tts/audio_job.h"
#include "cmd/tts/builtin_recoder.h"
#include "cmd/tts/call_metrics.h"
#include "cmd/tts/output_path.h"
#include "cmd/tts/speech_api.h"
#include "cmd/tts/voice.h"
#include "cmd/tts/watchdog.h"
#include "pkg/sync/sync.h"
#include "pkg/types/types.h"

namespace tts {

// The call counters.
struct Stats {
  double badCalls = 0;   // requests answered 400 (and 500)
  double goodCalls = 0;  // requests counted as good
  std::chrono::system_clock::time_point started;  // set once, just before listening
  std::string lastCall;  // message of the latest good call
};

// The settings of request processing, taken from the configuration
// (requestOptions), which gives them their defaults.
struct RequestOptions {
  std::string tmpLocation;                // scratch directory; empty: $TMPDIR or /tmp
  uint64_t maxMessageLength = 0;          // bytes of the message, also with the lexicons applied
  std::chrono::seconds recodeTimeout{0};  // sox is killed after this
  // The process ends after this long without the engine's file growing
  // (see Watchdog).
  std::chrono::seconds engineTimeout{0};
  // The longest audio one request may make; longer is refused with 413.
  // 0: no limit.
  std::chrono::seconds maxAudioLength{0};
  // The permission bits of "file" results (output_file_mode); unset: 0666
  // less the umask.
  std::optional<mode_t> outputFileMode;
  // How MP3 and Ogg Opus answers are encoded.
  EncoderSettings encoder;
};

struct Service {
  // Set once on the main thread during start-up, before the threads that
  // read them exist; read-only afterwards.
  RequestOptions options;
  std::string version;  // version text of the start-up line
  OutputPaths outputs;  // where "file" requests may write
  // The voices served, each with its engine connection, lexicons, cache
  // identity and engine lock; requests for different lanes run at the same
  // time (see VoiceSet).
  VoiceSet voices;
  // A shared lock on the scratch directory while the service runs, which
  // tells a starting instance that this one may have files in it (see
  // prepareScratchDirectory); unset where it could not be taken.
  types::UniqueFd scratchLock;
  // The voice each stock voice name of the speech API speaks with
  // (speech_api_voices); see requestVoice.
  std::map<std::string, Voice*> stockVoices;
  // The keys requests need; nullopt when none are (api_keys_file unset).
  std::optional<ApiKeys> apiKeys;
  // The in-process recoder (recoder: builtin); null: the sox program
  // recodes. Its own lock makes its runs thread-safe.
  std::unique_ptr<BuiltinRecoder> recoder;
  // Outcomes, cache use and step times for the metrics page; thread-safe,
  // so not under m.
  CallMetrics metrics;

  // The lock of what every voice shares: the counters and the cache. Held
  // only for a moment (a counter, a cache lookup or store, answering from
  // the cache), never while an engine or sox runs; also while the
  // statistics updater reads the counters. Not re-entrant, no time-out.
  // Taken after a voice's engine lock when both are held, and before the
  // monitoring registry's variable lock, never after it.
  sync::Mutex m;

  // Guarded by m.
  Stats stats TTS_GUARDED_BY(m);
  // The audio cache; nullopt when it is off or could not be opened.
  std::optional<AudioCache> cache TTS_GUARDED_BY(m);
  // Whether a cache failure has been warned about: later ones go to debug.
  bool cacheWarned TTS_GUARDED_BY(m) = false;
};

}  // namespace tts
