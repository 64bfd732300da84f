// SPDX-License-Identifier: MIT
#include "pkg/config/yaml_scalar.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace tts::config::yaml {
namespace {

// Turns the text of a YAML scalar into a Scalar with its tag and, for numbers and base64, its
// value. Resolve shortens the node's tag, then keeps the text as a string, decodes it, passes an
// unknown tag through, or asks ResolvePlain and compares the tag found with the one wanted.
// ResolvePlain tries fixed words first, then timestamps, integers and floats, and falls back to a
// string, so the order of its tests decides what text fitting two forms becomes. Failure travels
// in return values, and no state is kept between calls.
constexpr std::string_view kLongPrefix = "tag:yaml.org,2002:";

bool OneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The 99 for a character that is no digit exceeds every base in use, so the caller's one test d >=
// base rejects both strange characters and digits too large for the base.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// An integer after underscores are removed: an optional sign, then 0x / 0o /
// 0b with at least one digit of that base, 0 and octal digits, or decimal.
bool ParseInteger(std::string_view s, Scalar& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A sign with nothing after it is no integer; ParseFloat refuses it too, so "+" and "-" end up
  // as strings.
  if (s.empty()) return false;
  int base = 10;
  // The size test leaves a lone "0" to the decimal path; stripping it as an octal prefix would
  // leave no digits.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') base = 16;
    else if (p == 'o' || p == 'O') base = 8;
    else if (p == 'b' || p == 'B') base = 2;
    if (base != 10) {
      s.remove_prefix(2);
      if (s.empty()) return false;
    } else {
      // "017" becomes "17" in base 8, which is 15. "08" fails in the loop because 8 >= 8, and
      // ParseFloat then reads it as 8.0.
      base = 8;  // leading zero
      s.remove_prefix(1);
    }
  }
  uint64_t value = 0;
  bool overflow = false;
  for (const char c : s) {
    const int d = DigitValue(c);
    if (d >= base) return false;
    // Tests before multiplying whether value * base + d would pass 64 bits. For
    // 18446744073709551616 the last step has d = 6 and a limit of 1844674407370955160, which the
    // value 1844674407370955161 exceeds. The loop still runs on, so that a bad character later in
    // the text rejects it.
    if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) overflow = true;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // The output is written only once every character has passed, so a failed call leaves it
  // untouched for ParseFloat.
  out.kind = Kind::kInt;
  out.tag = "!!int";
  out.negative = negative;
  out.magnitude = overflow ? 0 : value;
  out.overflow = overflow;
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? within the double range.
bool ParseFloat(std::string_view s, Scalar& out) {
  size_t i = 0;
  // Advances the shared index i over a run of digits and returns its length, so callers can demand
  // at least one.
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The count is ignored because digits after the dot are optional here: "1." is a float.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // The form is checked by hand because from_chars would also take "inf" and "nan" and would stop
  // quietly before trailing text. At this point s holds at least one digit, so s[0] below exists.
  if (i != s.size()) return false;

  if (s[0] == '+') s.remove_prefix(1);  // from_chars takes no plus sign
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A value outside the double range, such as "1e999", gives an error code here and so becomes a
  // string.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out.kind = Kind::kFloat;
  out.tag = "!!float";
  out.number = value;
  return true;
}

// Reads 1 to `max` digits at s[i]; false when there are none.
bool Number(std::string_view s, size_t& i, size_t max, int& value) {
  // The index stays on the first character not taken, so the caller can check the field's length
  // or the separator. With max at 9 or less, the largest value, 999999999, fits an int.
  const size_t start = i;
  value = 0;
  while (i < s.size() && i - start < max && IsDigit(s[i])) value = value * 10 + (s[i++] - '0');
  return i > start;
}

bool ValidDate(int year, int month, int day) {
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes the table, which gives February 29 days; the leap year
  // test below then refuses the 29th in other years.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(month == 2 && day == 29 && !leap);
}

// 2001-12-14, 2001-12-14 21:59:43.10, 2001-12-14T21:59:43.10-05:00 (zone
// required after T), with one- or two-digit fields after the year.
bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  int year = 0, month = 0, day = 0;
  // The year needs exactly four digits, hence i != 4. Each s[i++] comes after a bounds test and
  // steps over the separator it compares.
  if (!Number(s, i, 4, year) || i != 4 || i >= s.size() || s[i++] != '-') return false;
  if (!Number(s, i, 2, month) || i >= s.size() || s[i++] != '-' || !Number(s, i, 2, day)) return false;
  if (!ValidDate(year, month, day)) return false;
  if (i == s.size()) return true;
  const char sep = s[i++];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  int hour = 0, minute = 0, second = 0;
  if (!Number(s, i, 2, hour) || i >= s.size() || s[i++] != ':') return false;
  if (!Number(s, i, 2, minute) || i >= s.size() || s[i++] != ':' || !Number(s, i, 2, second)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int ignored = 0;
    // The fraction is checked but not kept. A tenth digit stays unread and fails the tests for the
    // end or the zone below.
    if (!Number(s, i, 9, ignored)) return false;
  }
  if (sep == ' ') return i == s.size();
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  ++i;
  int zh = 0, zm = 0;
  const size_t zone_start = i;
  if (!Number(s, i, 2, zh) || i - zone_start != 2 || i >= s.size() || s[i++] != ':') return false;
  const size_t minute_start = i;
  return Number(s, i, 2, zm) && i - minute_start == 2 && i == s.size() && zh <= 23 && zm <= 59;
}

Scalar Make(Kind kind, std::string tag) {
  Scalar s;
  s.kind = kind;
  s.tag = std::move(tag);
  return s;
}

Scalar MakeFloat(double value) {
  Scalar s = Make(Kind::kFloat, "!!float");
  s.number = value;
  return s;
}

}  // namespace

Scalar ResolvePlain(std::string_view text) {
  if (OneOf(text, {"", "~", "null", "Null", "NULL"})) return Make(Kind::kNull, "!!null");
  if (OneOf(text, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON", "n", "N", "no",
                   "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    return Make(Kind::kBool, "!!bool");
  }
  if (OneOf(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return MakeFloat(HUGE_VAL);
  if (OneOf(text, {"-.inf", "-.Inf", "-.INF"})) return MakeFloat(-HUGE_VAL);
  if (OneOf(text, {".nan", ".NaN", ".NAN"})) return MakeFloat(std::nan(""));
  if (text == "<<") return Make(Kind::kMerge, "!!merge");

  // Numbers and dates start with a digit, a sign or a dot.
  const char first = text[0];
  // The text cannot be empty here, because "" has already resolved to null.
  if (IsDigit(first) || first == '+' || first == '-' || first == '.') {
    if (IsDigit(first) && IsTimestamp(text)) return Make(Kind::kTimestamp, "!!timestamp");
    std::string plain(text);
    // Underscores go only for the number parsers; the timestamp test above saw the text as
    // written. "1_000" is read as 1000, while "_1" never gets here because of its first character.
    std::erase(plain, '_');
    Scalar s;
    // Integers go first because ParseFloat would accept plain decimal digits as well and make "10"
    // a float.
    if (ParseInteger(plain, s) || ParseFloat(plain, s)) return s;
  }
  return Make(Kind::kStr, "!!str");
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  clean.reserve(text.size());
  for (const char c : text) {
    if (c != '\n' && c != '\r') clean += c;
  }
  // Missing padding shows up as a length that is no multiple of four. Empty text passes and
  // decodes to an empty string, not to nullopt.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const std::string_view quantum(clean.data() + i, 4);
    // "=" only at the end of the text, as "xx==" or "xxx=".
    size_t pad = 0;
    // Only the last two places count as padding. In "a===" the second character is also "=", which
    // has no value and fails in the loop below.
    if (quantum[3] == '=') pad = quantum[2] == '=' ? 2 : 1;
    if (pad != 0 && i + 4 != clean.size()) return std::nullopt;
    uint32_t bits = 0;
    for (size_t j = 0; j < 4 - pad; ++j) {
      const int v = value(quantum[j]);
      if (v < 0) return std::nullopt;
      // Each character adds six bits from the top of a 24-bit group. For "aGk=" the values 26, 6
      // and 36 give 0x686900, whose first two bytes are "hi"; the one pad character drops the
      // third.
      bits |= static_cast<uint32_t>(v) << (18 - 6 * j);
    }
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

tl::expected<Scalar, types::Error> Resolve(std::string_view tag, std::string_view text, bool plain) {
  const std::string short_tag = ShortTag(tag);
  if (short_tag == "!!str") {
    if (plain) return ResolvePlain(text);
    return Make(Kind::kStr, "!!str");
  }
  if (short_tag == "!!binary") {
    auto bytes = DecodeBase64(text);
    if (!bytes) return tl::make_unexpected(types::Error("!!binary value contains invalid base64 data"));
    Scalar s = Make(Kind::kBinary, "!!binary");
    s.bytes = std::move(*bytes);
    return s;
  }
  if (!OneOf(short_tag, {"!!null", "!!bool", "!!int", "!!float", "!!timestamp"})) {
    return Make(Kind::kOther, short_tag);
  }
  // The plain flag plays no part here: an explicit core tag applies to quoted text too, so a
  // quoted "8080" tagged !!int is an integer.
  Scalar s = ResolvePlain(text);
  if (s.tag == short_tag) return s;
  // An integer is accepted where a float is asked for, so "3" becomes 3.0. One marked as
  // overflowing has no usable magnitude and falls through to the error.
  if (short_tag == "!!float" && s.kind == Kind::kInt && !s.overflow) {
    const double magnitude = static_cast<double>(s.magnitude);
    return MakeFloat(s.negative ? -magnitude : magnitude);
  }
  return tl::make_unexpected(
      types::Error("cannot decode " + s.tag + " `" + std::string(text) + "` as a " + short_tag));
}

std::string ShortTag(std::string_view tag) {
  if (tag.starts_with(kLongPrefix)) return "!!" + std::string(tag.substr(kLongPrefix.size()));
  return std::string(tag);
}

}  // namespace tts::config::yaml
