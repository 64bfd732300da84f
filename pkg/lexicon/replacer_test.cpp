// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/lexicon/lexicon.h"
#include "pkg/lexicon/lexicon_test_util.h"

namespace tts::lexicon {
namespace {

using test::Compiled;
using test::Entry;
using test::Parsed;

// The text with its matches replaced by "[alias]" or "[phonemes/alphabet]".
std::string Marked(const Replacer& r, std::string_view text) {
  std::string out;
  size_t done = 0;
  for (const Match& m : r.Find(text)) {
    out.append(text.substr(done, m.begin - done));
    out += "[" + m.substitute->text + (m.substitute->phoneme() ? "/" + m.substitute->alphabet : "") + "]";
    done = m.end;
  }
  return out + std::string(text.substr(done));
}

TEST(ReplacerTest, Matching) {
  const Replacer r = Compiled({{
      {{"Bern"}, "B"},
      {{"Zürich"}, "Z"},
      {{"York"}, "Y"},
      {{"New York"}, "NY"},
      {{"New York City"}, "NYC"},
      {{"St. Gallen"}, "SG"},
      {{"AT&amp;T"}, "ATT"},
      {{"Dr."}, "Doctor"},
      {{"Nice"}, "Niece"},
      {{"Gare du Nord", "Paris Nord", "Nord"}, "GdN"},
      {{"B1"}, "bee one"},
      {{"Genève"}, "Geneva"},
      {{"Köln"}, "Cologne"},
      {{"Straße"}, "Strasse"},
      {{"東京"}, "Tokyo"},
      {{"Bern York"}, "BY"},
  }});
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      // A message with none of them is unchanged.
      {"", ""},
      {"   ", "   "},
      {"Platform four", "Platform four"},
      // Whole words only, punctuation around them does not matter.
      {"Bern", "[B]"},
      {"Berne Bernese xBern Bern2 Bern_ _Bern", "Berne Bernese xBern Bern2 Bern_ _Bern"},
      {"Bern, (Bern) \"Bern\" Bern. Bern's Bern-Ost Thun/Bern", "[B], ([B]) \"[B]\" [B]. [B]'s [B]-Ost Thun/[B]"},
      {"Zürichsee Zürich", "Zürichsee [Z]"},
      {"Zürich\xC2\xA0HB", "[Z]\xC2\xA0HB"},  // a no-break space separates words
      {"«Genève»", "«[Geneva]»"},
      {"Köln Kölner", "[Cologne] Kölner"},
      {"Straße Straßen", "[Strasse] Straßen"},
      {"Zu\xCC\x88rich", "Zu\xCC\x88rich"},  // decomposed: other bytes
      // Case is matched exactly.
      {"Nice is nice, NICE", "[Niece] is nice, NICE"},
      // The longest grapheme at a place wins; the shorter ones elsewhere.
      {"New York City and New York and York", "[NYC] and [NY] and [Y]"},
      {"New York Cityscape", "[NY] Cityscape"},
      {"Bern York", "[BY]"},
      {"Bern Yorkshire", "[B] Yorkshire"},
      // A space in a grapheme matches any run of blanks, not none.
      {"New   York", "[NY]"},
      {"New\n\tYork", "[NY]"},
      {"NewYork", "NewYork"},
      // Graphemes with punctuation.
      {"St. Gallen St.Gallen St Gallen", "[SG] St.Gallen St Gallen"},
      {"AT&T's AT&Tx", "[ATT]'s AT&Tx"},
      {"Dr.Smith and Dr. Who", "[Doctor]Smith and [Doctor] Who"},
      // Several graphemes of one lexeme.
      {"Gare du Nord, Paris Nord, Nord", "[GdN], [GdN], [GdN]"},
      {"B1 B12 B1/B1", "[bee one] B12 [bee one]/[bee one]"},
      // What a replacement puts in is not searched again; matches follow on.
      {"BernBern Bern Bern", "BernBern [B] [B]"},
      // Scripts without spaces between words only match whole.
      {"東京", "[Tokyo]"},
      {"東京都", "東京都"},
      // Bytes that are not UTF-8 are separators like punctuation.
      {"\xFF" "Bern\xFE", "\xFF[B]\xFE"},
  };
  for (const Case& c : cases) EXPECT_EQ(Marked(r, c.text), c.want) << c.text;
}

TEST(ReplacerTest, LexiconsAndPronunciations) {
  std::vector<std::string> left_out;
  const Replacer r = Replacer::Build(
      {Parsed({{{"Bern"}, "first"}, {{"Thun"}, "", "tu:n"}, {{"Biel"}, "", "bi:l", "ipa"}}, "a.pls"),
       Parsed({{{"Bern", "Basel"}, "second"}, {{"Chur"}, "Kur"}, {{"Biel"}, "Beel"}}, "b.pls")},
      {"x-espeak"}, &left_out);
  EXPECT_EQ(Marked(r, "Bern Basel Thun Chur Biel"), "[first] [second] [tu:n/x-espeak] [Kur] [Beel]");
  EXPECT_EQ(r.graphemes(), 5u);
  // A lexeme with only phonemes the engine does not take is named once.
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_EQ(left_out[0],
            "lexicon a.pls line 4: \"Biel\" left out: it has only phonemes in the alphabet \"ipa\", and the engine "
            "takes \"x-espeak\"");

  // Without phoneme support, a lexeme falls back to its alias.
  auto both = ParseLexicon(
      "<lexicon alphabet=\"x-espeak\"><lexeme><grapheme>Thun</grapheme><phoneme prefer=\"true\">tu:n</phoneme>"
      "<alias>Toon</alias></lexeme><lexeme><grapheme>Sion</grapheme><phoneme>sjO~</phoneme></lexeme></lexicon>",
      "c.pls");
  ASSERT_TRUE(both);
  left_out.clear();
  const Replacer aliases_only = Replacer::Build({*both}, {}, &left_out);
  EXPECT_EQ(Marked(aliases_only, "Thun Sion"), "[Toon] Sion");
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_EQ(left_out[0], "lexicon c.pls line 1: \"Sion\" left out: it has only phonemes in the alphabet "
                         "\"x-espeak\", and the engine takes none");

  EXPECT_TRUE(Replacer().empty());
  EXPECT_TRUE(Replacer().Find("Bern").empty());
  EXPECT_TRUE(Compiled({{}}).empty());
}

}  // namespace
}  // namespace tts::lexicon
