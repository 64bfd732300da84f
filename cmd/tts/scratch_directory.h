// SPDX-License-Identifier: MIT
// The scratch directory at start-up: made when it is missing, checked, and
// swept of the scratch files that a killed run left behind.
#pragma once

#include <chrono>
#include <string>

#include "pkg/types/types.h"

namespace tts {

// How long a request may hold its scratch files at most, beyond the engine's
// and sox's time limits: sox's grace before the watchdog, the wait for the
// speech file, storing in the cache. A scratch file older than the two
// limits and this is no live request's.
inline constexpr std::chrono::seconds kScratchMargin{60};

// What start-up did to the scratch directory.
struct ScratchSetup {
  std::string directory;
  bool usable = false;   // it exists and a scratch file could be made in it
  bool created = false;  // it was missing and was made
  int removed = -1;      // files an earlier run left, removed; -1: not swept
  int kept = 0;          // left ones too young to be sure of (another instance)
  int results_removed = 0;  // partial "file" results that journal entries named, removed
  // Held while the service runs: a shared lock on the directory that tells
  // a starting instance that this one uses it.
  types::UniqueFd lock;
};

// Prepares the scratch directory of location (the "tmpdir" setting; empty
// for the system's temporary directory), on the main thread before serving:
//  - a configured directory that is missing is made, with its parents, mode
//    0700 ("Created the scratch directory D", info);
//  - one that cannot be made or written is an error line naming it and the
//    reason; start-up goes on (requests answer 500 until it can be used);
//  - in a configured directory that only this service's user writes into,
//    scratch files (decimal names ending ".wav", regular files of this
//    user) left by a run that was killed are removed, with one info line
//    giving the count; so are the journal entries of "file" results in
//    flight (result_journal.h), with the partial results they name
//    ("Removed N partial "file" results left by an earlier run ...", info,
//    when there were any). When another running instance holds the directory
//    (its shared lock), only files older than engine_limit + recode_limit +
//    kScratchMargin go: it may be using the younger ones. The system's
//    temporary directory, and any directory others may write into
//    (world-writable or sticky), is left alone: other programs' files there
//    may have such names.
ScratchSetup prepareScratchDirectory(const std::string& location, std::chrono::seconds engine_limit,
                                     std::chrono::seconds recode_limit);

}  // namespace tts
