// Process-wide state of the service core.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "pkg/acapella/acapella.h"

namespace tts {

// The call counters.
struct Stats {
  double badCalls = 0;   // requests answered 400 (and 500)
  double goodCalls = 0;  // requests counted as good
  std::chrono::system_clock::time_point started;  // set before listening
  std::string lastCall;  // message of the latest good call
};

// The service lock: held for the whole of every audio request and while the
// statistics updater reads the counters. Taken before the monitoring
// registry's variable lock, never after it.
extern std::mutex m;
extern Stats stats;  // guarded by m (started: written once before serving)

// Set once on the main thread during start-up, read-only afterwards.
extern std::string tmpLocation;  // scratch directory; empty: $TMPDIR or /tmp
extern std::string version;      // version text of the start-up line
extern acapella::Connection connection;  // used under m only

}  // namespace tts
