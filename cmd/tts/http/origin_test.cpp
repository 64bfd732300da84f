// SPDX-License-Identifier: MIT
#include "cmd/tts/http/origin.h"

#include <gtest/gtest.h>

namespace tts {
namespace {

TEST(OriginTest, CanonicalForm) {
  static const struct {
    const char* origin;
    const char* canonical;  // null: no origin
  } cases[] = {
      {"http://example.com", "http://example.com:80"},
      {"HTTP://Example.COM:80", "http://example.com:80"},
      {"https://example.com", "https://example.com:443"},
      {"https://example.com:0443", "https://example.com:443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://[::1]", "http://[::1]:80"},
      {"chrome-extension://abcdef", "chrome-extension://abcdef"},
      {"null", nullptr},
      {"", nullptr},
      {"example.com", nullptr},
      {"://example.com", nullptr},
      {"http://", nullptr},
      {"http://example.com/", nullptr},
      {"http://example.com/path", nullptr},
      {"http://user@example.com", nullptr},
      {"http://example.com:", nullptr},
      {"http://example.com:0", nullptr},
      {"http://example.com:65536", nullptr},
      {"http://example.com:80:81", nullptr},
      {"http://[::1", nullptr},
      {"http://[::1]x", nullptr},
      {"http://exa mple.com", nullptr},
  };
  // The rows cover default ports, letter case, leading zeros and brackets, then the inputs that
  // must be refused.
  for (const auto& c : cases) {
    const auto got = canonicalOrigin(c.origin);
    if (c.canonical == nullptr) {
      // The message is evaluated only when the expectation fails, that is when got holds a value,
      // so *got is valid there.
      EXPECT_FALSE(got) << c.origin << " -> " << *got;
    } else {
      // value_or turns an unexpected refusal into a readable mismatch instead of reading an empty
      // optional.
      EXPECT_EQ(got.value_or("(none)"), c.canonical) << c.origin;
    }
  }
}

TEST(OriginTest, OwnOrAllowedOriginsOnly) {
  const std::vector<std::string> allowed = {"https://app.example.com:443"};
  static const struct {
    // The views point to string literals, which outlive the static table.
    std::vector<std::string_view> origins;
    const char* host;
    bool served;
  } cases[] = {
      {{"http://127.0.0.1:8080"}, "127.0.0.1:8080", true},
      {{"http://tts.local"}, "TTS.local:80", true},
      {{"http://tts.local"}, "tts.local", true},
      {{"https://app.example.com"}, "127.0.0.1:8080", true},
      // The same host on another port or scheme is another site.
      {{"http://127.0.0.1:8081"}, "127.0.0.1:8080", false},
      {{"https://127.0.0.1:8080"}, "127.0.0.1:8080", false},
      {{"http://evil.example"}, "127.0.0.1:8080", false},
      {{"null"}, "127.0.0.1:8080", false},
      {{""}, "127.0.0.1:8080", false},
      // Without "Host" the service's own origin is unknown.
      {{"http://127.0.0.1:8080"}, "", false},
      // Every "Origin" counts, not only the first.
      {{"http://127.0.0.1:8080", "http://evil.example"}, "127.0.0.1:8080", false},
  };
  for (const auto& c : cases) {
    const auto why = foreignOrigin(c.origins, c.host, allowed);
    // foreignOrigin returns the reason for a refusal, so no value means served. Each row needs at
    // least one origin, as back() on an empty vector is undefined.
    EXPECT_EQ(!why, c.served) << c.origins.back() << " at " << c.host;
    if (why) {
      // Only the fixed part of the message is checked; the origin quoted in it differs by row.
      EXPECT_NE(why->find("is not allowed"), std::string::npos) << *why;
    }
  }
}

}  // namespace
}  // namespace tts
