// SPDX-License-Identifier: MIT
// Start-up of what request processing needs beyond the engine: the request
// limits, the rules for "file" paths, the audio cache and the watchdog.
#pragma once

#include "cmd/tts/service.h"
#include "pkg/config/config.h"

namespace tts {

// The settings of request processing in conf.
RequestOptions requestOptions(const config::Config& conf);

// Fills service's options, output path rules, cache and watchdog from con.
// Run on the main thread after the engine has started (the cache key names
// the engine in use) and after the monitoring settings are applied (the
// spool directory is protected). A cache that cannot be opened is one
// warning and no cache; an output_root that is not a directory is fatal.
void setUpRequests(Service& service, const config::Container& con);

}  // namespace tts
