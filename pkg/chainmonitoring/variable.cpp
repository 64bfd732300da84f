// SPDX-License-Identifier: MIT
#include "pkg/chainmonitoring/variable.h"

#include <cstdint>

namespace tts::chainmonitoring {

namespace {
constexpr size_t kTypeColumnWidth = 25;
constexpr size_t kItemColumnWidth = 45;

// The length of the valid UTF-8 sequence at the start of s, or 0 when its
// first byte does not start one (bad lead byte, missing or wrong
// continuation, overlong form, surrogate, beyond U+10FFFF).
size_t SequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = b(0);
  if (lead < 0x80) return 1;
  size_t len = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return len;
}
}  // namespace

size_t CountCodePoints(std::string_view text) {
  size_t count = 0;
  while (!text.empty()) {
    const size_t len = SequenceLength(text);
    text.remove_prefix(len == 0 ? 1 : len);
    ++count;
  }
  return count;
}

std::string PadRight(std::string_view text, size_t width) {
  std::string out(text);
  const size_t chars = CountCodePoints(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string VariableName(std::string_view item_name, std::string_view sub_item_name) {
  std::string name(item_name);
  name += ',';
  name += sub_item_name;
  return name;
}

std::string SerializeColumns(std::string_view type_name, std::string_view item_name,
                             std::string_view sub_item_name, std::string_view value_text) {
  std::string type_column = "multi,";
  type_column += type_name;
  const std::string item_column =
      sub_item_name.empty() ? std::string(item_name) : VariableName(item_name, sub_item_name);
  std::string line = PadRight(type_column, kTypeColumnWidth);
  line += ' ';
  line += PadRight(item_column, kItemColumnWidth);
  line += ' ';
  line += value_text;
  return line;
}

}  // namespace tts::chainmonitoring
