// The HTTP interface.
#pragma once

namespace tts {

// Logs the start-up line, records the start time and serves on the main
// thread. Does not return: every way out is a fatal log (exit status 1).
[[noreturn]] void restServer();

}  // namespace tts
