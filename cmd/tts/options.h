// SPDX-License-Identifier: MIT
// The command line: one option, -v, parsed with single-dash option syntax.
#pragma once

#include <string>
#include <vector>

namespace tts {

struct Options {
  std::string voice;  // -v: overrides the configured voice when not empty
};

struct OptionsOutcome {
  Options options;
  int exit_status = -1;  // -1: go on; 0: help was asked for; 2: bad command line
  std::string message;   // what to print on standard error before exiting
};

// Parses args (without the program name). program is the invocation name
// shown in the usage text.
OptionsOutcome parseOptions(const std::string& program, const std::vector<std::string>& args);

}  // namespace tts
