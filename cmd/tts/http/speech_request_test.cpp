// SPDX-License-Identifier: MIT
// The speech API's request decoding: the members, their defaults, and the
// problem (with the member it concerns) of each kind of wrong request.
#include "cmd/tts/http/speech_request.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tts {
namespace {

// Checks the two request decoders and the error envelope by calling them directly, without a
// server or a connection. The first test follows valid requests into the payload, in JSON and in
// query form. The second runs a table of wrong requests and compares the member each problem
// names. The last parses the envelope back and looks at its fields, so it does not depend on their
// order in the text.
TEST(SpeechRequestTest, MembersAndDefaults) {
  auto a = DecodeSpeechRequest(R"({"model":"tts-1","input":"Hello","voice":"nova"})");
  EXPECT_EQ(a.api, types::Api::kSpeech);
  // The message after << is evaluated only when the expectation fails, that is when problem is
  // set, so the empty optional is not dereferenced.
  EXPECT_FALSE(a.problem) << a.problem->message;
  EXPECT_EQ(a.CreateAudio.Type, "speech");
  EXPECT_EQ(a.CreateAudio.Message, "Hello");
  EXPECT_EQ(a.CreateAudio.Voice, "nova");
  EXPECT_EQ(a.CreateAudio.Format, "mp3");
  EXPECT_EQ(a.CreateAudio.Speed, 1);

  // 0.25 is the lowest speed allowed, and the null "model" must count as left out rather than as a
  // member of the wrong type.
  a = DecodeSpeechRequest(R"({"input":"Hi","response_format":"pcm","speed":0.25,"instructions":"calm",
                              "stream_format":"audio","model":null})");
  EXPECT_FALSE(a.problem) << a.problem->message;
  EXPECT_EQ(a.CreateAudio.Format, "pcm");
  EXPECT_EQ(a.CreateAudio.Rate, kSpeechPcmRate);
  EXPECT_EQ(a.CreateAudio.Speed, 0.25);

  // The query form of a URL player.
  a = DecodeSpeechQuery("input=Good+morning%2C%20Bern&voice=alloy&response_format=wav&speed=2&model=tts-1");
  EXPECT_FALSE(a.problem) << a.problem->message;
  // Covers both ways to write a space, "+" and "%20", and an escaped comma.
  EXPECT_EQ(a.CreateAudio.Message, "Good morning, Bern");
  EXPECT_EQ(a.CreateAudio.Voice, "alloy");
  EXPECT_EQ(a.CreateAudio.Format, "wav");
  EXPECT_EQ(a.CreateAudio.Speed, 2);
}

TEST(SpeechRequestTest, ProblemsNameTheirMember) {
  // An empty param stands for a problem with the body as a whole: an array instead of an object,
  // or JSON that is cut off.
  const struct {
    const char* body;
    const char* param;
  } cases[] = {
      {R"({"voice":"nova"})", "input"},
      {R"({"input":""})", "input"},
      {R"({"input":42})", "input"},
      {R"({"input":"x","voice":7})", "voice"},
      {R"({"input":"x","model":["tts-1"]})", "model"},
      {R"({"input":"x","response_format":"aac"})", "response_format"},
      {R"({"input":"x","response_format":"ogg"})", "response_format"},
      {R"({"input":"x","speed":0.24})", "speed"},
      {R"({"input":"x","speed":4.01})", "speed"},
      {R"({"input":"x","speed":"1"})", "speed"},
      {R"({"input":"x","stream_format":"sse"})", "stream_format"},
      {R"(["input"])", ""},
      {R"({"input":"x")", ""},
  };
  for (const auto& c : cases) {
    const auto a = DecodeSpeechRequest(c.body);
    // ASSERT ends the test here, since the next line dereferences problem.
    ASSERT_TRUE(a.problem) << c.body;
    EXPECT_EQ(a.problem->param, c.param) << c.body << ": " << a.problem->message;
  }
  // The refusal of "aac" must also tell the client which formats it can use.
  EXPECT_NE(DecodeSpeechRequest(R"({"input":"x","response_format":"aac"})").problem->message.find(kSpeechFormats),
            std::string::npos);
  // In order: no input, a speed that is no number, a speed out of range, and a broken percent
  // escape.
  for (const char* query : {"voice=nova", "input=x&speed=fast", "input=x&speed=9", "input=%zz"}) {
    EXPECT_TRUE(DecodeSpeechQuery(query).problem) << query;
  }
}

TEST(SpeechRequestTest, ErrorEnvelope) {
  const auto body = nlohmann::json::parse(SpeechErrorBody(400, "speed must be from 0.25 to 4", "speed"));
  EXPECT_EQ(body["error"]["message"], "speed must be from 0.25 to 4");
  EXPECT_EQ(body["error"]["type"], "invalid_request_error");
  EXPECT_EQ(body["error"]["param"], "speed");
  // An empty param or code must arrive as JSON null, not as an empty string.
  EXPECT_TRUE(body["error"]["code"].is_null());
  const auto unauthorized = nlohmann::json::parse(SpeechErrorBody(401, "no key", "", "invalid_api_key"));
  EXPECT_TRUE(unauthorized["error"]["param"].is_null());
  EXPECT_EQ(unauthorized["error"]["code"], "invalid_api_key");
  // A client's bytes that are no UTF-8 do not break the body.
  EXPECT_NO_THROW(nlohmann::json::parse(SpeechErrorBody(400, "unknown \xff")));
}

}  // namespace
}  // namespace tts
