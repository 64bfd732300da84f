// SPDX-License-Identifier: MIT
// UTF-8 decoding as the line formats need it: one code point at a time, with
// every byte that is not part of a valid sequence reported on its own.
#pragma once

#include <cstddef>
#include <string_view>

namespace tts::logging {

struct DecodedRune {
  char32_t rune;  // the code point; meaningless when !valid
  size_t width;   // bytes taken: 1 for an invalid byte
  bool valid;
};

// Decodes the code point at the start of s (which must not be empty).
// Overlong forms, surrogates and values above U+10FFFF are invalid; an
// invalid sequence consumes only its first byte.
DecodedRune DecodeRune(std::string_view s);

// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool IsPrintable(char32_t rune);

// Appends the UTF-8 encoding of a valid code point.
void AppendRune(std::string& out, char32_t rune);

// The number of code points, counting each invalid byte as one.
size_t RuneCount(std::string_view s);

}  // namespace tts::logging
