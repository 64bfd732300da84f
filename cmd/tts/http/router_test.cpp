// SPDX-License-Identifier: MIT
#include "cmd/tts/http/router.h"

#include <gtest/gtest.h>

namespace tts {
namespace {

// Checks the router's pure functions directly, with no server or socket behind them, so the tests
// share no state and can run in any order. Table tests pair an input with the expected result and
// print the input when a row fails. They follow a request's path through the router: reduction to
// canonical form, routing with and without the optional pages, and the check a page path must pass
// before it is used as a route. The last test compares whole answers byte for byte, so a changed
// header order fails as well.
TEST(CanonicalPathTest, Table) {
  const struct {
    const char* in;
    // A trailing slash survives only when the input ends in one: "/a/b/../" gives "/a/", but
    // "/a/b/.." gives "/a". A ".." at the root has nothing to remove and is dropped, so "/../../x"
    // gives "/x". Only whole "." and ".." segments are special; "..." and "..b" are ordinary
    // names.
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"//v1/getaudio", "/v1/getaudio"},
      {"/v1//getaudio/", "/v1/getaudio/"},
      {"/v1/./getaudio", "/v1/getaudio"},
      {"/a/../v1/getaudio", "/v1/getaudio"},
      {"/../../x", "/x"},
      {"/..", "/"},
      {"/./", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/./", "/a/"},
      {"/...", "/..."},
      {"/a/..b", "/a/..b"},
      {"*", "/*"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalPath(c.in), c.want) << c.in;
}

// Escapes are decoded before matching, so "/v1%2Fgetaudio" reaches the audio route without a
// redirect. A trailing slash is canonical, which is why "/v1/getaudio/" is not found rather than
// redirected.
TEST(RouteTest, Table) {
  const struct {
    const char* method;
    const char* target;
    RouteKind kind;
    // The path is escaped again after decoding: "!*" comes back as "%21%2A", and "%3F" must stay
    // escaped or it would start a query. The query is copied untouched, so
    // "/v1/%2e/getaudio?q=%2e" loses the segment but keeps "q=%2e", and a lone "?" stays too.
    const char* location;
  } cases[] = {
      {"GET", "/", RouteKind::kLiveness, ""},
      {"FOO", "/", RouteKind::kLiveness, ""},
      {"GET", "/?x=1", RouteKind::kLiveness, ""},
      {"POST", "/v1/getaudio", RouteKind::kAudio, ""},
      {"PUT", "/v1/getaudio?a=b", RouteKind::kAudio, ""},
      {"POST", "/v1/get%61udio", RouteKind::kAudio, ""},  // matched after decoding
      {"POST", "/v1%2Fgetaudio", RouteKind::kAudio, ""},
      {"GET", "/v1/getaudio", RouteKind::kMethodNotAllowed, ""},
      {"post", "/v1/getaudio", RouteKind::kMethodNotAllowed, ""},  // methods are case-sensitive
      {"HEAD", "/v1/getaudio", RouteKind::kMethodNotAllowed, ""},
      {"POST", "/v1/getaudio/", RouteKind::kNotFound, ""},
      {"POST", "/V1/getaudio", RouteKind::kNotFound, ""},
      {"GET", "/index.html", RouteKind::kNotFound, ""},
      {"POST", "/v1", RouteKind::kNotFound, ""},
      {"GET", "/v1/voices", RouteKind::kVoices, ""},
      {"HEAD", "/v1/voices?x", RouteKind::kVoices, ""},
      {"POST", "/v1/voices", RouteKind::kMethodNotAllowed, ""},
      {"GET", "/v1/voices/", RouteKind::kNotFound, ""},
      // The speech API: POST, and the URL form's GET and HEAD.
      {"POST", "/v1/audio/speech", RouteKind::kSpeech, ""},
      {"GET", "/v1/audio/speech?input=hi", RouteKind::kSpeech, ""},
      {"HEAD", "/v1/audio/speech?input=hi", RouteKind::kSpeech, ""},
      {"PUT", "/v1/audio/speech", RouteKind::kMethodNotAllowed, ""},
      {"POST", "/v1/audio/speech/", RouteKind::kSpeechNotFound, ""},
      {"POST", "/v1/audio/transcriptions", RouteKind::kSpeechNotFound, ""},
      {"GET", "/v1/audio", RouteKind::kNotFound, ""},
      {"GET", "/v1/models", RouteKind::kModels, ""},
      {"POST", "/v1/models", RouteKind::kMethodNotAllowed, ""},
      // Non-canonical paths redirect, the query kept as it was sent.
      {"POST", "//v1/getaudio?x=1", RouteKind::kRedirect, "/v1/getaudio?x=1"},
      {"POST", "//v1/getaudio?", RouteKind::kRedirect, "/v1/getaudio?"},
      {"GET", "/v1/./getaudio", RouteKind::kRedirect, "/v1/getaudio"},
      {"GET", "/a/../v1/getaudio", RouteKind::kRedirect, "/v1/getaudio"},
      {"GET", "/v1/%2e/getaudio?q=%2e", RouteKind::kRedirect, "/v1/getaudio?q=%2e"},
      {"GET", "/x//%C3%A9%20?", RouteKind::kRedirect, "/x/%C3%A9%20?"},
      {"GET", "/a//b$&+,:;=@-._~!*", RouteKind::kRedirect, "/a/b$&+,:;=@-._~%21%2A"},
      {"GET", "/a//%3F", RouteKind::kRedirect, "/a/%3F"},
      {"GET", "//", RouteKind::kRedirect, "/"},
      // "OPTIONS *" asks about the server; with any other method "*" is a
      // path like any other, and not a canonical one.
      {"OPTIONS", "*", RouteKind::kServerOptions, ""},
      {"GET", "*", RouteKind::kRedirect, "/%2A"},
      {"POST", "*", RouteKind::kRedirect, "/%2A"},
      {"OPTIONS", "/*", RouteKind::kNotFound, ""},
      {"GET", "/%2A", RouteKind::kNotFound, ""},
      // Absolute form: the path is checked and routed the same way.
      {"GET", "http://host:8080/", RouteKind::kLiveness, ""},
      {"GET", "http://host", RouteKind::kRedirect, "http://host/"},
      {"GET", "http://host//v1/getaudio?x", RouteKind::kRedirect, "http://host/v1/getaudio?x"},
      // Targets that cannot be decoded.
      {"GET", "/%zz", RouteKind::kBadRequest, ""},
      {"GET", "/%4", RouteKind::kBadRequest, ""},
      {"GET", "index.html", RouteKind::kBadRequest, ""},
  };
  for (const auto& c : cases) {
    // Without the third argument both optional paths are empty, so only the fixed routes can match
    // here.
    const RouteResult got = route(c.method, c.target);
    EXPECT_EQ(got.kind, c.kind) << c.method << " " << c.target;
    // Compared for every row, so a result other than a redirect must also leave location empty.
    EXPECT_EQ(got.location, c.location) << c.method << " " << c.target;
  }
}

// The optional pages are routes only when their paths are set; the fixed
// routes come first, then the metrics path. They take GET and HEAD, and
// their 405 names those.
TEST(RouteTest, OptionalPaths) {
  const struct {
    const char* method;
    const char* target;
    const char* metrics_path;
    // Also the base of the page's documents: "/try/it" makes "/try/it/info.json" a route. When it
    // equals the metrics path, the metrics route wins.
    const char* ui_path;
    RouteKind kind;
  } cases[] = {
      {"GET", "/metrics", "", "", RouteKind::kNotFound},
      {"GET", "/metrics", "/metrics", "", RouteKind::kMetrics},
      {"HEAD", "/metrics?x=1", "/metrics", "", RouteKind::kMetrics},
      {"POST", "/metrics", "/metrics", "", RouteKind::kMethodNotAllowed},
      {"GET", "/metrics/", "/metrics", "", RouteKind::kNotFound},
      {"GET", "//metrics", "/metrics", "", RouteKind::kRedirect},
      {"GET", "/", "/", "", RouteKind::kLiveness},
      {"POST", "/v1/getaudio", "/v1/getaudio", "", RouteKind::kAudio},

      {"GET", "/ui", "", "", RouteKind::kNotFound},
      {"GET", "/ui/info.json", "", "", RouteKind::kNotFound},
      {"GET", "/ui", "", "/ui", RouteKind::kUiPage},
      {"HEAD", "/ui?lang=en", "", "/ui", RouteKind::kUiPage},
      {"GET", "/ui/info.json", "", "/ui", RouteKind::kUiInfo},
      {"HEAD", "/ui/openapi.yaml", "", "/ui", RouteKind::kUiOpenApi},
      {"GET", "/try/it/info.json", "", "/try/it", RouteKind::kUiInfo},
      {"POST", "/ui", "", "/ui", RouteKind::kMethodNotAllowed},
      {"PUT", "/ui/info.json", "", "/ui", RouteKind::kMethodNotAllowed},
      {"get", "/ui", "", "/ui", RouteKind::kMethodNotAllowed},
      {"GET", "/ui/", "", "/ui", RouteKind::kNotFound},
      {"GET", "/uix", "", "/ui", RouteKind::kNotFound},
      {"GET", "/ui/info.jsonx", "", "/ui", RouteKind::kNotFound},
      {"GET", "/ui/index.html", "", "/ui", RouteKind::kNotFound},
      {"GET", "/UI", "", "/ui", RouteKind::kNotFound},
      {"GET", "/ui//info.json", "", "/ui", RouteKind::kRedirect},
      {"GET", "/u%69", "", "/ui", RouteKind::kUiPage},
      {"GET", "/metrics", "/metrics", "/metrics", RouteKind::kMetrics},
  };
  for (const auto& c : cases) {
    const RouteResult got = route(c.method, c.target, {.metrics = c.metrics_path, .ui = c.ui_path});
    // The same target gives different kinds under different settings, so the message needs both
    // paths to identify the row.
    EXPECT_EQ(got.kind, c.kind) << c.method << " " << c.target << " with " << c.metrics_path << ", " << c.ui_path;
    // The expected value follows from the kind, which works because every 405 in this table comes
    // from an optional page. All other kinds must leave allow empty.
    EXPECT_EQ(got.allow, got.kind == RouteKind::kMethodNotAllowed ? "GET, HEAD" : "") << c.method << " " << c.target;
  }
  // Kept out of the table because its rule would expect "GET, HEAD": the audio path's 405 names no
  // methods, even with both pages set.
  EXPECT_EQ(route("GET", "/v1/getaudio", {.metrics = "/metrics", .ui = "/ui"}).allow, "");
}

// The order of the checks decides which error is told: "" lacks the leading slash before its form
// matters, and "/" is reported as a fixed path, not for its trailing slash. Everything under
// "/v1/audio/" is taken, so "/v1/audio/ui" is refused while "/v1/ui" is accepted.
TEST(BadPagePathTest, Table) {
  const struct {
    const char* path;
    const char* error;  // "" when the path can be a page's
  } cases[] = {
      {"/ui", ""},
      {"/try/it", ""},
      {"/v1/ui", ""},
      {"ui", "ui_path \"ui\" must start with \"/\""},
      {"", "ui_path \"\" must start with \"/\""},
      {"/ui/", "ui_path \"/ui/\" must not end with \"/\""},
      {"//ui", "ui_path \"//ui\" is not in canonical form (\"/ui\")"},
      {"/a/../ui", "ui_path \"/a/../ui\" is not in canonical form (\"/ui\")"},
      {"/", "ui_path \"/\" is a fixed path"},
      {"/v1/getaudio", "ui_path \"/v1/getaudio\" is a fixed path"},
      {"/v1/models", "ui_path \"/v1/models\" is a fixed path"},
      {"/v1/audio/ui", "ui_path \"/v1/audio/ui\" is a fixed path"},
  };
  for (const auto& c : cases) {
    // An accepted path yields nullopt, which becomes "" here, so one comparison covers both
    // outcomes.
    EXPECT_EQ(badPagePath("ui_path", c.path).value_or(""), c.error) << c.path;
  }
}

// HTTP/1.1 keeps a connection open by default and HTTP/1.0 closes it, so the header appears only
// for the opposite choice.
TEST(FormatAnswerTest, ConnectionHeaderOnlyWhereTheVersionNeedsIt) {
  EXPECT_EQ(livenessAnswer(11, true, false),
            "HTTP/1.1 200 OK\r\nContent-Length: 29\r\nContent-Type: text/html\r\n\r\n<h1>TTS Service is Alive</h1>");
  // A HEAD answer still gives the 29 bytes that the body would have, but ends after the blank
  // line.
  EXPECT_EQ(livenessAnswer(11, false, true),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 29\r\nContent-Type: text/html\r\n\r\n");
  EXPECT_EQ(livenessAnswer(10, false, false),
            "HTTP/1.0 200 OK\r\nContent-Length: 29\r\nContent-Type: text/html\r\n\r\n<h1>TTS Service is Alive</h1>");
  // With no allow argument the "Allow" header is left out altogether, not sent empty.
  EXPECT_EQ(methodNotAllowedAnswer(10, true),
            "HTTP/1.0 405 Method Not Allowed\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(methodNotAllowedAnswer(11, true, "GET, HEAD"),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nAllow: GET, HEAD\r\n\r\n");
  // The explicit zero length tells the client that no body follows, so it need not wait for the
  // connection to close.
  EXPECT_EQ(serverOptionsAnswer(11, false), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace tts
