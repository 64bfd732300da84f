// SPDX-License-Identifier: MIT
// Several voices in one service, on the real binary: the voice a request
// names, the default, a voice that is not served, the voice list, each
// voice's lexicons and cache entries, a voice that cannot start, and voices
// speaking at the same time.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/audio_request_fixture.h"
#include "testing/library_copies.h"
#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using audiotest::Audio;
using audiotest::AudioRequestTest;
using testing::HttpResponse;
using testing::ReadFile;

constexpr const char* kPlsHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<lexicon version=\"1.0\" xmlns=\"http://www.w3.org/2005/01/pronunciation-lexicon\"\n"
    "         alphabet=\"x-espeak\" xml:lang=\"en\">\n";

std::string Alias(const std::string& grapheme, const std::string& alias) {
  return std::string(kPlsHead) + "  <lexeme><grapheme>" + grapheme + "</grapheme><alias>" + alias +
         "</alias></lexeme>\n</lexicon>\n";
}

// The value of a metrics line ("name{labels}"), or "" when it is missing.
std::string Metric(const std::string& page, const std::string& name) {
  const std::string start = "\n" + name + " ";
  const size_t at = ("\n" + page).find(start);
  if (at == std::string::npos) return "";
  const size_t value = at + start.size() - 1;
  return page.substr(value, page.find('\n', value) - value);
}

class VoicesRequestTest : public AudioRequestTest {
 protected:
  VoicesRequestTest() : text_(root_.path() / "engine-text") {}

  // Voices english (en) and german (de) on the engine in dir, each with
  // lexicon lines of its own; german is served besides the configured
  // english.
  void TwoVoices(const fs::path& engine, const std::string& english_extra = "",
                 const std::string& german_extra = "") {
    voices_yaml_ = "voices:\n  - type: english\n    dictionary: en\n    engine: " + engine.string() + "\n" +
                   english_extra + "  - type: german\n    dictionary: de\n    engine: " + engine.string() + "\n" +
                   german_extra;
  }
  fs::path Write(const std::string& name, const std::string& content) {
    const fs::path path = root_.path() / name;
    testing::WriteFile(path, content);
    return path;
  }
  std::string Spoken(const std::string& voice, const std::string& message) {
    fs::remove(text_);
    const HttpResponse r = Post(Audio{.type = "download", .message = message, .voice = voice});
    EXPECT_EQ(r.status, 200) << voice << ": " << message << " " << r.Header("Tts-Error").value_or("");
    return ReadFile(text_);
  }
  std::string Metrics() {
    auto r = testing::Http(port_, "GET", "/metrics");
    return r ? r->body : "";
  }

  fs::path text_;
};

TEST_F(VoicesRequestTest, EachVoiceSpeaksWithItsOwnLexiconsAndTheDefaultWhenNoneIsNamed) {
  TTS_SKIP_WITHOUT_LIBRARY_COPIES();
  const fs::path english = Write("english.pls", Alias("Bern", "Bernn"));
  const fs::path german = Write("german.pls", Alias("Bern", "Baern"));
  TwoVoices(testing::EngineDir("test"), "    lexicon: " + english.string() + "\n",
            "    lexicon: " + german.string() + "\n");
  Start({{"TTS_TEST_ENGINE_TEXT", text_.string()}, {"TTS_TEST_ENGINE_PHONEMES", "x-espeak"}},
        "serve_voices: [german]\nmetrics_path: /metrics\n");
  const std::string out = service_->Stdout();
  EXPECT_NE(out.find("Serving voice english (dictionary en, engine " + testing::EngineDir("test").string() +
                     ", the default)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Serving voice german (dictionary de, engine "), std::string::npos) << out;

  EXPECT_EQ(Spoken("german", "to Bern"), "to Baern");
  EXPECT_EQ(Spoken("english", "to Bern"), "to Bernn");
  EXPECT_EQ(Spoken("", "to Bern"), "to Bernn") << "no voice: the configured one";

  // Types match exactly; the refusal names the voice and the served ones,
  // before any scratch file or engine call.
  const int writes = EngineWrites();
  for (const std::string voice : {"German", "french", " german"}) {
    const HttpResponse r = Post(Audio{.type = "download", .message = "to Bern", .voice = voice});
    EXPECT_EQ(r.status, 400) << voice;
    EXPECT_EQ(r.Header("Tts-Error").value_or(""),
              "voice \"" + voice + "\" is not served; served voices: english, german");
  }
  EXPECT_EQ(EngineWrites(), writes);
  EXPECT_TRUE(ScratchEmpty());
  // The request line stays as it was; the counters count each call once.
  EXPECT_NE(service_->Stdout().find("Received call of type download (to Bern)"), std::string::npos);
  const std::string metrics = Metrics();
  EXPECT_EQ(Metric(metrics, "tts_calls_good_total"), "3") << metrics;
  EXPECT_EQ(Metric(metrics, "tts_calls_bad_total"), "3") << metrics;
  EXPECT_EQ(Metric(metrics, "tts_voice_requests_total{voice=\"english\"}"), "2") << metrics;
  EXPECT_EQ(Metric(metrics, "tts_voice_requests_total{voice=\"german\"}"), "1") << metrics;

  // The voice list says what the configuration and the engine say.
  auto list = testing::Http(port_, "GET", "/v1/voices");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(list->Header("Content-Type").value_or(""), "application/json");
  const auto doc = nlohmann::json::parse(list->body);
  const auto expected = nlohmann::json::parse(R"({"voices": [
      {"type": "english", "dictionary": "en", "default": true, "engine": ")" +
                                              testing::EngineDir("test").string() +
                                              R"(", "sample_rate": 22050,
       "lexicons": [")" + english.string() + R"("], "ssml": true, "phoneme_alphabets": ["x-espeak"]},
      {"type": "german", "dictionary": "de", "default": false, "engine": ")" +
                                              testing::EngineDir("test").string() +
                                              R"(", "sample_rate": 22050,
       "lexicons": [")" + german.string() + R"("], "ssml": true, "phoneme_alphabets": ["x-espeak"]}]})");
  EXPECT_EQ(doc, expected) << list->body;
  auto head = testing::Http(port_, "HEAD", "/v1/voices");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->Header("Content-Length").value_or(""), std::to_string(list->body.size()));
}

// Without serve_voices the service serves the configured voice alone, as it
// always did: another voice of the list is refused.
TEST_F(VoicesRequestTest, WithoutServeVoicesOnlyTheConfiguredVoiceIsServed) {
  TwoVoices(testing::EngineDir("test"));
  Start();
  EXPECT_EQ(service_->Stdout().find("Serving voice"), std::string::npos);
  EXPECT_EQ(Post(Audio{.type = "download", .voice = "english"}).status, 200);
  const HttpResponse r = Post(Audio{.type = "download", .voice = "german"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Header("Tts-Error").value_or(""), "voice \"german\" is not served; served voices: english");
  auto list = testing::Http(port_, "GET", "/v1/voices");
  ASSERT_TRUE(list);
  EXPECT_EQ(nlohmann::json::parse(list->body)["voices"].size(), 1u) << list->body;
}

// The bundled engine twice in one process: a copy of the library each, so
// each voice keeps its own dictionary; the cache keeps their audio apart.
TEST_F(VoicesRequestTest, BundledEngineVoicesSoundDifferentAndKeepApartInTheCache) {
  TTS_SKIP_WITHOUT_LIBRARY_COPIES();
  TwoVoices(testing::EngineDir("speech"));
  const fs::path cache = root_.path() / "cache";
  Start({}, "serve_voices: all\ncache:\n  directory: " + cache.string() + "\n");
  const Audio english{.type = "download", .message = "Good morning, the train is late.", .voice = "english"};
  Audio german = english;
  german.voice = "german";
  const HttpResponse en1 = Post(english);
  const HttpResponse de1 = Post(german);
  ASSERT_EQ(en1.status, 200);
  ASSERT_EQ(de1.status, 200);
  EXPECT_NE(en1.body, de1.body) << "two dictionaries, two sounds";
  // Answered from the cache: the same audio, each voice its own entry.
  EXPECT_EQ(Post(german).body, de1.body);
  EXPECT_EQ(Post(english).body, en1.body);
  EXPECT_EQ(Post(Audio{.type = "download", .message = english.message}).body, en1.body);
  int entries = 0;
  for (const auto& e : fs::directory_iterator(cache)) entries += e.path().extension() == ".wav";
  EXPECT_EQ(entries, 2);
  EXPECT_EQ(service_->Stdout().find("shares the engine library"), std::string::npos) << service_->Stdout();
}

// A slow voice holds up only its own requests.
TEST_F(VoicesRequestTest, ALongRequestForOneVoiceDoesNotDelayAnother) {
  TTS_SKIP_WITHOUT_LIBRARY_COPIES();
  TwoVoices(testing::EngineDir("test"));
  Start({{"TTS_TEST_ENGINE_DELAY_MS", "8000"}, {"TTS_TEST_ENGINE_DELAY_DICTIONARY", "de"}},
        "serve_voices: all\nmetrics_path: /metrics\n");
  auto slow = testing::HttpAsync(port_, "POST", "/v1/getaudio",
                                 Audio{.type = "download", .message = "slow", .voice = "german"}.Json(),
                                 std::chrono::seconds(30));
  ASSERT_TRUE(service_->WaitForStdout("Received call of type download (slow)"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Post(Audio{.type = "download", .message = "quick", .voice = "english"}).status, 200);
  }
  EXPECT_FALSE(slow.Ready()) << "the slow request is still being spoken";
  auto answer = slow.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  const std::string metrics = Metrics();
  EXPECT_EQ(Metric(metrics, "tts_calls_good_total"), "4") << metrics;
  EXPECT_EQ(Metric(metrics, "tts_calls_bad_total"), "0") << metrics;
  EXPECT_TRUE(ScratchEmpty());
}

// Many requests for both voices at once: every one answered and counted.
TEST_F(VoicesRequestTest, CountersStayExactUnderAMixedConcurrentRun) {
  TTS_SKIP_WITHOUT_LIBRARY_COPIES();
  TwoVoices(testing::EngineDir("test"));
  Start({{"TTS_TEST_ENGINE_DELAY_MS", "20"}}, "serve_voices: all\nmetrics_path: /metrics\n");
  std::vector<testing::AsyncHttp> calls;
  const std::vector<std::string> voices = {"english", "german", "", "nobody"};
  for (int i = 0; i < 24; ++i) {
    calls.push_back(testing::HttpAsync(
        port_, "POST", "/v1/getaudio",
        Audio{.type = "download", .message = "call " + std::to_string(i), .voice = voices[i % 4]}.Json(),
        std::chrono::seconds(30)));
  }
  std::map<int, int> statuses;
  for (auto& call : calls) {
    auto r = call.get();
    statuses[r ? r->status : 0] += 1;
  }
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 18}, {400, 6}}));
  const std::string metrics = Metrics();
  EXPECT_EQ(Metric(metrics, "tts_calls_good_total"), "18") << metrics;
  EXPECT_EQ(Metric(metrics, "tts_calls_bad_total"), "6") << metrics;
  EXPECT_EQ(Metric(metrics, "tts_voice_requests_total{voice=\"english\"}"), "12") << metrics;
  EXPECT_EQ(Metric(metrics, "tts_voice_requests_total{voice=\"german\"}"), "6") << metrics;
  EXPECT_EQ(EngineWrites(), 18);
  EXPECT_TRUE(ScratchEmpty());
}

// A served voice that cannot start stops the start-up with one line naming
// it and why.
TEST(VoicesStartTest, AVoiceThatCannotStartStopsTheStartUp) {
  TTS_SKIP_WITHOUT_LIBRARY_COPIES();
  const std::string test_engine = testing::EngineDir("test").string();
  const std::string speech = testing::EngineDir("speech").string();
  struct Case {
    std::string name, voices, serve, line;
  } cases[] = {
      {"unknown type", "  - type: german\n    dictionary: de\n    engine: " + test_engine + "\n", "[german, klingon]",
       "serve_voices: no voice of type \\\"klingon\\\" in voices.yaml"},  // quoted in the log line
      {"no engine", "  - type: german\n    dictionary: de\n    engine: /nonexistent\n", "all",
       "voice german: could not dlload library"},
      {"unknown dictionary", "  - type: german\n    dictionary: no-such-voice\n    engine: " + speech + "\n", "all",
       "voice german: cannot load Dictionary"},
      {"missing lexicon",
       "  - type: german\n    dictionary: de\n    engine: " + test_engine + "\n    lexicon: /nonexistent.pls\n", "all",
       "voice german: lexicon /nonexistent.pls: open /nonexistent.pls"},
  };
  for (const Case& c : cases) {
    testing::ServiceOptions options;
    options.config_yaml = testing::ConfigYaml(testing::FreePort(), "serve_voices: " + c.serve + "\n");
    options.voices_yaml = testing::VoicesYaml(testing::EngineDir("test")) + c.voices;
    testing::Service service(std::move(options));
    EXPECT_EQ(service.Wait(), 1) << c.name;
    EXPECT_NE((service.Stdout() + service.Stderr()).find(c.line), std::string::npos)
        << c.name << "\n" << service.Stdout() << service.Stderr();
  }
}

}  // namespace
}  // namespace tts
