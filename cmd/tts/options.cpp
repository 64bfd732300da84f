// SPDX-License-Identifier: MIT
#include "cmd/tts/options.h"

#include <fmt/format.h>

namespace tts {
namespace {

// Turns the argument list into Options, or into a text and status to exit with. parseOptions goes
// from left to right and stops at the first argument that is no option; exit_status stays -1 when
// the program is to go on. Help and errors return at once with the text from Usage, errors through
// Fail, whose fresh outcome drops options read before.
std::string Usage(const std::string& program) {
  return fmt::format("Usage of {}:\n  -v string\n    \tOverride voice in config\n", program);
}

OptionsOutcome Fail(const std::string& program, const std::string& message) {
  OptionsOutcome out;
  out.exit_status = 2;
  out.message = message + "\n" + Usage(program);
  return out;
}

}  // namespace

OptionsOutcome parseOptions(const std::string& program, const std::vector<std::string>& args) {
  OptionsOutcome out;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(program, "bad flag syntax: " + arg);
    }
    ++i;

    bool has_value = false;
    std::string value;
    // Only the first "=" splits: "v=a=b" gives the value "a=b".
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }

    if (name != "v") {
      if (name == "h" || name == "help") {
        out.exit_status = 0;
        out.message = Usage(program);
        return out;
      }
      return Fail(program, "flag provided but not defined: -" + name);
    }
    // "-v=" has a value, the empty one, and so does not take the next argument as "-v" does.
    if (!has_value) {
      if (i >= args.size()) return Fail(program, "flag needs an argument: -" + name);
      value = args[i++];
    }
    out.options.voice = value;
  }
  return out;
}

}  // namespace tts
