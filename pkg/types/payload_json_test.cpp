// SPDX-License-Identifier: MIT
#include "pkg/types/types.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

// The cases name only the members they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tts::types {

void PrintTo(const CreateAudio& c, std::ostream* os) {
  *os << "{Type=\"" << c.Type << "\" Message=\"" << c.Message << "\" Path=\"" << c.Path << "\" Jingle=" << c.Jingle
      << " Rate=" << c.Rate << " Depth=" << c.Depth << " Gain=" << c.Gain << "}";
}

namespace {

struct Case {
  std::string body;
  std::optional<CreateAudio> want;  // nullopt: a syntax error
};

void Check(const Case& c) {
  const auto got = DecodeAudioPayload(c.body);
  if (!c.want) {
    EXPECT_FALSE(got.has_value()) << "body: " << c.body;
    return;
  }
  ASSERT_TRUE(got.has_value()) << "body: " << c.body << "\nerror: " << got.error().text;
  EXPECT_EQ(got->CreateAudio, *c.want) << "body: " << c.body;
}

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(DecodeAudioPayloadTest, MembersAndKeys) {
  const Case cases[] = {
      {R"({"CreateAudio":{"type":"file","message":"Hello","path":"/tmp/a.wav","jingle":true,)"
       R"("rate":16000,"depth":16,"gain":-1.5,"format":"mp3","voice":"german"}})",
       CreateAudio{"file", "Hello", "/tmp/a.wav", true, 16000, 16, -1.5, "mp3", "german"}},
      // A voice that is not a string is left alone.
      {R"({"CreateAudio":{"voice":7,"message":"m"}})", CreateAudio{.Message = "m"}},
      // Keys match without regard to case, at both levels.
      {R"({"createAudio":{"type":"download","message":"x"}})", CreateAudio{.Type = "download", .Message = "x"}},
      {R"({"CREATEAUDIO":{"TYPE":"a","Message":"b","pAtH":"c","JINGLE":true,"Rate":1,"DEPTH":2,"Gain":3,"FORMAT":"x"}})",
       CreateAudio{"a", "b", "c", true, 1, 2, 3, "x", ""}},
      // Keys are matched after their escapes are decoded; the long s folds to s.
      {R"({"Create\u0041udio":{"typ\u0065":"x","me\u017f\u017fage":"y"}})",
       CreateAudio{.Type = "x", .Message = "y"}},
      {R"({"CreateAudio ":{"type":"x"},"Create_Audio":{"type":"y"}})", CreateAudio{}},
      // A flat body without the wrapper fills nothing, and is no error.
      {R"({"type":"file","message":"hi"})", CreateAudio{}},
      // Unknown keys are skipped at both levels, whatever they hold.
      {R"({"x":{"a":[1,{"b":null}],"c":"\"}"},"CreateAudio":{"extra":[[],{}],"message":"m","other":-0.5e+3},)"
       R"("y":[true,false,null]})",
       CreateAudio{.Message = "m"}},
      // The later of two equal keys wins; a second CreateAudio adds to the first.
      {R"({"CreateAudio":{"message":"a","MESSAGE":"b","rate":1,"rate":2}})", CreateAudio{.Message = "b", .Rate = 2}},
      {R"({"CreateAudio":{"type":"t"},"createaudio":{"message":"m"}})", CreateAudio{.Type = "t", .Message = "m"}},
      // Whitespace of all four kinds between tokens.
      {" \t\r\n{ \"CreateAudio\" :\n{\t\"message\"\r: \"m\" } }", CreateAudio{.Message = "m"}},
      {"{}", CreateAudio{}},
      {R"({"CreateAudio":{}})", CreateAudio{}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(DecodeAudioPayloadTest, WrongTypesAndNullLeaveMembersAlone) {
  const Case cases[] = {
      // "rate" as a string: Rate stays 0, the rest decodes.
      {R"({"CreateAudio":{"type":"file","rate":"16000","message":"m"}})",
       CreateAudio{.Type = "file", .Message = "m"}},
      {R"({"CreateAudio":{"type":5,"message":["m"],"path":{"p":1},"jingle":"true","gain":"1"}})", CreateAudio{}},
      {R"({"CreateAudio":{"jingle":1,"depth":true,"message":"m"}})", CreateAudio{.Message = "m"}},
      // null leaves a member as it was, also after an earlier value.
      {R"({"CreateAudio":{"type":null,"message":"m","message":null,"rate":7,"rate":null}})",
       CreateAudio{.Message = "m", .Rate = 7}},
      {R"({"CreateAudio":{"message":"m"},"CreateAudio":null})", CreateAudio{.Message = "m"}},
      {R"({"CreateAudio":{"message":"m","rate":5,"rate":"6"}})", CreateAudio{.Message = "m", .Rate = 5}},
      // A CreateAudio or a body of the wrong type fills nothing.
      {R"({"CreateAudio":[{"message":"m"}]})", CreateAudio{}},
      {R"({"CreateAudio":"m"})", CreateAudio{}},
      {R"([{"CreateAudio":{"message":"m"}}])", CreateAudio{}},
      {R"("text")", CreateAudio{}},
      {"null", CreateAudio{}},
      {"true", CreateAudio{}},
      {"12", CreateAudio{}},
      {"12 garbage", CreateAudio{}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(DecodeAudioPayloadTest, Numbers) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {R"({"CreateAudio":{"rate":-5,"depth":0,"gain":0.25}})", CreateAudio{.Rate = -5, .Gain = 0.25}},
      {R"({"CreateAudio":{"rate":9223372036854775807,"depth":18446744073709551615}})",
       CreateAudio{.Rate = kMax, .Depth = kUMax}},
      {R"({"CreateAudio":{"rate":-9223372036854775808}})", CreateAudio{.Rate = kMin}},
      // Out of range: the member stays zero, the others decode.
      {R"({"CreateAudio":{"rate":9223372036854775808,"depth":18446744073709551616,"message":"m"}})",
       CreateAudio{.Message = "m"}},
      {R"({"CreateAudio":{"rate":-9223372036854775809,"depth":-1}})", CreateAudio{}},
      // Integers must be written without fraction or exponent.
      {R"({"CreateAudio":{"rate":16000.0,"depth":1e1,"message":"m"}})", CreateAudio{.Message = "m"}},
      {R"({"CreateAudio":{"rate":-0,"depth":5}})", CreateAudio{.Depth = 5}},
      {R"({"CreateAudio":{"depth":5,"depth":-0}})", CreateAudio{.Depth = 5}},
      // Gain takes any number within the range of a double.
      {R"({"CreateAudio":{"gain":1E2}})", CreateAudio{.Gain = 100}},
      {R"({"CreateAudio":{"gain":-3}})", CreateAudio{.Gain = -3}},
      {R"({"CreateAudio":{"gain":1.7976931348623157e308}})", CreateAudio{.Gain = 1.7976931348623157e308}},
      {R"({"CreateAudio":{"gain":1e309,"message":"m"}})", CreateAudio{.Message = "m"}},
      {R"({"CreateAudio":{"gain":5,"gain":-1e400}})", CreateAudio{.Gain = 5}},
      {R"({"CreateAudio":{"gain":5,"gain":1e-400}})", CreateAudio{.Gain = 0}},  // underflows to zero
      {R"({"CreateAudio":{"gain":5,"gain":0.000000001e-320}})", CreateAudio{.Gain = 0}},
      {R"({"CreateAudio":{"gain":4.9e-324}})", CreateAudio{.Gain = 4.9e-324}},
      {R"({"CreateAudio":{"gain":1e99999999999999999999}})", CreateAudio{}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(DecodeAudioPayloadTest, Strings) {
  auto message = [](std::string text) { return CreateAudio{.Message = std::move(text)}; };
  const Case cases[] = {
      {R"({"CreateAudio":{"message":"a\"b\\c\/d\be\ff\ng\rh\ti"}})", message("a\"b\\c/d\be\ff\ng\rh\ti")},
      {R"({"CreateAudio":{"message":"\u00e9\u20AC\ud83d\ude00\u0000"}})",
       message(std::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\0", 10))},
      {"{\"CreateAudio\":{\"message\":\"h\xC3\xA9llo \xF0\x9F\x98\x80\x7F\"}}", message("h\xC3\xA9llo \xF0\x9F\x98\x80\x7F")},
      // Unpaired surrogate escapes become U+FFFD.
      {R"({"CreateAudio":{"message":"\ud83dx"}})", message(kFFFD + "x")},
      {R"({"CreateAudio":{"message":"\ude00\ud83d"}})", message(kFFFD + kFFFD)},
      {R"({"CreateAudio":{"message":"\ud83d\u0041"}})", message(kFFFD + "A")},
      {R"({"CreateAudio":{"message":"\ud83d\ud83d\ude00"}})", message(kFFFD + "\xF0\x9F\x98\x80")},
      // Each byte that is not part of valid UTF-8 becomes U+FFFD.
      {"{\"CreateAudio\":{\"message\":\"a\xFF" "b\"}}", message("a" + kFFFD + "b")},
      {"{\"CreateAudio\":{\"message\":\"\xE2\x82" "A\"}}", message(kFFFD + kFFFD + "A")},  // truncated
      {"{\"CreateAudio\":{\"message\":\"\xC0\x80\"}}", message(kFFFD + kFFFD)},            // overlong
      {"{\"CreateAudio\":{\"message\":\"\xED\xA0\x80\"}}", message(kFFFD + kFFFD + kFFFD)},  // surrogate
      {"{\"CreateAudio\":{\"message\":\"\xF4\x90\x80\x80\"}}", message(kFFFD + kFFFD + kFFFD + kFFFD)},
      {"{\"CreateAudio\":{\"message\":\"\x80\xE2\x82\"}}", message(kFFFD + kFFFD + kFFFD)},
      {"{\"CreateAudio\":{\"type\":\"\xFE\",\"message\":\"m\"}}", CreateAudio{.Type = kFFFD, .Message = "m"}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(DecodeAudioPayloadTest, OnlyTheFirstValueCounts) {
  const Case cases[] = {
      {R"({"CreateAudio":{"message":"m"}}garbage)", CreateAudio{.Message = "m"}},
      {R"({"CreateAudio":{"message":"m"}}})", CreateAudio{.Message = "m"}},
      {R"({"CreateAudio":{"message":"m"}} {"CreateAudio":{"type":"t"}})", CreateAudio{.Message = "m"}},
      {"{\"CreateAudio\":{\"message\":\"m\"}}\xFF\x00", CreateAudio{.Message = "m"}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(DecodeAudioPayloadTest, SyntaxErrorsFillNothing) {
  const char* bodies[] = {
      "",
      " \n\t",
      "\xEF\xBB\xBF{\"CreateAudio\":{\"message\":\"m\"}}",  // byte-order mark
      // A syntax error after a valid member.
      R"({"CreateAudio":{"type":"file","message":"m",}})",
      R"({"CreateAudio":{"type":"file","message":"m"},"x":tru})",
      R"({"CreateAudio":{"type":"file","message":"m"},})",
      R"({"CreateAudio":{"message":"m"} "x":1})",
      // Truncated values.
      R"({"CreateAudio":{"type":"file","message":"m")",
      R"({"CreateAudio":{"message":"m)",
      R"({"CreateAudio":{"message":"\u00)",
      R"({"CreateAudio":{"message":"\)",
      R"({"CreateAudio":{"rate":)",
      R"({"CreateAudio":{"rate":-)",
      R"({"CreateAudio":{"jingle":tr)",
      R"({"CreateAudio")",
      "{",
      "[",
      "[1,",
      // Bad tokens.
      "{CreateAudio:{}}",
      "{'CreateAudio':{}}",
      R"({"CreateAudio" {}})",
      R"({"CreateAudio":{"message":"m"},,"x":1})",
      R"({"CreateAudio":{"rate":01}})",
      R"({"CreateAudio":{"rate":+1}})",
      R"({"CreateAudio":{"gain":.5}})",
      R"({"CreateAudio":{"gain":1.}})",
      R"({"CreateAudio":{"gain":1e}})",
      R"({"CreateAudio":{"gain":1e+}})",
      R"({"CreateAudio":{"gain":NaN}})",
      R"({"CreateAudio":{"gain":Infinity}})",
      R"({"CreateAudio":{"jingle":True}})",
      R"({"CreateAudio":{"message":"m","x":nul}})",
      R"({"CreateAudio":{"message":"\x"}})",
      R"({"CreateAudio":{"message":"\u12G4"}})",
      R"({"CreateAudio":{"message":"\U1234"}})",
      "{\"CreateAudio\":{\"message\":\"a\nb\"}}",  // raw control character
      "{\"CreateAudio\":{\"message\":\"a\x01\"}}",
      "{\"CreateAudio\":{\"message\":\"m\"}\f}",   // form feed is no whitespace
      R"({"x":[1 2],"CreateAudio":{"message":"m"}})",
      R"({"x":[1,],"CreateAudio":{"message":"m"}})",
      R"({"x":{"a":1,},"CreateAudio":{"message":"m"}})",
      R"({"x":{"a"},"CreateAudio":{"message":"m"}})",
      R"({"x":[}],"CreateAudio":{"message":"m"}})",
  };
  for (const char* body : bodies) Check({body, std::nullopt});
}

TEST(DecodeAudioPayloadTest, NestingDepthIsLimited) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  Check({nested(kMaxJsonDepth), CreateAudio{}});
  Check({nested(kMaxJsonDepth + 1), std::nullopt});
  // The limit counts the containers around a skipped value too.
  auto inside = [&](int depth) {
    return R"({"CreateAudio":{"message":"m","x":)" + nested(depth - 2) + "}}";
  };
  Check({inside(kMaxJsonDepth), CreateAudio{.Message = "m"}});
  Check({inside(kMaxJsonDepth + 1), std::nullopt});
  // Far deeper bodies fail without exhausting the stack.
  Check({std::string(5'000'000, '['), std::nullopt});
  Check({std::string(3'000'000, '{'), std::nullopt});
  std::string objects;
  for (int i = 0; i < 1'000'000; ++i) objects += R"({"a":)";
  Check({objects, std::nullopt});
}

}  // namespace
}  // namespace tts::types
