// SPDX-License-Identifier: MIT
// What the sox program makes of the recode step's argument list: its input
// files, its output file and the output file's options. The in-process
// recoder (builtin_recoder.h) reads the same list the program would get, so
// the two cannot drift apart.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace tts {

// The sample encoding an "-e" option names.
enum class SoxEncoding { kDefault, kSignedInteger, kUlaw, kAlaw };

// One run of sox, as its argument list says it.
struct SoxCommand {
  std::vector<std::string> inputs;  // in the order given: joined one after the other
  std::string output;
  // The output file's options; zero, empty or default: not given.
  double rate = 0;                      // -r
  int bits = 0;                         // -b (and 8 for "-e u-law" or "-e a-law" without one)
  SoxEncoding encoding = SoxEncoding::kDefault;  // -e
  std::string type;                     // -t; empty: by the output's extension
  double compression = HUGE_VAL;        // -C
  bool little_endian = false;           // -L
  // --norm=LEVEL: the level as written; empty: no normalisation.
  std::string norm_level;
};

// The command args (a recodeArguments list, without the program name)
// stands for, parsed as the sox program parses it; or, when the list holds
// something this reading leaves to the program, why (a short phrase, the
// same for every list of that kind): an option it does not know, an option
// before an input, a file name sox would expand as a pattern ("*?[{~" or a
// backslash), a rate that is not a positive number, a depth not from 1 to
// 32, an empty output name. Thread-safe.
tl::expected<SoxCommand, std::string> parseSoxCommand(const std::vector<std::string>& args);

}  // namespace tts
