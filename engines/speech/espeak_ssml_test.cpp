// SPDX-License-Identifier: GPL-3.0-or-later
#include "engines/speech/espeak_ssml.h"

#include <libxml/parser.h>

#include <string>

#include <gtest/gtest.h>

namespace tts::engines {
namespace {

// Every case gets a new Writer inside EspeakSsml, so the break total and the rate start afresh and
// the order of cases does not matter. The match is exact, blanks included: after the alias "AT&T"
// one space comes from closing the <sub> and another from the text between the elements, hence two
// before "plain".
TEST(EspeakSsmlTest, WhatEspeakIsGiven) {
  // EspeakSsml needs this to have run; libxml2 lets it be called again, so each test that parses
  // calls it and can run alone.
  xmlInitParser();
  struct Case {
    std::string ssml;
    std::string espeak;
  } cases[] = {
      {"<speak version=\"1.1\" xmlns=\"http://www.w3.org/2001/10/synthesis\" xml:lang=\"en\">Hi</speak>",
       "<speak>Hi</speak>"},
      {"<speak><p xml:lang=\"de\"><s>one</s><s>two</s></p></speak>", "<speak><p><s>one</s><s>two</s></p></speak>"},
      // Break times in whole milliseconds, cut to 10 s each and 60 s in all.
      {"<speak>a<break time=\"1.5s\"/>b<break time='250ms' strength='strong'/>c<break strength=\"loud\"/></speak>",
       "<speak>a<break time=\"1500ms\"/>b<break strength=\"strong\" time=\"250ms\"/>c<break/></speak>"},
      {"<speak><break time=\"1 s\"/><break time=\"-1s\"/><break time=\"s\"/><break time=\"99999999999999s\"/></speak>",
       "<speak><break/><break/><break/><break time=\"10000ms\"/></speak>"},
      {"<speak>" + [] {
         std::string s;
         // Seven breaks of 10000 ms ask for 70000 ms, one break more than kMaxBreaksMs holds.
         for (int i = 0; i < 7; ++i) s += "<break time=\"10s\"/>";
         return s;
       }() + "</speak>",
       "<speak>" + [] {
         std::string s;
         for (int i = 0; i < 6; ++i) s += "<break time=\"10000ms\"/>";
         // With nothing left, a timed break is still written, as "0ms", whereas a strength break
         // in the same place becomes a blank.
         return s + "<break time=\"0ms\"/>";
       }() + "</speak>"},
      {"<speak><say-as interpret-as=\"characters\">B12</say-as> <say-as interpret-as=\"spell-out\">ab</say-as> "
       "<say-as interpret-as=\"date\" format=\"dmy\">1.2.2024</say-as></speak>",
       "<speak><say-as interpret-as=\"characters\">B12</say-as> <say-as interpret-as=\"characters\">ab</say-as> "
       "1.2.2024</speak>"},
      {"<speak><prosody rate=\"slow\" pitch=\"+20%\" volume=\"x-loud\" range=\"2st\" duration=\"3s\">a</prosody>"
       "<prosody rate=\"fast; x\" pitch=\"99999Hz\" volume=\"-6dB\">b</prosody></speak>",
       "<speak><prosody rate=\"slow\" pitch=\"+20%\" volume=\"x-loud\" range=\"2st\">a</prosody>"
       "<prosody volume=\"-6dB\">b</prosody></speak>"},
      {"<speak><emphasis level=\"strong\">a</emphasis><emphasis level=\"huge\">b</emphasis></speak>",
       "<speak><emphasis level=\"strong\">a</emphasis><emphasis>b</emphasis></speak>"},
      {"<speak><sub alias=\"AT&amp;T\">ATT</sub> <sub>plain</sub></speak>", "<speak>AT&amp;T  plain </speak>"},
      // Phonemes in espeak-ng's notation, apart from the text around them.
      {"<speak>a<phoneme alphabet=\"x-espeak\" ph=\"t@'mA:toU\">tomato</phoneme>b</speak>",
       "<speak>a [[t@'mA:toU]] b</speak>"},
      {"<speak><phoneme alphabet=\"ipa\" ph=\"təˈmɑːtəʊ\">tomato</phoneme> <phoneme alphabet=\"x-espeak\" "
       "ph=\"a]]b\">x</phoneme> <phoneme alphabet=\"x-espeak\">y</phoneme></speak>",
       "<speak>tomato x y</speak>"},
      {"<speak>[[h@l'oU]] [x] &lt;[[</speak>", "<speak>[ [h@l'oU]] [x] &lt;[ [</speak>"},
      // Elements that would change the voice or reach files, and what is
      // not spoken.
      {"<speak><voice name=\"de\">Hallo</voice><audio src=\"/etc/passwd\">beep</audio><mark name=\"m\"/>"
       "<metadata>secret</metadata><desc>d</desc><!-- c --><?pi x?><b>bold</b><lang xml:lang=\"fr\">oui</lang>"
       "</speak>",
       "<speak>Hallo beep bold oui </speak>"},
      {"<speak><![CDATA[a < b]]></speak>", "<speak>a &lt; b</speak>"},
  };
  for (const Case& c : cases) {
    auto out = EspeakSsml(c.ssml);
    // ASSERT ends the test here, because the next line dereferences the optional; a mere mismatch
    // there lets the other cases run.
    ASSERT_TRUE(out) << c.ssml;
    EXPECT_EQ(*out, c.espeak) << c.ssml;
  }
  // An unclosed root, text after the root and crossed tags fail in the parser; "<speaker>" parses
  // and is refused by the check of the root's name.
  for (const char* bad : {"<speak>", "<speak>a</speak>b", "<speaker>a</speaker>", "<speak><b></speak>"}) {
    EXPECT_FALSE(EspeakSsml(bad)) << bad;
  }
}

// n copies of text.
std::string Times(int n, const std::string& text) {
  std::string out;
  // Zero or a negative n gives an empty string.
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// Nested rates multiply: 50% leaves 0.5, where x-slow (0.3) would give 0.15, so 0.2 / 0.5 = 40% is
// written; the innermost 50% then starts at the limit and becomes 100%. A lone x-slow stays a
// keyword, as 0.3 is above kMinRate.
TEST(EspeakSsmlTest, WhatMultipliesLengthIsBounded) {
  xmlInitParser();
  // A paragraph's or sentence's pause is granted whole or not at all: after the 10 s break, 62
  // paragraphs of 800 ms bring the total to 59600 ms, and the 400 ms left cannot pay for a 63rd.
  // At 20% a sentence costs 600 / 0.2 = 3000 ms, so exactly 20 fit.
  struct Case {
    std::string ssml;
    std::string espeak;
  } cases[] = {
      // No rate slower than 20% of the normal one, however the elements nest.
      {"<speak><prosody rate=\"1%\">a</prosody><prosody rate=\"0.5\">b</prosody><prosody rate=\"-95%\">c</prosody>"
       "<prosody rate=\"0\">d</prosody></speak>",
       "<speak><prosody rate=\"20%\">a</prosody><prosody rate=\"50%\">b</prosody><prosody rate=\"20%\">c</prosody>"
       "<prosody rate=\"20%\">d</prosody></speak>"},
      {"<speak><prosody rate=\"50%\"><prosody rate=\"x-slow\"><prosody rate=\"50%\">a</prosody></prosody>"
       "</prosody><prosody rate=\"x-slow\">b</prosody></speak>",
       "<speak><prosody rate=\"50%\"><prosody rate=\"40%\"><prosody rate=\"100%\">a</prosody></prosody>"
       "</prosody><prosody rate=\"x-slow\">b</prosody></speak>"},
      // Strength breaks and the pauses of paragraphs and sentences share the
      // 60 s with timed breaks: 75 x-strong breaks of 800 ms fill it.
      {"<speak>" + Times(80, "a<break strength=\"x-strong\"/>") + "</speak>",
       "<speak>" + Times(75, "a<break strength=\"x-strong\"/>") + Times(5, "a ") + "</speak>"},
      {"<speak><break time=\"10s\"/>" + Times(70, "<p>a</p>") + "</speak>",
       "<speak><break time=\"10000ms\"/>" + Times(62, "<p>a</p>") + Times(8, "a ") + "</speak>"},
      // At a fifth of the rate a pause lasts five times as long.
      {"<speak><prosody rate=\"20%\">" + Times(20, "<s>a</s>") + "</prosody></speak>",
       "<speak><prosody rate=\"20%\">" + Times(20, "<s>a</s>") + "</prosody></speak>"},
      {"<speak><prosody rate=\"20%\">" + Times(21, "<s>a</s>") + "</prosody></speak>",
       "<speak><prosody rate=\"20%\">" + Times(20, "<s>a</s>") + "a </prosody></speak>"},
  };
  for (const Case& c : cases) {
    auto out = EspeakSsml(c.ssml);
    ASSERT_TRUE(out) << c.ssml;
    EXPECT_EQ(*out, c.espeak) << c.ssml;
  }
}

// Only the opening characters are looked at, nothing is parsed: "<speak>" counts as SSML here
// although EspeakSsml refuses it as unclosed.
TEST(EspeakSsmlTest, IsSsml) {
  EXPECT_TRUE(IsSsml("<speak>"));
  EXPECT_TRUE(IsSsml(" \n<speak version=\"1.1\">"));
  EXPECT_TRUE(IsSsml("<speak/>"));
  // The character after "<speak" decides, so a longer element name does not match.
  EXPECT_FALSE(IsSsml("<speaker>"));
  // Only blanks are skipped before the tag, not words.
  EXPECT_FALSE(IsSsml("say <speak>"));
  EXPECT_FALSE(IsSsml(""));
}

}  // namespace
}  // namespace tts::engines
