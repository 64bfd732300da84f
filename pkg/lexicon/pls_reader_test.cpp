// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pkg/lexicon/lexicon.h"
#include "testing/service.h"

namespace tts::lexicon {
namespace {

using Kind = Pronunciation::Kind;

constexpr const char* kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<lexicon version=\"1.0\" xmlns=\"http://www.w3.org/2005/01/pronunciation-lexicon\"\n"
    "         alphabet=\"x-espeak\" xml:lang=\"en\">\n";

TEST(PlsReaderTest, ReadsLexemes) {
  const std::string text = std::string(kHead) +
                           "  <meta name=\"author\" content=\"ops\"/>\n"
                           "  <lexeme>\n"
                           "    <grapheme>Zürich</grapheme>\n"
                           "    <grapheme>  Zurich\n   HB </grapheme>\n"
                           "    <alias>Tsürich</alias>\n"
                           "  </lexeme>\n"
                           "  <lexeme>\n"
                           "    <grapheme>Bern</grapheme>\n"
                           "    <phoneme alphabet=\"ipa\">bɛrn</phoneme>\n"
                           "    <phoneme prefer=\"true\">b'E@n</phoneme>\n"
                           "    <alias>Baern</alias>\n"
                           "    <example>Bern is the capital</example>\n"
                           "  </lexeme>\n"
                           "</lexicon>\n";
  auto lexicon = ParseLexicon(text, "names.pls");
  ASSERT_TRUE(lexicon) << lexicon.error().text;
  EXPECT_EQ(lexicon->path, "names.pls");
  ASSERT_EQ(lexicon->lexemes.size(), 2u);

  const Lexeme& zurich = lexicon->lexemes[0];
  EXPECT_EQ(zurich.line, 5);
  EXPECT_EQ(zurich.graphemes, (std::vector<std::string>{"Zürich", "Zurich HB"}));
  EXPECT_EQ(zurich.pronunciations, (std::vector<Pronunciation>{{Kind::kAlias, "Tsürich", ""}}));

  // The preferred pronunciation first; a phoneme takes the lexicon's
  // alphabet unless it names its own.
  const Lexeme& bern = lexicon->lexemes[1];
  EXPECT_EQ(bern.line, 11);
  EXPECT_EQ(bern.pronunciations, (std::vector<Pronunciation>{{Kind::kPhoneme, "b'E@n", "x-espeak"},
                                                              {Kind::kPhoneme, "bɛrn", "ipa"},
                                                              {Kind::kAlias, "Baern", ""}}));

  // The digest follows every byte of the file.
  auto same = ParseLexicon(text, "other.pls");
  auto edited = ParseLexicon(text + " ", "names.pls");
  ASSERT_TRUE(same && edited);
  EXPECT_EQ(same->digest, lexicon->digest);
  EXPECT_NE(edited->digest, lexicon->digest);
  EXPECT_EQ(lexicon->digest.size(), 32u);
}

TEST(PlsReaderTest, WithoutNamespaceOrVersion) {
  auto lexicon = ParseLexicon("<lexicon><lexeme><grapheme>a</grapheme><alias>b</alias></lexeme></lexicon>", "x");
  ASSERT_TRUE(lexicon) << lexicon.error().text;
  EXPECT_EQ(lexicon->lexemes.size(), 1u);
}

// n words "w1 w2 ...".
std::string Words(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += (i > 1 ? " w" : "w") + std::to_string(i);
  return text;
}

TEST(PlsReaderTest, GraphemesUpToTheWordLimitAndABareDoctypeAreRead) {
  auto lexicon = ParseLexicon("<!DOCTYPE lexicon>\n<lexicon><lexeme><grapheme>" + Words(100) +
                                  "</grapheme><alias>&amp;&#233;</alias></lexeme></lexicon>",
                              "x");
  ASSERT_TRUE(lexicon) << lexicon.error().text;
  EXPECT_EQ(lexicon->lexemes.at(0).pronunciations.at(0).text, "&\u00e9");
}

TEST(PlsReaderTest, ErrorsNameTheFileAndLine) {
  const std::string head = kHead;  // three lines
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {head + "<lexeme>\n<grapheme>a</grapheme>\n<alias>b</lexeme>\n</lexicon>\n",
       "lexicon names.pls line 6: Opening and ending tag mismatch: alias line 6 and lexeme"},
      {head + "<lexeme><grapheme>a &amp b</grapheme><alias>x</alias></lexeme></lexicon>",
       "lexicon names.pls line 4: "},
      {"", "lexicon names.pls line 1: "},
      {head + "</lexicon>\n<extra/>\n", "lexicon names.pls line 5: Extra content at the end of the document"},
      {"<?xml version=\"1.0\"?>\n<speak/>\n", "lexicon names.pls line 2: the root element is <speak>, not <lexicon>"},
      {"<lexicon xmlns=\"urn:other\"/>",
       "lexicon names.pls line 1: <lexicon> is in the namespace \"urn:other\", not in PLS's"},
      {"<lexicon version=\"2.0\"/>", "lexicon names.pls line 1: PLS version \"2.0\" (only 1.0 is read)"},
      {head + "\n<lexeme>\n<alias>b</alias>\n</lexeme></lexicon>", "lexicon names.pls line 5: <lexeme> has no <grapheme>"},
      {head + "<lexeme>\n<grapheme> \n </grapheme><alias>b</alias></lexeme></lexicon>",
       "lexicon names.pls line 5: <grapheme> is empty"},
      {head + "<lexeme>\n<grapheme>a</grapheme>\n</lexeme></lexicon>",
       "lexicon names.pls line 4: <lexeme> has neither <alias> nor <phoneme>"},
      {"<lexicon>\n<lexeme><grapheme>a</grapheme>\n<phoneme>b</phoneme></lexeme></lexicon>",
       "lexicon names.pls line 3: <phoneme> has no alphabet, neither its own nor the <lexicon>'s"},
      {head + "<lexeme><grapheme>a</grapheme>\n<phoneme></phoneme></lexeme></lexicon>",
       "lexicon names.pls line 5: <phoneme> is empty"},
      // Nothing may vanish from what the file says, nor come from elsewhere.
      {head + "<lexeme><grapheme>a</grapheme>\n<alias/></lexeme></lexicon>",
       "lexicon names.pls line 5: <alias> is empty"},
      {head + "<lexeme><grapheme>a</grapheme>\n<alias>  </alias></lexeme></lexicon>",
       "lexicon names.pls line 5: <alias> is empty"},
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE lexicon [\n<!ENTITY st \"Saint\">\n]>\n"
       "<lexicon><lexeme><grapheme>a</grapheme><alias>&st;</alias></lexeme></lexicon>",
       "lexicon names.pls line 3: <!ENTITY st> (entities are not read)"},
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE lexicon [\n<!ENTITY ext SYSTEM \"/etc/hostname\">\n]>\n"
       "<lexicon><lexeme><grapheme>a</grapheme><alias>&ext;</alias></lexeme></lexicon>",
       "lexicon names.pls line 3: <!ENTITY ext> (entities are not read)"},
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE lexicon SYSTEM \"lexicon.dtd\">\n"
       "<lexicon><lexeme><grapheme>a</grapheme><alias>&ext;</alias></lexeme></lexicon>",
       "lexicon names.pls line 2: <!DOCTYPE> names an external DTD"},
      {"<lexicon xmlns:xi=\"http://www.w3.org/2001/XInclude\"><lexeme><grapheme>a</grapheme>\n"
       "<alias><xi:include href=\"/etc/hostname\" parse=\"text\"/></alias></lexeme></lexicon>",
       "lexicon names.pls line 2: <include> of XInclude (other files are not read)"},
      {head + "<lexeme>\n<grapheme>" + Words(101) + "</grapheme><alias>b</alias></lexeme></lexicon>",
       "lexicon names.pls line 5: <grapheme> is longer than 100 words"},
      {head + "<lexeme>\n<grapheme>" + std::string(101, '.') + "</grapheme><alias>b</alias></lexeme></lexicon>",
       "lexicon names.pls line 5: <grapheme> is longer than 100 words"},
  };
  for (const Case& c : cases) {
    auto lexicon = ParseLexicon(c.text, "names.pls");
    ASSERT_FALSE(lexicon) << c.text;
    EXPECT_EQ(lexicon.error().text.rfind(c.error, 0), 0u) << c.text << "\n" << lexicon.error().text;
  }
}

TEST(PlsReaderTest, ReadsFiles) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "names.pls").string();
  auto missing = ReadLexicon(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "lexicon " + path + ": open " + path + ": no such file or directory");

  testing::WriteFile(path, "<lexicon><lexeme><grapheme>a</grapheme><alias>b</alias></lexeme></lexicon>");
  auto read = ReadLexicon(path);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->lexemes.size(), 1u);
}

}  // namespace
}  // namespace tts::lexicon
