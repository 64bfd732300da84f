// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "pkg/lexicon/lexicon.h"
#include "pkg/lexicon/lexicon_test_util.h"

namespace tts::lexicon {
namespace {

using test::Compiled;

TEST(SpeechTextTest, IsSsml) {
  struct Case {
    std::string message;
    bool ssml;
  } cases[] = {
      {"<speak>hi</speak>", true},
      {"  \n\t<speak version=\"1.1\">hi</speak>", true},
      {"<speak/>", true},
      {"<speak", true},
      {"\xC2\xA0<speak>", false},
      {"<speaker>hi</speaker>", false},
      {"<Speak>hi</Speak>", false},
      {"x <speak>hi</speak>", false},
      {"<?xml version=\"1.0\"?><speak>hi</speak>", false},
      {"5 < 6 & 7 > 3", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSsml(c.message), c.ssml) << c.message;
}

TEST(SpeechTextTest, PlainText) {
  const Replacer r = Compiled({{{{"Bern"}, "B&lt;r&gt;n &amp; co"}, {{"Thun"}, "", "t'u:n"}}});
  struct Case {
    std::string message;
    std::string want;
  } cases[] = {
      // Plain text is plain: nothing is escaped, "<" and "&" stay as sent.
      {"to Bern & back <now>", "to B<r>n & co & back <now>"},
      {"5 < 6 & 7 > 3", "5 < 6 & 7 > 3"},
      // A phoneme makes the message SSML, everything else escaped in it
      // (and characters XML cannot carry made blanks).
      {"Thun & Bern <3\x01", "<speak><phoneme alphabet=\"x-espeak\" ph=\"t'u:n\">Thun</phoneme> &amp; "
                             "B&lt;r&gt;n &amp; co &lt;3 </speak>"},
  };
  for (const Case& c : cases) {
    auto text = SpeechText(c.message, r);
    ASSERT_TRUE(text) << c.message;
    EXPECT_EQ(*text, c.want) << c.message;
  }
  // Without lexicons the message is handed on as it is.
  EXPECT_EQ(SpeechText("Bern <b>", Replacer()).value(), "Bern <b>");
}

TEST(SpeechTextTest, Ssml) {
  const Replacer r = Compiled({{{{"Bern"}, "B&amp;rn"}, {{"Thun"}, "", "t'u:n"}, {{"Gate"}, "Tor"}}});
  struct Case {
    std::string message;
    std::string want;
  } cases[] = {
      // Nothing replaced: the message byte for byte.
      {"<speak version='1.1'>Platform <break time=\"1s\"/> four &amp; five</speak>",
       "<speak version='1.1'>Platform <break time=\"1s\"/> four &amp; five</speak>"},
      // Only text is replaced, never tags or attributes; what goes in is
      // escaped; the document is written anew.
      {"<speak xmlns=\"http://www.w3.org/2001/10/synthesis\" version='1.1'>Bern<break time=\"1s\"/>"
       "<prosody rate=\"slow\" pitch=\"Bern\">to Bern &amp; Thun</prosody><!-- Bern --></speak>",
       "<speak xmlns=\"http://www.w3.org/2001/10/synthesis\" version=\"1.1\">B&amp;rn<break time=\"1s\"/>"
       "<prosody rate=\"slow\" pitch=\"Bern\">to B&amp;rn &amp; <phoneme alphabet=\"x-espeak\" ph=\"t'u:n\">Thun"
       "</phoneme></prosody><!-- Bern --></speak>"},
      // What the client marked up is spoken as marked up.
      {"<speak>Gate <say-as interpret-as=\"characters\">Gate</say-as> <sub alias=\"x\">Gate</sub> "
       "<phoneme alphabet=\"ipa\" ph=\"x\">Gate</phoneme><p>Gate</p></speak>",
       "<speak>Tor <say-as interpret-as=\"characters\">Gate</say-as> <sub alias=\"x\">Gate</sub> "
       "<phoneme alphabet=\"ipa\" ph=\"x\">Gate</phoneme><p>Tor</p></speak>"},
      // CDATA is text; a grapheme does not reach across a tag.
      {"<speak><![CDATA[Bern <x>]]> Be<emphasis>rn</emphasis></speak>",
       "<speak>B&amp;rn &lt;x&gt; Be<emphasis>rn</emphasis></speak>"},
  };
  for (const Case& c : cases) {
    auto text = SpeechText(c.message, r);
    ASSERT_TRUE(text) << c.message << ": " << text.error().text;
    EXPECT_EQ(*text, c.want) << c.message;
  }
}

TEST(SpeechTextTest, MalformedSsml) {
  struct Case {
    std::string message;
    std::string error;
  } cases[] = {
      {"<speak>hello", "SSML is not well-formed: line 1: Premature end of data in tag speak line 1"},
      {"<speak>\nfish &chips</speak>", "SSML is not well-formed: line 2: "},
      {"<speak>a</speak><speak>b</speak>", "SSML is not well-formed: line 1: Extra content at the end of the document"},
      {"<speak><break></speak>", "SSML is not well-formed: line 1: Opening and ending tag mismatch: break"},
      {"<speak", "SSML is not well-formed: line 1: "},
      {"<speak>\x01</speak>", "SSML is not well-formed: line 1: "},
  };
  for (const Case& c : cases) {
    for (const Replacer& r : {Replacer(), Compiled({{{{"a"}, "b"}}})}) {
      auto text = SpeechText(c.message, r);
      ASSERT_FALSE(text) << c.message;
      EXPECT_EQ(text.error().text.rfind(c.error, 0), 0u) << c.message << "\n" << text.error().text;
    }
  }
}

}  // namespace
}  // namespace tts::lexicon
