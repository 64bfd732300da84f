// SPDX-License-Identifier: MIT
#include "pkg/logging/text_formatter.h"

#include <termios.h>

#include <chrono>

#include "pkg/logging/field_order.h"
#include "pkg/logging/logging.h"
#include "pkg/logging/time_stamp.h"
#include "pkg/logging/utf8.h"

namespace tts::logging {
namespace {

// Turns a log entry into one line of text: key=value pairs or, for a start-up formatter whose
// descriptor is a terminal, a coloured line with a padded message. Formatting first settles which
// form applies, then builds the line in a local string. Field values take the same quoting path in
// both forms, which decodes UTF-8 and escapes what cannot be printed. The terminal probe's result
// is the only member state that changes, and it is set once.
constexpr char kHex[] = "0123456789abcdef";

// The elapsed seconds of the coloured form count from here.
const std::chrono::system_clock::time_point kProcessStart = std::chrono::system_clock::now();

bool IsPlain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Emits the highest of the digits first: 0xE9 with four digits gives 00e9. Bits above the
// requested digits are dropped, so callers choose a width that fits the value.
void AppendHex(std::string& out, const char* prefix, uint32_t value, int digits) {
  out.append(prefix);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

int LevelColour(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return 31;
    case Level::kWarning:
      return 33;
    case Level::kInfo:
      return 36;
    default:
      return 37;
  }
}

}  // namespace

// An empty value counts as plain and adds nothing, so a field then ends at its equals sign. One
// character outside the plain set, such as a blank, puts the whole value in quotes.
void AppendTextValue(std::string& out, std::string_view v) {
  bool plain = true;
  for (unsigned char c : v) {
    if (!IsPlain(c)) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.append(v);
    return;
  }
  out.push_back('"');
  while (!v.empty()) {
    const unsigned char c = static_cast<unsigned char>(v[0]);
    if (c >= 0x20 && c < 0x7F) {  // printable ASCII
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
      v.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(v);
    v.remove_prefix(d.width);
    // The raw byte is written, not the decoded rune, so a stray 0xFF stays recognisable as \xff.
    if (!d.valid) {
      AppendHex(out, "\\x", c, 2);
    } else if (IsPrintable(d.rune)) {
      AppendRune(out, d.rune);
    } else {
      switch (d.rune) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (d.rune < 0x20 || d.rune == 0x7F) {
            AppendHex(out, "\\x", d.rune, 2);
          } else if (d.rune < 0x10000) {
            AppendHex(out, "\\u", d.rune, 4);
          } else {
            AppendHex(out, "\\U", d.rune, 8);
          }
      }
    }
  }
  out.push_back('"');
}

// A limit of zero means no limit. Text with no more bytes than the limit cannot have more code
// points, so it returns without decoding. With a limit of 2, "héllo" becomes "hé... (5
// characters)".
std::string Shortened(std::string_view text, size_t max_chars) {
  if (max_chars == 0 || text.size() <= max_chars) return std::string(text);
  size_t kept = 0;
  for (size_t chars = 0; chars < max_chars && kept < text.size(); ++chars) {
    kept += DecodeRune(text.substr(kept)).width;
  }
  // More bytes than the limit may still be few enough code points: "héllo" has 6 bytes but fits a
  // limit of 5.
  if (kept == text.size()) return std::string(text);
  return fmt::format("{}... ({} characters)", text.substr(0, kept), RuneCount(text));
}

bool TextFormatter::Coloured() const {
  if (!options_.startup_form) return false;
  // Concurrent first calls wait here until one probe has finished, so they all read the same
  // settled answer.
  std::call_once(terminal_once_, [this] {
    termios attributes;
    terminal_ = ::tcgetattr(options_.terminal_fd, &attributes) == 0;
  });
  return terminal_;
}

tl::expected<std::string, std::string> TextFormatter::Format(const Entry& entry) const {
  std::string out;
  out.reserve(64 + entry.message.size() * 2);

  if (Coloured()) {
    const int colour = LevelColour(entry.level);
    const std::string colour_on = "\x1b[" + std::to_string(colour) + "m";
    std::string level(LevelName(entry.level).substr(0, 4));
    for (char& c : level) c = static_cast<char>(c - 'a' + 'A');
    std::string_view message = entry.message;
    // The line gets its own newline at the end; one kept here would split it before the padding
    // and fields.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(entry.time - kProcessStart).count();

    out += colour_on;
    out += level;
    out += "\x1b[0m";
    out += fmt::format("[{:04d}] ", elapsed);
    out.append(message);
    // Pads by code points, not bytes, so accented text still lines up. A message of 44 or more
    // gets just the single blank below.
    for (size_t n = RuneCount(message); n < 44; ++n) out.push_back(' ');
    out.push_back(' ');
    if (entry.fields && !entry.fields->empty()) {
      for (const auto& [name, value] : OrderedFields(*entry.fields, {"time", "level", "msg"})) {
        out += ' ';
        out += colour_on;
        out += name;
        out += "\x1b[0m=";
        AppendTextValue(out, value);
      }
    }
    out.push_back('\n');
    return out;
  }

  // The quotes are written by hand because the time stamp skips AppendTextValue, and its colons
  // are not plain characters.
  out += "time=\"";
  AppendRfc3339(out, entry.time);
  out += "\" level=";
  out += LevelName(entry.level);
  if (!entry.message.empty()) {
    out += " msg=";
    AppendTextValue(out, entry.message);
  }
  if (entry.fields && !entry.fields->empty()) {
    for (const auto& [name, value] : OrderedFields(*entry.fields, {"time", "level", "msg"})) {
      out += ' ';
      out += name;
      out += '=';
      AppendTextValue(out, value);
    }
  }
  out.push_back('\n');
  return out;
}

}  // namespace tts::logging
