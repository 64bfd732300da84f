// The start-up sequence of the service, and the wiring of request
// processing into the HTTP server.
#pragma once

#include <string>

#include "cmd/tts/service.h"
#include "pkg/config/config.h"

namespace tts {

// Runs the start-up sequence and then serves; returns only the exit status
// of a help request or a bad command line.
int runService(int argc, char** argv);

// The version text: the file's content (f empty: "version.txt") with every
// line feed removed, or "" when the file cannot be read.
std::string readVersion(const std::string& f);

// Makes service.connection a new connection and starts it with con. A start
// error is logged at fatal level, which ends the process.
void makeConnection(Service& service, config::Container con);

// Logs the start-up line "TTS %s HTTP Server is started on %s", records the
// start time in service.stats, listens on the configured host and port and
// serves on the calling thread, audio requests through processCall. Does not
// return: every way out is a fatal log line with the error's text (exit
// status 1).
[[noreturn]] void restServer(Service& service);

}  // namespace tts
