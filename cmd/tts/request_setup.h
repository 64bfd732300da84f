// SPDX-License-Identifier: MIT
// Start-up of what request processing needs beyond the engine: the request
// limits, the scratch directory, the rules for "file" paths, the voice's
// lexicons, the audio cache and the watchdog.
#pragma once

#include "cmd/tts/service.h"
#include "pkg/config/config.h"

namespace tts {

// The settings of request processing in conf.
RequestOptions requestOptions(const config::Config& conf);

// Fills service's options, output path rules, lexicons, cache and watchdog
// from con, and prepares the scratch directory (prepareScratchDirectory). Run
// on the main thread after the engine has started (the cache key names the
// engine in use, the engine says which phonemes it takes) and after the
// monitoring settings are applied (the spool directory is protected). A cache
// that cannot be opened is one warning and no cache; a lexicon entry the
// engine cannot say is one warning each and left out; an output_root that is
// not a directory, and a lexicon that cannot be read or is not PLS, are
// fatal.
void setUpRequests(Service& service, const config::Container& con);

}  // namespace tts
