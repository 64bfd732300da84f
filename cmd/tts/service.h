// SPDX-License-Identifier: MIT
// The state of the service core: one object, made by start-up and handed by
// reference to request processing, the statistics updater and the server's
// start-up line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cmd/tts/audio_cache.h"
#include "cmd/tts/audio_job.h"
#include "cmd/tts/output_path.h"
#include "cmd/tts/watchdog.h"
#include "pkg/acapella/acapella.h"
#include "pkg/sync/sync.h"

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
  uint64_t maxMessageLength = 0;          // bytes of the message
  std::chrono::seconds recodeTimeout{0};  // sox is killed after this
  std::chrono::seconds engineTimeout{0};  // the process ends after this (see Watchdog)
  // The permission bits of "file" results (output_file_mode); unset: 0666
  // less the umask.
  std::optional<mode_t> outputFileMode;
};

struct Service {
  // Set once on the main thread during start-up, before the threads that
  // read them exist; read-only afterwards.
  RequestOptions options;
  std::string version;  // version text of the start-up line
  OutputPaths outputs;  // where "file" requests may write
  // What shapes every request's audio besides the request (engine,
  // dictionary, recipe): part of every cache key; used only when cache is set.
  AudioIdentities identities;
  // Watches the engine and sox steps; null: unwatched (tests in-process).
  std::unique_ptr<Watchdog> watchdog;

  // The service lock: held for the whole of every audio request and while
  // the statistics updater reads the counters. Not re-entrant, no time-out.
  // Taken before the monitoring registry's variable lock, never after it.
  sync::Mutex m;

  // Guarded by m.
  Stats stats TTS_GUARDED_BY(m);
  // Started by start-up before serving; the engine takes one call at a time.
  acapella::Connection connection TTS_GUARDED_BY(m);
  // The audio cache; nullopt when it is off or could not be opened.
  std::optional<AudioCache> cache TTS_GUARDED_BY(m);
  // Whether a cache failure has been warned about: later ones go to debug.
  bool cacheWarned TTS_GUARDED_BY(m) = false;
};

}  // namespace tts
