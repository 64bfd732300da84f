// SPDX-License-Identifier: MIT
// Audio request processing: one decoded request turned into audio, answered
// through the HTTP layer's AudioResponder.
#pragma once

#include <string>

#include "cmd/tts/http/http.h"
#include "cmd/tts/service.h"
#include "pkg/types/types.h"

namespace tts {

// Processes one audio request under the service lock and answers it through
// w: 400 for an invalid request (also a rate, gain or message length no
// sound file can have, and a "file" path the service does not write: see
// OutputPaths), or a speech file that never appeared; 500 (logged) when a
// scratch file, sox or the result file fails, otherwise 200 or, for
// "download", the result file as an attachment. A "file" result is written
// under a temporary name and renamed over the path only when complete. With
// the cache on, a repeated request is answered from it, and a completed
// result is stored. An answer without a body leaves only after the
// request's files are gone. Counts the call in service.stats and removes
// its scratch files before it releases the lock. A hung engine (or sox) ends
// the process when service.watchdog is set.
void processCall(Service& service, AudioResponder& w, types::AudioPayload a);

// Polls for the file at path: up to 101 status queries, 5 ms apart, returning
// true at the first that succeeds and false after about 505 ms.
bool waitForFile(const std::string& path);

}  // namespace tts
