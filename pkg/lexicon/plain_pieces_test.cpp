// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/lexicon/lexicon.h"

namespace tts::lexicon {
namespace {

using std::chrono::milliseconds;

std::string Show(const std::vector<PlainPiece>& pieces) {
  std::string out;
  for (const PlainPiece& p : pieces) out += "[" + p.text + "|" + std::to_string(p.pause.count()) + "]";
  return out;
}

TEST(PlainPiecesTest, TextAndBreaks) {
  struct Case {
    std::string ssml;
    std::string want;  // [text|pause ms] per piece
  } cases[] = {
      {"<speak>Hello  world</speak>", "[Hello world|0]"},
      {"<speak/>", ""},
      {"<speak>  </speak>", ""},
      // Tags are not spoken; elements stay words apart, text runs on.
      {"<speak><p><s>One.</s><s>Two.</s></p>three<emphasis>four</emphasis>five</speak>",
       "[One. Two. three four five|0]"},
      {"<speak>A<sub alias=\"World Wide Web\">WWW</sub>B <sub>kept</sub></speak>", "[A World Wide Web B kept|0]"},
      {"<speak><phoneme alphabet=\"ipa\" ph=\"x\">tomato</phoneme> <say-as interpret-as=\"characters\">ab</say-as>"
       "</speak>",
       "[tomato ab|0]"},
      {"<speak>a<mark name=\"m\"/>b<desc>not said</desc><metadata>no</metadata><!-- c --> d</speak>", "[ab d|0]"},
      // Entities and CDATA are text; "<" in it stays a character.
      {"<speak>5 &lt; 6 &amp; <![CDATA[7 > 3]]></speak>", "[5 < 6 & 7 > 3|0]"},
      // Breaks: time first, then strength; a break without either is medium.
      {"<speak>a<break time=\"300ms\"/>b<break time=\"1.5s\"/>c</speak>", "[a|300][b|1500][c|0]"},
      {"<speak>a<break strength=\"x-weak\"/>b<break/>c<break strength=\"none\"/>d</speak>", "[a|100][b|500][c d|0]"},
      {"<speak>a<break time=\"soon\" strength=\"strong\"/>b<break time=\"-1s\"/>c</speak>", "[a|750][b|500][c|0]"},
      // Breaks in a row add up; breaks first and last are silence too.
      {"<speak><break time=\"200ms\"/>a<break time=\"1s\"/><break time=\"2s\"/></speak>", "[|200][a|3000]"},
      // Inside an element, the break still cuts.
      {"<speak><p>a <break time=\"100ms\"/> b</p></speak>", "[a|100][b|0]"},
      // One break at most 10 s, all of them at most 60 s.
      {"<speak>a<break time=\"99999s\"/>b</speak>", "[a|10000][b|0]"},
  };
  for (const Case& c : cases) {
    auto pieces = PlainPieces(c.ssml);
    ASSERT_TRUE(pieces) << c.ssml << ": " << pieces.error().text;
    EXPECT_EQ(Show(*pieces), c.want) << c.ssml;
  }
}

TEST(PlainPiecesTest, AllBreaksTogetherAreCut) {
  std::string ssml = "<speak>";
  for (int i = 0; i < 8; ++i) ssml += "w<break time=\"10s\"/>";
  ssml += "end</speak>";
  auto pieces = PlainPieces(ssml);
  ASSERT_TRUE(pieces) << pieces.error().text;
  milliseconds total{0};
  for (const PlainPiece& p : *pieces) total += p.pause;
  EXPECT_EQ(total, kMaxBreaks) << Show(*pieces);
  // Breaks past the limit are none: their text runs on.
  EXPECT_EQ(pieces->back().text, "w w end");
}

TEST(PlainPiecesTest, NotSsml) {
  for (const char* text : {"<speak>open", "<other>x</other>", "<speak><b></speak>"}) {
    auto pieces = PlainPieces(text);
    ASSERT_FALSE(pieces) << text;
    EXPECT_TRUE(pieces.error().text.starts_with("SSML is not well-formed: ")) << pieces.error().text;
  }
}

}  // namespace
}  // namespace tts::lexicon
