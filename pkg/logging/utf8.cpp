// SPDX-License-Identifier: MIT
#include "pkg/logging/utf8.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace tts::logging {
namespace {

// Converts between UTF-8 bytes and code points and decides which code points may be shown as they
// are. Decoding looks only at the front of its input and reports the width taken, so callers
// advance by that width. Counting is built on the same step and thus agrees with it on malformed
// input.
struct Range {
  char32_t lo, hi;
};

constexpr Range kPrintable[] = {
#include "pkg/logging/printable_table.inc"
};

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  constexpr DecodedRune kInvalid{0xFFFD, 1, false};
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  // Rejects continuation bytes, the leads 0xC0 and 0xC1, which could only start overlong forms,
  // and leads beyond U+10FFFF.
  if (c0 < 0xC2 || c0 > 0xF4) return kInvalid;

  size_t width;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c0 < 0xE0) {
    width = 2;
  } else if (c0 < 0xF0) {
    width = 3;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else {
    width = 4;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  }
  // The length test must come first, since it keeps b(1) inside the input.
  if (s.size() < width || b(1) < lo || b(1) > hi) return kInvalid;
  for (size_t i = 2; i < width; ++i) {
    if (!IsContinuation(b(i))) return kInvalid;
  }
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for widths 2 to 4. E2 82 AC
  // gives 0x2, then 0x82, then 0x20AC.
  char32_t r = c0 & (0x7F >> width);
  for (size_t i = 1; i < width; ++i) r = (r << 6) | (b(i) & 0x3F);
  return {r, width, true};
}

bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if (r <= 0xFF) return r > 0xA0 && r != 0xAD;
  // Finds the first range starting after r, so only the one before it can contain r. This needs
  // the table sorted and without overlaps.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& range) { return v < range.lo; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).width);
    ++count;
  }
  return count;
}

}  // namespace tts::logging
