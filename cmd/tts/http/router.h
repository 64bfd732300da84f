// Routing of requests by path and method, and the fixed answers of the
// router. Pure functions: no I/O, no locks, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tts {

enum class RouteKind {
  kLiveness,          // "/": any method
  kAudio,             // "/v1/getaudio": POST or PUT
  kRedirect,          // the path is not in canonical form: 301 to location
  kMethodNotAllowed,  // "/v1/getaudio" with another method
  kNotFound,          // any other path
  kBadRequest,        // a request target that cannot be decoded
  kMetrics,           // the metrics path, when one is set: GET or HEAD
};

struct RouteResult {
  RouteKind kind = RouteKind::kNotFound;
  std::string location;  // kRedirect only
};

// The canonical form of a decoded path: "" becomes "/", a leading "/" is
// added, repeated slashes collapse, "." and ".." segments are resolved
// lexically, and a trailing "/" is kept unless the result is "/".
std::string canonicalPath(std::string_view path);

// Routes a request by its method (case-sensitive) and request target
// (origin form "/p?q", absolute form "http://h/p?q", or "*"). The path is
// percent-decoded first; a path that differs from its canonical form
// redirects to the same target with the canonical path (query kept). "*" is
// no path: it is not redirected and matches no route.
// metrics_path, when not empty, is one more route after the two fixed ones:
// GET and HEAD there are kMetrics, other methods kMethodNotAllowed.
RouteResult route(std::string_view method, std::string_view target, std::string_view metrics_path = {});

// The wire form of one answer of the server: status line, a "Connection"
// header when the answer differs from the version's default, the headers
// given, "Content-Length" and the body (left out when head is true).
// version is 10 or 11.
std::string formatAnswer(unsigned version, bool keep_alive, bool head, int status,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> headers,
                         std::string_view body);

// The fixed answers of the router, for a request of the given version,
// keep-alive and method HEAD.
const std::string& livenessAnswer(unsigned version, bool keep_alive, bool head);
std::string notFoundAnswer(unsigned version, bool keep_alive, bool head);
std::string methodNotAllowedAnswer(unsigned version, bool keep_alive);
std::string redirectAnswer(unsigned version, bool keep_alive, std::string_view location);

}  // namespace tts
