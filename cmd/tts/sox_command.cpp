// SPDX-License-Identifier: MIT
#include "cmd/tts/sox_command.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace tts {
namespace {

// The whole of text as a number; nullopt for anything else (sox would take
// "8k" as well, which the recode step never writes).
std::optional<double> number(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check makes a partial parse count as no number, so "16x" fails although from_chars
  // reads 16. from_chars also accepts "inf" and "nan", which isfinite then turns away.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// sox expands its file names with glob(3), braces and "~" included.
bool isPattern(std::string_view name) {
  // "~" matters only as the first character: "~/a.wav" is a pattern, "a~b.wav" is not.
  return name.find_first_of("*?[{\\") != std::string_view::npos || name.starts_with('~');
}

// The options of one file, as sox collects them before its name.
struct FileOptions {
  // Set by every option below, because the values alone cannot tell: "-t ." leaves type empty, yet
  // an option was given.
  bool any = false;
  double rate = 0;
  int bits = 0;
  SoxEncoding encoding = SoxEncoding::kDefault;
  std::string type;
  double compression = HUGE_VAL;
  bool little_endian = false;
};

}  // namespace

// One pass from left to right: options gather until a file name comes, and only the last argument
// may take them. With "--norm=-3 in.wav -r 8000 out.wav", in.wav is stored while no option is
// pending, then out.wav takes the rate 8000 and becomes the output.
tl::expected<SoxCommand, std::string> parseSoxCommand(const std::vector<std::string>& args) {
  const auto decline = [](std::string why) { return tl::make_unexpected(std::move(why)); };
  SoxCommand command;
  std::vector<std::string> names;
  FileOptions options;
  bool applied = false;  // the options went to the output
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An option that needs a value but stands last matches none of the value branches and ends up
    // declined as an unknown option.
    const bool has_value = i + 1 < args.size();
    if (arg.starts_with("--norm=")) {
      // Goes straight into command and leaves options.any alone, so it may stand before an input.
      // An empty level is declined below, which keeps an empty norm_level meaning "not given".
      command.norm_level = arg.substr(7);
      if (!number(command.norm_level)) return decline("a gain that is not a number");
    } else if (arg == "-r" && has_value) {
      // Stepping i here consumes the value, so the loop never takes it for an option or a file
      // name.
      const auto rate = number(args[++i]);
      if (!rate || *rate <= 0) return decline("a rate that is not a positive number");
      options.rate = *rate;
      options.any = true;
    } else if (arg == "-b" && has_value) {
      const std::string& text = args[++i];
      int bits = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bits);
      if (ec != std::errc() || end != text.data() + text.size() || bits < 1 || bits > 32) {
        return decline("a depth not from 1 to 32");
      }
      options.bits = bits;
      options.any = true;
    } else if (arg == "-e" && has_value) {
      const std::string& name = args[++i];
      if (name == "signed-integer") {
        options.encoding = SoxEncoding::kSignedInteger;
      } else if (name == "u-law" || name == "a-law") {
        options.encoding = name == "u-law" ? SoxEncoding::kUlaw : SoxEncoding::kAlaw;
        // An explicit depth wins in either order: "-b 16 -e u-law" skips this line, and "-e u-law
        // -b 16" overwrites the 8.
        if (options.bits == 0) options.bits = 8;
      } else {
        return decline("an encoding other than signed-integer, u-law or a-law");
      }
      options.any = true;
    } else if (arg == "-t" && has_value) {
      options.type = args[++i];
      if (options.type.starts_with('.')) options.type.erase(0, 1);
      options.any = true;
    } else if (arg == "-C" && has_value) {
      const auto compression = number(args[++i]);
      if (!compression) return decline("a compression that is not a number");
      options.compression = *compression;
      options.any = true;
    } else if (arg == "-L") {
      options.little_endian = true;
      options.any = true;
    } else if (arg.starts_with('-') && arg.size() > 1) {
      return decline("an option the in-process recoder does not take");
    } else {
      if (arg.empty()) return decline("an empty file name");
      if (isPattern(arg)) return decline("a file name sox expands as a pattern");
      if (options.any) {
        // The recode step gives options to its output only.
        if (i + 1 != args.size()) return decline("options of an input file");
        command.rate = options.rate;
        command.bits = options.bits;
        command.encoding = options.encoding;
        command.type = options.type;
        command.compression = options.compression;
        command.little_endian = options.little_endian;
        applied = true;
      }
      names.push_back(arg);
    }
  }
  // Catches a list such as "a.wav b.wav -L", where no name follows the option to take it.
  if (options.any && !applied) return decline("options after the output file");
  if (names.size() < 2) return decline("no input or no output file");
  command.output = names.back();
  names.pop_back();
  command.inputs = std::move(names);
  return command;
}

}  // namespace tts
