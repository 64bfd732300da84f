// The state of the service core: one object, made by start-up and handed by
// reference to request processing, the statistics updater and the server's
// start-up line.
#pragma once

#include <chrono>
#include <string>

#include "cmd/tts/thread_annotations.h"
#include "pkg/acapella/acapella.h"

namespace tts {

// The call counters.
struct Stats {
  double badCalls = 0;   // requests answered 400 (and 500)
  double goodCalls = 0;  // requests counted as good
  std::chrono::system_clock::time_point started;  // set once, just before listening
  std::string lastCall;  // message of the latest good call
};

struct Service {
  // Set once on the main thread during start-up, before the threads that
  // read them exist; read-only afterwards.
  std::string tmpLocation = "/tmp";  // scratch directory; empty: $TMPDIR or /tmp
  std::string version;               // version text of the start-up line

  // The service lock: held for the whole of every audio request and while
  // the statistics updater reads the counters. Not re-entrant, no time-out.
  // Taken before the monitoring registry's variable lock, never after it.
  Mutex m;

  // Guarded by m.
  Stats stats TTS_GUARDED_BY(m);
  // Started by start-up before serving; the engine takes one call at a time.
  acapella::Connection connection TTS_GUARDED_BY(m);
};

}  // namespace tts
