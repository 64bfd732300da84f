// Audio request processing; processCall itself is declared with the
// ResponseWriter seam in cmd/tts/response_writer.h.
#pragma once

#include <string>

namespace tts {

// The jingle put in front of the speech, relative to the working directory.
inline constexpr const char* kJinglePath = "artifacts/ZQ-JINGLE.wav";

// Polls for the file at f: up to 101 status queries, 5 ms apart, returning
// true at the first that succeeds and false after about 505 ms.
bool waitForFile(const std::string& f);

}  // namespace tts
