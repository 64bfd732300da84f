// SPDX-License-Identifier: MIT
// libFuzzer target for path canonicalisation and routing. The input is the
// method, a line feed and the request target. Besides crashes and sanitizer
// reports it checks that
// - canonicalPath gives a rooted path without empty, "." or ".." segments, and
//   cleaning it again changes nothing,
// - following a redirect never redirects again, nor turns into a bad request.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/tts/http/router.h"

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

void CheckClean(std::string_view path) {
  const std::string clean = tts::canonicalPath(path);
  Require(!clean.empty() && clean[0] == '/', "a clean path is rooted");
  Require(!Contains(clean, "//"), "no empty segment");
  Require(!Contains(clean, "/./") && !Contains(clean, "/../"), "no dot segment inside");
  Require(!clean.ends_with("/.") && !clean.ends_with("/.."), "no dot segment at the end");
  Require(tts::canonicalPath(clean) == clean, "cleaning is idempotent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t lf = in.find('\n');
  const std::string_view method = lf == std::string_view::npos ? std::string_view("GET") : in.substr(0, lf);
  const std::string_view target = lf == std::string_view::npos ? in : in.substr(lf + 1);

  CheckClean(target);

  const tts::RouteResult r = tts::route(method, target);
  Require(r.kind == tts::RouteKind::kRedirect || r.location.empty(), "a location only with a redirect");
  if (r.kind == tts::RouteKind::kRedirect) {
    Require(!r.location.empty(), "a redirect has a location");
    const tts::RouteResult again = tts::route(method, r.location);
    Require(again.kind != tts::RouteKind::kRedirect, "a redirect is followed by no other");
    Require(again.kind != tts::RouteKind::kBadRequest, "a redirect leads to a valid target");
  }
  return 0;
}
