// SPDX-License-Identifier: MIT
#include "cmd/tts/http/router.h"

#include <array>
#include <ostream>  // boost/beast/http/status.hpp needs it first

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "pkg/files/files.h"

namespace tts {
namespace {

constexpr std::string_view kLivenessPage = "<h1>TTS Service is Alive</h1>";
constexpr std::string_view kNotFoundBody = "404 page not found\n";
constexpr std::string_view kGetHead = "GET, HEAD";
constexpr std::string_view kSpeechMethods = "GET, HEAD, POST";

RouteResult result(RouteKind kind, std::string location = {}, std::string_view allow = {}) {
  RouteResult r;
  r.kind = kind;
  r.location = std::move(location);
  r.allow = allow;
  return r;
}

// -1 marks a character that is no hex digit; unescape relies on it being negative.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; false when a "%" is not followed by two hex digits.
bool unescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it, while
    // "%41" has size 3 and passes.
    if (i + 2 >= in.size()) return false;
    const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%41" gives 4 * 16 + 1 = 65, the letter "A". A "%2F" becomes a plain "/", so route treats it
    // as a separator from here on.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Percent-encodes a path for a "Location" header: letters, digits and
// "-._~$&+,/:;=@" stay, every other byte becomes %XX.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    // Unsigned, so that the shift below gives an index from 0 to 15 even for bytes from 0x80 up:
    // 0xC3 becomes "%C3".
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~$&+,/:;=@").find(c) != std::string_view::npos;
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace

bool needsKey(RouteKind kind) {
  switch (kind) {
    case RouteKind::kAudio:
    case RouteKind::kSpeech:
    case RouteKind::kVoices:
    case RouteKind::kModels:
      return true;
    // A new kind needs no key until it is listed above.
    default:
      return false;
  }
}

bool doesWork(RouteKind kind) {
  switch (kind) {
    case RouteKind::kAudio:
    case RouteKind::kSpeech:
      return true;
    case RouteKind::kSpeechNotFound:
    case RouteKind::kModels:
    case RouteKind::kLiveness:
    case RouteKind::kRedirect:
    case RouteKind::kMethodNotAllowed:
    case RouteKind::kNotFound:
    case RouteKind::kBadRequest:
    case RouteKind::kMetrics:
    case RouteKind::kUiPage:
    case RouteKind::kUiInfo:
    case RouteKind::kUiOpenApi:
    case RouteKind::kServerOptions:
    case RouteKind::kVoices:
      return false;
  }
  // The switch has no default, so a kind missing from it ends here and counts as work, the
  // opposite of what needsKey does.
  return true;
}

std::string canonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path[0] == '/' ? std::string(path) : "/" + std::string(path);
  std::string clean = files::CleanPath(rooted);
  // The slash at the end is put back, so that a path with it stays distinct from the one without.
  // This counts on CleanPath leaving none there except for the root.
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

RouteResult route(std::string_view method, std::string_view target, OptionalPaths optional) {
  // "OPTIONS *" asks what the server as a whole supports: nothing to say
  // beyond a 200.
  if (target == "*" && method == "OPTIONS") return result(RouteKind::kServerOptions);
  // Split the target into the part before the path (absolute form only),
  // the raw path and the query.
  std::string_view prefix, raw_path = target;
  if (target != "*" && (target.empty() || target[0] != '/')) {
    const size_t scheme_end = target.find("://");
    const bool scheme_ok = scheme_end != std::string_view::npos && scheme_end > 0 &&
                           target.substr(0, scheme_end).find_first_of("/?#") == std::string_view::npos;
    if (!scheme_ok) return result(RouteKind::kBadRequest);
    const size_t path_start = target.find_first_of("/?", scheme_end + 3);
    prefix = target.substr(0, path_start == std::string_view::npos ? target.size() : path_start);
    raw_path = target.substr(prefix.size());
  }
  std::string_view query;
  // Kept apart from query so that a redirect preserves a bare "?" with nothing after it.
  bool has_query = false;
  if (const size_t q = raw_path.find('?'); q != std::string_view::npos) {
    query = raw_path.substr(q + 1);
    raw_path = raw_path.substr(0, q);
    has_query = true;
  }
  std::string path;
  // Decoding comes after the query is split off, so an encoded "%3F" stays in the path and does
  // not start a query.
  if (!unescape(raw_path, path)) return result(RouteKind::kBadRequest);

  if (std::string clean = canonicalPath(path); clean != path) {
    std::string location(prefix);
    location += escapePath(clean);
    if (has_query) {
      location += '?';
      location += query;
    }
    return result(RouteKind::kRedirect, std::move(location));
  }
  if (path == "/") return result(RouteKind::kLiveness);
  if (path == "/v1/getaudio") {
    if (method == "POST" || method == "PUT") return result(RouteKind::kAudio);
    return result(RouteKind::kMethodNotAllowed);
  }
  const bool get_or_head = method == "GET" || method == "HEAD";
  // For the pages that can only be read: any method but GET and HEAD gets a 405 that names these
  // two.
  const auto page = [get_or_head](RouteKind kind) {
    return get_or_head ? result(kind) : result(RouteKind::kMethodNotAllowed, {}, kGetHead);
  };
  if (path == "/v1/voices") return page(RouteKind::kVoices);
  if (path == "/v1/models") return page(RouteKind::kModels);
  if (path == "/v1/audio/speech") {
    if (get_or_head || method == "POST") return result(RouteKind::kSpeech);
    return result(RouteKind::kMethodNotAllowed, {}, kSpeechMethods);
  }
  // Must follow the test for "/v1/audio/speech", which this prefix would otherwise swallow. The
  // method plays no part here.
  if (std::string_view(path).starts_with("/v1/audio/")) return result(RouteKind::kSpeechNotFound);
  // The optional pages come after the fixed paths, so a setting cannot take over one of those. An
  // empty setting turns its page off.
  if (!optional.metrics.empty() && path == optional.metrics) return page(RouteKind::kMetrics);
  if (const std::string_view ui = optional.ui; !ui.empty() && std::string_view(path).starts_with(ui)) {
    // With ui as "/ui", "/ui/info.json" leaves "/info.json". A path that merely begins alike, such
    // as "/uix", leaves "x", matches nothing and ends as not found.
    const std::string_view rest = std::string_view(path).substr(ui.size());
    if (rest.empty()) return page(RouteKind::kUiPage);
    if (rest == "/info.json") return page(RouteKind::kUiInfo);
    if (rest == "/openapi.yaml") return page(RouteKind::kUiOpenApi);
  }
  return result(RouteKind::kNotFound);
}

std::optional<std::string> badPagePath(std::string_view setting, std::string_view path) {
  // The test for an empty path must come first, as path[0] and back() need a character.
  if (path.empty() || path[0] != '/') return fmt::format("{} \"{}\" must start with \"/\"", setting, path);
  // The root is let through by the size test and refused further down as a fixed path.
  if (path.size() > 1 && path.back() == '/') return fmt::format("{} \"{}\" must not end with \"/\"", setting, path);
  if (const std::string clean = canonicalPath(path); clean != path) {
    return fmt::format("{} \"{}\" is not in canonical form (\"{}\")", setting, path, clean);
  }
  // These must be kept in step with the fixed paths in route. "/v1/audio" is not served there, but
  // a UI page set to it would lose "/v1/audio/info.json" to the "/v1/audio/" prefix.
  if (path == "/" || path == "/v1/getaudio" || path == "/v1/voices" || path == "/v1/models" ||
      path == "/v1/audio" || path.starts_with("/v1/audio/")) {
    return fmt::format("{} \"{}\" is a fixed path", setting, path);
  }
  return std::nullopt;
}

std::string formatAnswer(unsigned version, bool keep_alive, bool head, int status,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> headers,
                         std::string_view body) {
  namespace http = boost::beast::http;
  std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  // HTTP/1.0 closes by default and HTTP/1.1 stays open, so "Connection" is written only when the
  // answer departs from its version's default.
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) out += "Connection: close\r\n";
  out += "Content-Length: ";
  // Counted from body even when head is set, so HEAD reports the same length as GET while the body
  // is left out below.
  out += std::to_string(body.size());
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    // Names and values are written unescaped; the caller must not pass one that contains a line
    // break.
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  if (!head) out += body;
  return out;
}

const std::string& livenessAnswer(unsigned version, bool keep_alive, bool head) {
  // The liveness page is the hot path: its eight forms are made once.
  static const std::array<std::string, 8> answers = [] {
    std::array<std::string, 8> all;
    for (int i = 0; i < 8; ++i) {
      // Bit 0 of the index is the version, bit 1 keep-alive and bit 2 head, so 5 is the HTTP/1.1
      // answer to a HEAD that closes.
      all[i] = formatAnswer(i & 1 ? 11 : 10, i & 2, i & 4, 200, {{"Content-Type", "text/html"}}, kLivenessPage);
    }
    return all;
  }();
  // The index must use the same bits as the loop above: HTTP/1.1, keep-alive and GET give 1 | 2 |
  // 0 = 3. The reference stays valid because the array is static.
  return answers[(version == 10 ? 0 : 1) | (keep_alive ? 2 : 0) | (head ? 4 : 0)];
}

std::string notFoundAnswer(unsigned version, bool keep_alive, bool head) {
  return formatAnswer(version, keep_alive, head, 404,
                      {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                      kNotFoundBody);
}

std::string methodNotAllowedAnswer(unsigned version, bool keep_alive, std::string_view allow) {
  // The body is empty, so the same answer fits a HEAD request and no head parameter is needed.
  if (allow.empty()) return formatAnswer(version, keep_alive, false, 405, {}, "");
  return formatAnswer(version, keep_alive, false, 405, {{"Allow", allow}}, "");
}

std::string serverOptionsAnswer(unsigned version, bool keep_alive) {
  return formatAnswer(version, keep_alive, false, 200, {}, "");
}

std::string redirectAnswer(unsigned version, bool keep_alive, std::string_view location) {
  // location goes into the header as it stands, so its path must be percent-encoded already, as
  // route does with escapePath.
  return formatAnswer(version, keep_alive, false, 301, {{"Location", location}}, "");
}

}  // namespace tts
