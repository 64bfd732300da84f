// SPDX-License-Identifier: MIT
#include "pkg/lexicon/text_class.h"

#include <locale.h>
#include <wctype.h>

#include <array>

#include "pkg/logging/utf8.h"

namespace tts::lexicon {
namespace {

// Flags of the ASCII characters.
constexpr unsigned char kWord = 1;
constexpr unsigned char kBlank = 2;

constexpr std::array<unsigned char, 128> MakeAsciiTable() {
  std::array<unsigned char, 128> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kWord;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kWord;
  for (int c = '0'; c <= '9'; ++c) t[c] = kWord;
  t['_'] = kWord;
  for (const char c : {' ', '\t', '\n', '\r', '\f', '\v'}) t[static_cast<unsigned char>(c)] = kBlank;
  return t;
}
constexpr std::array<unsigned char, 128> kAscii = MakeAsciiTable();

// glibc's C.UTF-8 knows Unicode's letters and digits whatever the process's
// own locale is. Without it every non-ASCII character counts as a letter,
// which keeps names in other scripts whole.
locale_t Utf8Locale() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

// Marks that combine with the letter before them: part of its word.
bool IsCombiningMark(char32_t r) {
  return (r >= 0x0300 && r <= 0x036F) || (r >= 0x1AB0 && r <= 0x1AFF) || (r >= 0x1DC0 && r <= 0x1DFF) ||
         (r >= 0x20D0 && r <= 0x20FF) || (r >= 0xFE20 && r <= 0xFE2F);
}

bool IsNoBreakSpace(char32_t r) { return r == 0x00A0 || r == 0x2007 || r == 0x202F; }

}  // namespace

CharClass ClassAt(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {1, (kAscii[c] & kWord) != 0, (kAscii[c] & kBlank) != 0};
  const logging::DecodedRune d = logging::DecodeRune(s);
  if (!d.valid) return {1, false, false};
  const locale_t locale = Utf8Locale();
  if (locale == static_cast<locale_t>(0)) return {d.width, !IsNoBreakSpace(d.rune), IsNoBreakSpace(d.rune)};
  const auto w = static_cast<wint_t>(d.rune);
  const bool blank = IsNoBreakSpace(d.rune) || ::iswspace_l(w, locale) != 0;
  const bool word = !blank && (::iswalnum_l(w, locale) != 0 || IsCombiningMark(d.rune));
  return {d.width, word, blank};
}

size_t TokenLength(std::string_view s) {
  const CharClass first = ClassAt(s);
  if (!first.word) return first.width;
  size_t n = first.width;
  while (n < s.size()) {
    const CharClass next = ClassAt(s.substr(n));
    if (!next.word) break;
    n += next.width;
  }
  return n;
}

}  // namespace tts::lexicon
