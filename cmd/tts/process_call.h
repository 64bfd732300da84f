// SPDX-License-Identifier: MIT
// Audio request processing: one decoded request turned into audio, answered
// through the HTTP layer's AudioResponder.
#pragma once

#include <string>

#include "cmd/tts/http/http.h"
#include "cmd/tts/service.h"
#include "pkg/types/types.h"

namespace tts {

// Processes one audio request with the voice it names (the default voice when
// it names none) and answers it through w: 400 for a voice that is not served
// (the reason names it and lists the served ones; before any file or engine
// call), for an invalid request (also a rate, gain or message length no
// sound file can have, SSML that is not well-formed, an unknown format or a
// rate the format cannot take, and a "file" path the service does not
// write: see OutputPaths), or a speech file that never appeared; 500
// (logged) when a scratch file, sox, opusenc or the result file fails,
// otherwise 200 or, for "download", the result file as an attachment. The
// result is in the request's format, or for a "download" without one in
// the format its Accept header names (see formatFromAccept), labelled as
// that format; without either, a WAV labelled as it always was. A
// "file" result is written under a temporary name and renamed over the path
// only when complete. With the cache on, a repeated request is answered from
// it, and a completed result is stored. The engine is given the message with
// the voice's lexicons applied (lexicon::SpeechText), and the cache key holds
// that text; the log and the counters keep the message as the client sent
// it. Every answer leaves only after the request's scratch files are gone; a
// "download" answer holds its file open and is written by the connection
// after the lock is released, so a slow client holds up no other request.
// Counts the call in service.stats and removes its scratch files before it
// answers. Thread-safe: the voice's engine is called under its lane's lock,
// the counters and the cache are used under service.m, each for a moment,
// so requests for voices of different lanes run at the same time. A hung
// engine (or sox) ends the process when the lane's watchdog is set.
void processCall(Service& service, AudioResponder& w, types::AudioPayload a);

// Polls for the file at path: up to 101 status queries, 5 ms apart, returning
// true at the first that succeeds and false after about 505 ms.
bool waitForFile(const std::string& path);

}  // namespace tts
