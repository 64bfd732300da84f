// SPDX-License-Identifier: MIT
// The start-up sequence of the service, and the wiring of request
// processing into the HTTP server.
#pragma once

#include <string>

#include "cmd/tts/service.h"
#include "pkg/config/config.h"

namespace tts {

// Runs the start-up sequence and then serves; returns the exit status of a
// help request or a bad command line, or 0 after an orderly stop.
int runService(int argc, char** argv);

// The version text: the file's content (f empty: "version.txt") with every
// line feed removed, or "" when the file cannot be read.
std::string readVersion(const std::string& f);

// Starts the engine of every voice served into service.voices: first the
// configured voice (the default), as the one voice of a service without
// serve_voices, then each voice that serve_voices names, in file order,
// each with a connection of its own; with serve_voices, one line per voice
// served. A voice that cannot start (or a serve_voices entry naming no voice)
// is one fatal line naming the voice and the reason, which ends the process.
void startVoices(Service& service, const config::Container& con);

// Logs the start-up line "TTS %s HTTP Server is started on %s", records the
// start time in service.stats, listens on the configured host and port and
// serves on the calling thread, audio requests through processCall (a
// request whose client hung up while it waited is counted as a bad call
// and not processed). Tells a service manager (NOTIFY_SOCKET) when it is
// ready and when it stops. Returns after a stop signal, once the audio
// requests taken are done (see serveHttp) and the engine is closed; a
// failure to listen or serve, or a stop that cannot finish, is a fatal log
// line with the error's text (exit status 1).
void restServer(Service& service);

}  // namespace tts
