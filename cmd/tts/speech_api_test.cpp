// SPDX-License-Identifier: MIT
// The speech API ("/v1/audio/speech") and API keys on the real binary with
// the test engine (a 440 Hz tone) and the real sox: the pace of the audio
// with its pitch kept, measured by sox itself; the error envelope; the URL
// form with its entity tag and ranges; the counters; keys demanded only when
// configured, and never logged.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/audio_request_fixture.h"
#include "testing/library_copies.h"
#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using audiotest::AudioRequestTest;
using testing::HttpResponse;
using testing::ReadFile;
using json = nlohmann::json;

constexpr char kKey[] = "sk-test-7f3a9c1e55d2b8";

// The exit status and output of a shell command.
std::pair<int, std::string> RunTool(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
  if (!pipe) return {-1, ""};
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  return {::pclose(pipe.release()), out};
}

// The value after "name" in "name value" lines of a metrics page.
std::string Metric(const std::string& page, const std::string& name) {
  const std::string start = "\n" + name + " ";
  const size_t at = ("\n" + page).find(start);
  if (at == std::string::npos) return "";
  const size_t value = at + start.size() - 1;
  return page.substr(value, page.find('\n', value) - value);
}

class SpeechApiTest : public AudioRequestTest {
 protected:
  HttpResponse Speech(const json& body, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto res = testing::Http(port_, "POST", "/v1/audio/speech", body.dump(), headers, std::chrono::seconds(20));
    EXPECT_TRUE(res) << body.dump();
    return res.value_or(HttpResponse{});
  }
  HttpResponse Get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {},
                   const std::string& method = "GET") {
    auto res = testing::Http(port_, method, target, "", headers, std::chrono::seconds(20));
    EXPECT_TRUE(res) << target;
    return res.value_or(HttpResponse{});
  }
  std::string Metrics() {
    auto r = testing::Http(port_, "GET", "/metrics");
    return r ? r->body : "";
  }
  fs::path Save(const std::string& body, const std::string& name) {
    const fs::path path = root_.path() / name;
    testing::WriteFile(path, body);
    return path;
  }
  // What sox says of a file: its length in seconds and its rough frequency.
  std::pair<double, double> LengthAndPitch(const fs::path& file) {
    const auto [status, said] = RunTool("sox '" + file.string() + "' -n stat");
    EXPECT_EQ(status, 0) << said;
    std::smatch m;
    double length = 0, pitch = 0;
    if (std::regex_search(said, m, std::regex(R"(Length \(seconds\):\s*([0-9.]+))"))) length = std::stod(m[1]);
    if (std::regex_search(said, m, std::regex(R"(Rough\s+frequency:\s*([0-9]+))"))) pitch = std::stod(m[1]);
    return {length, pitch};
  }
  // The error envelope of a refusal: its status, message and param.
  static void ExpectEnvelope(const HttpResponse& r, int status, const std::string& param, const std::string& what) {
    EXPECT_EQ(r.status, status) << what << " " << r.body;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json") << what;
    const json body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("error")) << what << ": " << r.body;
    const json& e = body["error"];
    EXPECT_TRUE(e["message"].is_string() && !e["message"].get<std::string>().empty()) << what;
    EXPECT_TRUE(e["type"].is_string()) << what;
    if (param.empty()) {
      EXPECT_TRUE(e["param"].is_null()) << what << ": " << r.body;
    } else {
      EXPECT_EQ(e["param"], param) << what << ": " << r.body;
    }
    EXPECT_TRUE(e.contains("code")) << what;
  }
};

// speed 0.5 makes the audio twice as long and 2.0 half as long (within a
// tenth), the tone's pitch unchanged (sox's own frequency estimate): sox's
// tempo, not its speed.
TEST_F(SpeechApiTest, SpeedChangesTheLengthAndKeepsThePitch) {
  Start({{"TTS_TEST_ENGINE_WAV_MS", "4000"}});
  std::map<double, std::pair<double, double>> measured;
  for (const double speed : {1.0, 0.5, 2.0}) {
    const HttpResponse r = Speech({{"model", "tts-1"}, {"input", "hello"}, {"voice", "alloy"},
                                   {"response_format", "wav"}, {"speed", speed}});
    ASSERT_EQ(r.status, 200) << speed << " " << r.body;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "audio/wav");
    measured[speed] = LengthAndPitch(Save(r.body, "speed-" + std::to_string(speed) + ".wav"));
  }
  const auto [length, pitch] = measured[1.0];
  ASSERT_NEAR(length, 4.0, 0.1);
  EXPECT_NEAR(pitch, 440, 440 * 0.05);
  for (const double speed : {0.5, 2.0}) {
    EXPECT_NEAR(measured[speed].first / length, 1 / speed, 0.1 / speed) << "speed " << speed;
    EXPECT_NEAR(measured[speed].second, pitch, pitch * 0.05) << "speed " << speed;
  }
  const auto args = SoxArgs();
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0].find("<tempo>"), std::string::npos) << args[0];
  EXPECT_NE(args[1].find("<tempo><-s><0.5>"), std::string::npos) << args[1];
  EXPECT_NE(args[2].find("<tempo><-s><2>"), std::string::npos) << args[2];
  EXPECT_TRUE(ScratchEmpty());
}

// Every refusal in the envelope with the member it concerns, counted as a
// bad call (those that reach processing) and logged with its reason; the
// good calls counted too, with "speech" as their type.
TEST_F(SpeechApiTest, RefusalsComeInTheEnvelopeAndAreCounted) {
  Start({}, "max_message_length: 40\nmetrics_path: /metrics\n");
  const struct {
    json body;
    int status;
    const char* param;
  } cases[] = {
      {{{"voice", "nova"}}, 400, "input"},
      {{{"input", ""}}, 400, "input"},
      {{{"input", std::string(41, 'a')}}, 400, "input"},
      {{{"input", "<speak>unclosed"}}, 400, "input"},
      {{{"input", "hi"}, {"voice", "robot"}}, 400, "voice"},
      {{{"input", "hi"}, {"response_format", "aac"}}, 400, "response_format"},
      {{{"input", "hi"}, {"response_format", "wma"}}, 400, "response_format"},
      {{{"input", "hi"}, {"speed", 4.5}}, 400, "speed"},
      {{{"input", "hi"}, {"speed", 0.2}}, 400, "speed"},
      {{{"input", "hi"}, {"stream_format", "sse"}}, 400, "stream_format"},
      {{{"input", "hi"}, {"model", 1}}, 400, "model"},
      {json::array({"hi"}), 400, ""},
  };
  for (const auto& c : cases) ExpectEnvelope(Speech(c.body), c.status, c.param, c.body.dump());
  EXPECT_EQ(EngineWrites(), 0);

  // The HTTP layer's own refusals under the API's paths.
  ExpectEnvelope(Get("/v1/audio/transcriptions"), 404, "", "unknown path");
  EXPECT_EQ(Get("/v1/audio/speech", {}, "DELETE").status, 405);
  ExpectEnvelope(Get("/v1/audio/speech?voice=nova"), 400, "input", "GET without input");

  // Within the limit and with every stock voice name: audio.
  const HttpResponse ok = Speech({{"input", std::string(40, 'a')}, {"voice", "cedar"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Header("Content-Type").value_or(""), "audio/mpeg");
  EXPECT_EQ(ok.Header("Content-Disposition").value_or(""), "inline; filename=\"speech.mp3\"");
  EXPECT_EQ(Speech({{"input", "hi"}, {"voice", "english"}, {"response_format", "flac"}}).status, 200);

  const std::string metrics = Metrics();
  EXPECT_EQ(Metric(metrics, "tts_calls_bad_total"), std::to_string(std::size(cases) + 1)) << metrics;
  EXPECT_EQ(Metric(metrics, "tts_calls_good_total"), "2") << metrics;
  const std::string out = service_->Stdout();
  EXPECT_NE(out.find("Received call of type speech (hi)"), std::string::npos) << out;
  EXPECT_NE(out.find("reason=\"speed must be from 0.25 to 4\""), std::string::npos) << out;
  EXPECT_TRUE(ScratchEmpty());
}

// The URL form: the same audio as the POST, the same bytes each time with
// an entity tag from its key (the cache is off), ranges, 304 and HEAD.
TEST_F(SpeechApiTest, TheUrlFormAnswersWithAnEntityTagAndRanges) {
  Start();
  const std::string target = "/v1/audio/speech?input=Good+morning%2C+Bern&voice=nova&response_format=wav&speed=1.5";
  const HttpResponse first = Get(target);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string etag = first.Header("ETag").value_or("");
  EXPECT_TRUE(std::regex_match(etag, std::regex("\"[0-9a-f]{32}\""))) << etag;
  EXPECT_EQ(first.Header("Cache-Control").value_or(""), "public, max-age=86400");
  EXPECT_EQ(first.Header("Accept-Ranges").value_or(""), "bytes");

  const HttpResponse again = Get(target);
  EXPECT_EQ(again.Header("ETag").value_or(""), etag);
  EXPECT_EQ(again.body, first.body);
  const HttpResponse post =
      Speech({{"input", "Good morning, Bern"}, {"voice", "nova"}, {"response_format", "wav"}, {"speed", 1.5}});
  EXPECT_EQ(post.Header("ETag").value_or(""), etag);
  EXPECT_EQ(post.body, first.body);
  // Ogg Opus too, whose stream serial number is otherwise random.
  const std::string opus = "/v1/audio/speech?input=Good+morning&response_format=opus&speed=0.8";
  const HttpResponse opus_first = Get(opus), opus_again = Get(opus);
  EXPECT_EQ(opus_first.status, 200);
  EXPECT_TRUE(opus_first.body == opus_again.body);
  const HttpResponse slower = Get("/v1/audio/speech?input=Good+morning%2C+Bern&response_format=wav&speed=1.25");
  EXPECT_NE(slower.Header("ETag").value_or(""), etag);

  const HttpResponse part = Get(target, {{"Range", "bytes=0-43"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, first.body.substr(0, 44));
  const HttpResponse stale_range = Get(target, {{"Range", "bytes=0-43"}, {"If-Range", "\"other\""}});
  EXPECT_EQ(stale_range.status, 200);
  EXPECT_EQ(stale_range.body, first.body);
  const HttpResponse same_range = Get(target, {{"Range", "bytes=44-"}, {"If-Range", etag}});
  EXPECT_EQ(same_range.status, 206);
  EXPECT_EQ(same_range.body, first.body.substr(44));
  const HttpResponse unchanged = Get(target, {{"If-None-Match", etag}});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());
  const HttpResponse head = Get(target, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length").value_or(""), std::to_string(first.body.size()));
  EXPECT_EQ(head.Header("ETag").value_or(""), etag);
  EXPECT_TRUE(ScratchEmpty());
}

// The stock names speak with the voices speech_api_voices names, the others
// with the configured one; a table naming a voice that is not served stops
// the start.
TEST_F(SpeechApiTest, StockVoicesMapToServedVoices) {
  TTS_SKIP_WITHOUT_LIBRARY_COPIES();
  const fs::path engine = testing::EngineDir("test");
  voices_yaml_ = "voices:\n  - type: english\n    dictionary: en\n    engine: " + engine.string() +
                 "\n  - type: german\n    dictionary: de\n    engine: " + engine.string() + "\n";
  Start({}, "serve_voices: [german]\nmetrics_path: /metrics\nspeech_api_voices:\n  onyx: german\n");
  for (const char* voice : {"onyx", "german", "alloy", "english"}) {
    EXPECT_EQ(Speech({{"input", "hi"}, {"voice", voice}}).status, 200) << voice;
  }
  const std::string metrics = Metrics();
  EXPECT_EQ(Metric(metrics, "tts_voice_requests_total{voice=\"german\"}"), "2") << metrics;
  EXPECT_EQ(Metric(metrics, "tts_voice_requests_total{voice=\"english\"}"), "2") << metrics;

  testing::ServiceOptions bad;
  const int port = testing::FreePort();
  bad.config_yaml = testing::ConfigYaml(port, "speech_api_voices:\n  onyx: french\n");
  bad.voices_yaml = testing::VoicesYaml(engine);
  testing::Service service(std::move(bad));
  EXPECT_EQ(service.Wait(), 1);
  EXPECT_NE(service.Stdout().find("speech_api_voices: onyx speaks with"),
            std::string::npos)
      << service.Stdout();
}

// With api_keys_file: the audio requests and the lists need a listed key
// (401 with WWW-Authenticate otherwise, counted apart from bad calls); the
// liveness page and the metrics stay open; the key is in no log line.
TEST_F(SpeechApiTest, KeysAreNeededWhenConfiguredAndNeverLogged) {
  const fs::path keys = root_.path() / "keys";
  testing::WriteFile(keys, std::string("# the front desk\n\n  ") + kKey + "  \nsk-other\n");
  const fs::path log = root_.path() / "tts.log";
  Start({}, "api_keys_file: " + keys.string() + "\nmetrics_path: /metrics\nlogging:\n  default_level: debug\n"
            "  stdout_level: debug\n  log_files:\n    - filename: " + log.string() + "\n");
  const std::string bearer = std::string("Bearer ") + kKey;
  const json body = {{"input", "hi"}, {"voice", "alloy"}, {"response_format", "wav"}};

  struct Denied {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* what;
  } denied[] = {
      {{}, "no key"},
      {{{"Authorization", "Bearer sk-wrong"}}, "a wrong key"},
      {{{"Authorization", std::string("Basic ") + kKey}}, "another scheme"},
      {{{"Authorization", "Bearer " + std::string(kKey).substr(0, 10)}}, "a key's beginning"},
  };
  for (const auto& d : denied) {
    const HttpResponse r = Speech(body, d.headers);
    ExpectEnvelope(r, 401, "", d.what);
    EXPECT_EQ(r.Header("WWW-Authenticate").value_or(""), "Bearer") << d.what;
  }
  const HttpResponse getaudio = PostRaw(audiotest::Audio{.type = "download"}.Json());
  EXPECT_EQ(getaudio.status, 401);
  EXPECT_EQ(getaudio.Header("WWW-Authenticate").value_or(""), "Bearer");
  EXPECT_EQ(Get("/v1/voices").status, 401);
  EXPECT_EQ(Get("/v1/models").status, 401);
  EXPECT_EQ(Get("/v1/audio/speech?input=hi").status, 401);
  EXPECT_EQ(EngineWrites(), 0);

  const HttpResponse keyed = Speech(body, {{"Authorization", bearer}});
  EXPECT_EQ(keyed.status, 200);
  EXPECT_EQ(keyed.Header("Cache-Control").value_or(""), "private, max-age=86400") << "no shared cache keeps it";
  EXPECT_EQ(Speech(body, {{"Authorization", "bearer  sk-other"}}).status, 200);
  EXPECT_EQ(PostRaw(audiotest::Audio{.type = "download"}.Json(), {{"Authorization", bearer}}).status, 200);
  const HttpResponse models = Get("/v1/models", {{"Authorization", bearer}});
  EXPECT_EQ(models.status, 200);
  EXPECT_NE(models.body.find("\"tts-1\""), std::string::npos) << models.body;
  EXPECT_EQ(Get("/").status, 200);

  const std::string metrics = Metrics();
  EXPECT_EQ(Metric(metrics, "tts_unauthorized_refusals_total"), "8") << metrics;
  EXPECT_EQ(Metric(metrics, "tts_calls_bad_total"), "0") << metrics;
  EXPECT_EQ(Metric(metrics, "tts_calls_good_total"), "3") << metrics;
  const std::string out = service_->Stdout() + service_->Stderr() + ReadFile(log);
  EXPECT_NE(out.find("request refused"), std::string::npos) << out;
  EXPECT_EQ(out.find(kKey), std::string::npos) << out;
  EXPECT_EQ(out.find("sk-wrong"), std::string::npos) << out;
  EXPECT_EQ(out.find("sk-other"), std::string::npos) << out;
}

// Without api_keys_file nothing asks for a key; a key file that cannot be
// read or holds none stops the start, naming it.
TEST_F(SpeechApiTest, KeyFileProblemsStopTheStart) {
  Start();
  EXPECT_EQ(Speech({{"input", "hi"}}).status, 200);
  EXPECT_EQ(Get("/v1/models").status, 200);

  const fs::path empty = root_.path() / "empty-keys";
  testing::WriteFile(empty, "# no key yet\n\n");
  for (const fs::path& file : {empty, root_.path() / "missing-keys"}) {
    testing::ServiceOptions options;
    options.config_yaml = testing::ConfigYaml(testing::FreePort(), "api_keys_file: " + file.string() + "\n");
    options.voices_yaml = testing::VoicesYaml(testing::EngineDir("test"));
    testing::Service service(std::move(options));
    EXPECT_EQ(service.Wait(), 1) << file;
    EXPECT_NE(service.Stdout().find(file.string()), std::string::npos) << service.Stdout();
  }
}

// The speech API's calls reach the spool files as every audio request does
// (the counters are copied there every 59 s).
TEST_F(SpeechApiTest, CallsReachTheSpoolFiles) {
  Start({}, "  interval_in_sec: 1\n");
  EXPECT_EQ(Speech({{"input", "spooled"}}).status, 200);
  EXPECT_EQ(Speech({{"input", "hi"}, {"speed", 9}}).status, 400);
  const fs::path spool = spool_ / "tts.txt";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(75);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = ReadFile(spool);
    if (text.find("lastMessage                             spooled") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(Calls,Good\s+1\.0)"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(Calls,Bad\s+1\.0)"))) << text;
  EXPECT_NE(text.find("spooled"), std::string::npos) << text;
}

}  // namespace
}  // namespace tts
