// SPDX-License-Identifier: MIT
// Requests from web pages on the real binary: a page of another site may
// not make the service work, its own page and clients without "Origin" may.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/audio_request_fixture.h"
#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using audiotest::Audio;
using audiotest::AudioRequestTest;
using testing::HttpResponse;

class OriginRequestTest : public AudioRequestTest {
 protected:
  // A "file" request as a browser sends it for a page without asking first:
  // text/plain, the page's origin, the service's host and port as addressed.
  std::optional<HttpResponse> FromPage(const std::string& path, const std::string& origin,
                                       const std::string& extra_fields = "") {
    const std::string body = Audio{.type = "file", .path = path}.Json();
    return testing::RawHttp(port_, "POST /v1/getaudio HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                       "\r\nConnection: close\r\nContent-Type: text/plain\r\nOrigin: " + origin +
                                       "\r\n" + extra_fields + "Content-Length: " + std::to_string(body.size()) +
                                       "\r\n\r\n" + body);
  }
  std::string Metrics() { return testing::Http(port_, "GET", "/metrics").value_or(HttpResponse{}).body; }
};

TEST_F(OriginRequestTest, AForeignPageIsRefusedBeforeAnyWork) {
  Start({}, "metrics_path: /metrics\nui_path: /ui\nallowed_origins: [\"https://App.Example\"]\n");
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* name;
    std::string origin;
    std::string extra_fields = {};
  } refused[] = {
      {"another site", "http://evil.example"},
      {"the same host on another port", "http://127.0.0.1:" + std::to_string(port_ + 1)},
      {"the own host and port over https", "https://127.0.0.1:" + std::to_string(port_)},
      {"an opaque origin", "null"},
      {"a second Origin field", own, "Origin: http://evil.example\r\n"},
      // Refused before the body is asked for.
      {"waiting for 100-continue", "http://evil.example", "Expect: 100-continue\r\n"},
  };
  for (const Case& c : refused) {
    const auto res = FromPage((out_ / "refused.wav").string(), c.origin, c.extra_fields);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 403) << c.name;
    EXPECT_NE(res->Header("Tts-Error").value_or("").find("is not allowed"), std::string::npos) << c.name;
    EXPECT_EQ(res->raw.find("100 Continue"), std::string::npos) << c.name;
  }
  EXPECT_FALSE(fs::exists(out_ / "refused.wav"));
  EXPECT_EQ(EngineWrites(), 0);
  EXPECT_TRUE(ScratchEmpty());
  EXPECT_NE(Metrics().find("tts_foreign_origin_refusals_total 6\n"), std::string::npos) << Metrics();
  // Counted apart from the calls: none of them reached the request logic.
  EXPECT_NE(Metrics().find("tts_calls_bad_total 0\n"), std::string::npos) << Metrics();
  EXPECT_NE(service_->Stdout().find("origin http://evil.example is not allowed"), std::string::npos);

  // The service's own page, an allowed one, and clients without "Origin".
  EXPECT_EQ(FromPage((out_ / "own.wav").string(), own)->status, 200);
  EXPECT_EQ(FromPage((out_ / "allowed.wav").string(), "https://app.example:443")->status, 200);
  EXPECT_EQ(Post({.type = "file", .path = (out_ / "curl.wav").string()}).status, 200);
  for (const char* name : {"own.wav", "allowed.wav", "curl.wav"}) EXPECT_TRUE(fs::exists(out_ / name)) << name;
  // The page itself loads wherever it is linked from.
  const auto page = testing::Http(port_, "GET", "/ui", "", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

TEST_F(OriginRequestTest, AnAllowedOriginThatIsNoOriginStopsTheStart) {
  port_ = testing::FreePort();
  testing::ServiceOptions options;
  options.config_yaml = testing::ConfigYaml(port_, "allowed_origins: https://example.com/app\n");
  options.voices_yaml = testing::VoicesYaml(testing::EngineDir("test"));
  testing::Service service(std::move(options));
  EXPECT_EQ(service.Wait(), 1);
  // The log escapes the quotes around the entry.
  const std::string out = service.Stdout() + service.Stderr();
  EXPECT_NE(out.find("https://example.com/app"), std::string::npos) << out;
  EXPECT_NE(out.find("is not an origin (scheme://host or scheme://host:port)"), std::string::npos) << out;
}

}  // namespace
}  // namespace tts
