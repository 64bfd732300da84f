// SPDX-License-Identifier: MIT
// The character classes that matching works with, over UTF-8 text.
#pragma once

#include <cstddef>
#include <string_view>

namespace tts::lexicon {

struct CharClass {
  size_t width;  // bytes of the character: 1 for a byte that is not valid UTF-8
  bool word;     // a letter, digit, combining mark or "_"
  bool blank;    // white space, no-break spaces included
};

// The class of the character at the start of s, which must not be empty.
// Invalid UTF-8 is one byte, neither word nor blank. Thread-safe.
CharClass ClassAt(std::string_view s);

// The length of the token at the start of s (not empty, not starting with a
// blank): a run of word characters, or one other character.
size_t TokenLength(std::string_view s);

}  // namespace tts::lexicon
