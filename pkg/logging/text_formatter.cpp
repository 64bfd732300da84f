#include "pkg/logging/text_formatter.h"

#include <ctime>

namespace tts::logging {
namespace {

// Placeholder quoting; the exact rules are applied by the formats work.
bool NeedsQuoting(std::string_view v) {
  for (unsigned char c : v) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (!NeedsQuoting(v)) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out.append("\\n");
      continue;
    }
    out.push_back(c);
  }
  out.push_back('"');
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

}  // namespace

tl::expected<std::string, std::string> TextFormatter::Format(const Entry& entry) const {
  std::string out = "time=";
  AppendValue(out, Rfc3339(entry.time));
  out += " level=";
  out += LevelName(entry.level);
  if (!entry.message.empty()) {
    out += " msg=";
    AppendValue(out, entry.message);
  }
  if (entry.fields) {
    for (const auto& [name, value] : *entry.fields) {
      out += ' ';
      out += name;
      out += '=';
      AppendValue(out, value);
    }
  }
  out += '\n';
  return out;
}

}  // namespace tts::logging
