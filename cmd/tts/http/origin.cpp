// SPDX-License-Identifier: MIT
#include "cmd/tts/http/origin.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

namespace tts {

namespace {

// The cast to unsigned char is needed because std::tolower is defined only for such values and
// EOF; a plain char above 0x7f may be negative.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// A host name, IPv4 address or (in brackets) IPv6 address: no character
// that would end the authority or hide another host in it.
bool isHostChar(char c) {
  // The range also shuts out spaces, control characters and every byte from 0x80 up, so a host
  // name in non-ASCII letters is refused.
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != '/' && c != '?' && c != '#' && c != '@' && c != '\\' && c != ':' &&
         c != '[' && c != ']';
}

// "1" to "65535" without leading zeros; nullopt otherwise.
std::optional<std::string> canonicalPort(std::string_view port) {
  // Five digits at most keep value at 99999 or below, so the sum in the loop cannot overflow
  // before the range check.
  if (port.empty() || port.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  // Printing the number again drops leading zeros: "0443" passes as four digits, gives 443 and
  // returns "443".
  return std::to_string(value);
}

}  // namespace

std::optional<std::string> canonicalOrigin(std::string_view origin) {
  const size_t sep = origin.find("://");
  // "null" fails for want of a separator. An empty scheme has to be refused here because all_of
  // below accepts an empty range.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view scheme = origin.substr(0, sep);
  if (!std::all_of(scheme.begin(), scheme.end(), isSchemeChar)) return std::nullopt;
  std::string_view authority = origin.substr(sep + 3);

  std::string_view host;
  std::string_view port;
  // An IPv6 address holds colons itself, so its end is found by the bracket and not by the first
  // colon.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inside = authority.substr(1, close - 1);
    if (inside.empty() || !std::all_of(inside.begin(), inside.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
        })) {
      return std::nullopt;
    }
    // The brackets stay part of the host, so that the port appended later remains distinct from
    // the address: "[::1]" becomes "[::1]:80".
    host = authority.substr(0, close + 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') return std::nullopt;
    if (!authority.empty()) port = authority.substr(1);
    if (!authority.empty() && port.empty()) return std::nullopt;
  } else {
    // The first colon decides: "example.com:80:81" leaves "80:81" as port, which canonicalPort
    // refuses. Without a colon, substr takes the whole authority as host.
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    // A path or user info is refused here, since "/" and "@" are no host characters.
    if (host.empty() || !std::all_of(host.begin(), host.end(), isHostChar)) return std::nullopt;
  }

  std::string out = lower(scheme) + "://" + lower(host);
  std::optional<std::string> number;
  if (!port.empty()) {
    number = canonicalPort(port);
    if (!number) return std::nullopt;
  } else if (lower(scheme) == "http") {
    number = "80";
  } else if (lower(scheme) == "https") {
    number = "443";
  }
  if (number) out += ":" + *number;
  return out;
}

std::optional<std::string> foreignOrigin(const std::vector<std::string_view>& origins, std::string_view host,
                                         const std::vector<std::string>& allowed) {
  // The service speaks plain HTTP: its own origin is the "http" one of the
  // host and port the client addressed.
  const std::optional<std::string> own =
      host.empty() ? std::nullopt : canonicalOrigin("http://" + std::string(host));
  for (std::string_view origin : origins) {
    const std::optional<std::string> canonical = canonicalOrigin(origin);
    if (canonical && ((own && *canonical == *own) ||
                      std::find(allowed.begin(), allowed.end(), *canonical) != allowed.end())) {
      continue;
    }
    return fmt::format("origin {} is not allowed", origin.empty() ? std::string_view("(empty)") : origin);
  }
  // Reached with an empty list too, which is how a request without "Origin" passes.
  return std::nullopt;
}

std::string ForeignOriginMetricsText(uint64_t refused) {
  return fmt::format(
      "# HELP tts_foreign_origin_refusals_total Requests refused (403) because they came from a web page of "
      "another origin than the service's own or an allowed one.\n"
      "# TYPE tts_foreign_origin_refusals_total counter\n"
      "tts_foreign_origin_refusals_total {}\n",
      refused);
}

std::string UnauthorizedMetricsText(uint64_t refused) {
  return fmt::format(
      "# HELP tts_unauthorized_refusals_total Requests refused (401) without a valid API key.\n"
      "# TYPE tts_unauthorized_refusals_total counter\n"
      "tts_unauthorized_refusals_total {}\n",
      refused);
}

}  // namespace tts
