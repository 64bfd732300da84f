// SPDX-License-Identifier: MIT
#include "pkg/logging/json_formatter.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "pkg/logging/field_order.h"
#include "pkg/logging/time_stamp.h"
#include "pkg/logging/utf8.h"

namespace tts::logging {
namespace {

// Builds one log line as a flat JSON object. Format gathers time, level, message and the entry's
// fields as pairs of views, sorts them by name and passes each name and value through
// AppendJsonString, so every value comes out as a JSON string. The views point into locals of
// Format and into the entry, which must stay unchanged until the line is built.
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<':
        case '>':
        case '&':
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (!d.valid) {
      out.append("\\ufffd");
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, d.width));
    }
    // Needs a width of at least 1 for invalid input too, or the loop would never end.
    i += d.width;
  }
  out.push_back('"');
}

tl::expected<std::string, std::string> JsonFormatter::Format(const Entry& entry) const {
  std::string time;
  AppendRfc3339(time, entry.time);

  std::vector<std::pair<std::string_view, std::string_view>> members;
  std::vector<std::pair<std::string, std::string_view>> fields;
  if (entry.fields && !entry.fields->empty()) {
    fields = OrderedFields(*entry.fields, {options_.time_key, "level", options_.message_key});
  }
  members.reserve(3 + fields.size());
  members.emplace_back(options_.time_key, time);
  members.emplace_back("level", LevelName(entry.level));
  members.emplace_back(options_.message_key, entry.message);
  // The names are views into the strings of fields, so fields must not grow or change from here
  // on.
  for (const auto& [name, value] : fields) members.emplace_back(name, value);
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string out;
  // Only an estimate: fields are not counted, and the string grows when they need more.
  out.reserve(64 + time.size() + entry.message.size() * 2);
  out.push_back('{');
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendJsonString(out, members[i].first);
    out.push_back(':');
    AppendJsonString(out, members[i].second);
  }
  out.append("}\n");
  return out;
}

}  // namespace tts::logging
