// SPDX-License-Identifier: MIT
// Routing of requests by path and method, and the fixed answers of the
// router. Pure functions: no I/O, no locks, thread-safe.
#pragma once

#include <optional>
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
  kUiPage,            // the page's path, when one is set: GET or HEAD
  kUiInfo,            // "<page path>/info.json": GET or HEAD
  kUiOpenApi,         // "<page path>/openapi.yaml": GET or HEAD
  kServerOptions,     // "OPTIONS *"
  kVoices,            // "/v1/voices": GET or HEAD
  kSpeech,            // "/v1/audio/speech": POST, or GET and HEAD with a query
  kSpeechNotFound,    // any other path under "/v1/audio/": 404 in the speech API's form
  kModels,            // "/v1/models": GET or HEAD
};

struct RouteResult {
  RouteKind kind = RouteKind::kNotFound;
  std::string location;  // kRedirect only
  // kMethodNotAllowed: the methods the path takes, for an "Allow" header;
  // empty for "/v1/getaudio", whose 405 names none.
  std::string_view allow;
};

// The paths of the optional pages; an empty one is not served.
struct OptionalPaths {
  std::string_view metrics;
  std::string_view ui;
};

// Whether a request of this kind needs an API key when keys are set: the
// audio requests and the lists of voices and models. The liveness page, the
// metrics, the page itself and its documents stay open.
bool needsKey(RouteKind kind);

// Whether a request of this kind makes the service work or write (rather
// than read a fixed answer or a page): such a request from a foreign web
// page is refused.
bool doesWork(RouteKind kind);

// The canonical form of a decoded path: "" becomes "/", a leading "/" is
// added, repeated slashes collapse, "." and ".." segments are resolved
// lexically, and a trailing "/" is kept unless the result is "/".
std::string canonicalPath(std::string_view path);

// Routes a request by its method (case-sensitive) and request target
// (origin form "/p?q", absolute form "http://h/p?q", or "*"). The path is
// percent-decoded first; a path that differs from its canonical form
// redirects to the same target with the canonical path (query kept).
// "OPTIONS *" asks about the server as a whole; "*" with another method is
// taken as the path "*", whose canonical form "/*" it redirects to.
// The optional pages' paths, when set, are routes after the two fixed ones,
// the metrics path first: GET and HEAD there are kMetrics and kUi*, other
// methods kMethodNotAllowed with "GET, HEAD" allowed.
RouteResult route(std::string_view method, std::string_view target, OptionalPaths optional = {});

// Why path cannot be the path of an optional page set by setting (such as
// "ui_path"): it must start with "/", be in canonical form, not end with
// "/", and be none of the fixed paths; nullopt when it can.
std::optional<std::string> badPagePath(std::string_view setting, std::string_view path);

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
// allow, when not empty, is sent as "Allow".
std::string methodNotAllowedAnswer(unsigned version, bool keep_alive, std::string_view allow = {});
// The answer to "OPTIONS *": 200, empty.
std::string serverOptionsAnswer(unsigned version, bool keep_alive);
std::string redirectAnswer(unsigned version, bool keep_alive, std::string_view location);

}  // namespace tts
