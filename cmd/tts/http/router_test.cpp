#include "cmd/tts/http/router.h"

#include <gtest/gtest.h>

namespace tts {
namespace {

TEST(CanonicalPathTest, Table) {
  const struct {
    const char* in;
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

TEST(RouteTest, Table) {
  const struct {
    const char* method;
    const char* target;
    RouteKind kind;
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
      // "*" names the server: no path to canonicalise, no route.
      {"OPTIONS", "*", RouteKind::kNotFound, ""},
      {"GET", "*", RouteKind::kNotFound, ""},
      {"GET", "/*", RouteKind::kNotFound, ""},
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
    const RouteResult got = route(c.method, c.target);
    EXPECT_EQ(got.kind, c.kind) << c.method << " " << c.target;
    EXPECT_EQ(got.location, c.location) << c.method << " " << c.target;
  }
}

// The metrics path is a route only when one is set; the fixed routes come
// first.
TEST(RouteTest, MetricsPath) {
  const struct {
    const char* method;
    const char* target;
    const char* metrics_path;
    RouteKind kind;
  } cases[] = {
      {"GET", "/metrics", "", RouteKind::kNotFound},
      {"GET", "/metrics", "/metrics", RouteKind::kMetrics},
      {"HEAD", "/metrics?x=1", "/metrics", RouteKind::kMetrics},
      {"POST", "/metrics", "/metrics", RouteKind::kMethodNotAllowed},
      {"GET", "/metrics/", "/metrics", RouteKind::kNotFound},
      {"GET", "//metrics", "/metrics", RouteKind::kRedirect},
      {"GET", "/", "/", RouteKind::kLiveness},
      {"POST", "/v1/getaudio", "/v1/getaudio", RouteKind::kAudio},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route(c.method, c.target, c.metrics_path).kind, c.kind)
        << c.method << " " << c.target << " with " << c.metrics_path;
  }
}

TEST(FormatAnswerTest, ConnectionHeaderOnlyWhereTheVersionNeedsIt) {
  EXPECT_EQ(livenessAnswer(11, true, false),
            "HTTP/1.1 200 OK\r\nContent-Length: 29\r\nContent-Type: text/html\r\n\r\n<h1>TTS Service is Alive</h1>");
  EXPECT_EQ(livenessAnswer(11, false, true),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 29\r\nContent-Type: text/html\r\n\r\n");
  EXPECT_EQ(livenessAnswer(10, false, false),
            "HTTP/1.0 200 OK\r\nContent-Length: 29\r\nContent-Type: text/html\r\n\r\n<h1>TTS Service is Alive</h1>");
  EXPECT_EQ(methodNotAllowedAnswer(10, true),
            "HTTP/1.0 405 Method Not Allowed\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace tts
