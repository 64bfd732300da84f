// SPDX-License-Identifier: MIT
// Lexicons for the tests, written as PLS.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/lexicon/lexicon.h"

namespace tts::lexicon::test {

struct Entry {
  std::vector<std::string> graphemes;
  std::string alias;               // used when phoneme is empty
  std::string phoneme = {};        // with alphabet
  std::string alphabet = "x-espeak";
};

// A PLS document with one lexeme per entry (texts are written as they are:
// escape them in the entry).
inline std::string Pls(const std::vector<Entry>& entries) {
  std::string text =
      "<lexicon version=\"1.0\" xmlns=\"http://www.w3.org/2005/01/pronunciation-lexicon\" alphabet=\"ipa\" "
      "xml:lang=\"en\">\n";
  for (const Entry& e : entries) {
    text += "<lexeme>";
    for (const std::string& g : e.graphemes) text += "<grapheme>" + g + "</grapheme>";
    if (e.phoneme.empty()) {
      text += "<alias>" + e.alias + "</alias>";
    } else {
      text += "<phoneme alphabet=\"" + e.alphabet + "\">" + e.phoneme + "</phoneme>";
    }
    text += "</lexeme>\n";
  }
  return text + "</lexicon>\n";
}

inline Lexicon Parsed(const std::vector<Entry>& entries, const std::string& path = "test.pls") {
  auto lexicon = ParseLexicon(Pls(entries), path);
  EXPECT_TRUE(lexicon) << lexicon.error().text;
  return lexicon.value_or(Lexicon{});
}

inline Replacer Compiled(const std::vector<std::vector<Entry>>& lexicons,
                         const std::vector<std::string>& alphabets = {"x-espeak"}) {
  std::vector<Lexicon> parsed;
  for (const auto& entries : lexicons) parsed.push_back(Parsed(entries));
  return Replacer::Build(parsed, alphabets, nullptr);
}

}  // namespace tts::lexicon::test
