// The start-up sequence of the service.
#pragma once

#include <string>

#include "pkg/config/config.h"

namespace tts {

// Runs the start-up sequence and then serves; returns only the exit status
// of a help request or a bad command line.
int Main(int argc, char** argv);

// The version text: the file's content (f empty: "version.txt") with every
// line feed removed, or "" when the file cannot be read.
std::string readVersion(const std::string& f);

// Makes `connection` a new connection and starts it with con. A start
// error is logged at fatal level, which ends the process.
void makeConnection(config::Container con);

}  // namespace tts
