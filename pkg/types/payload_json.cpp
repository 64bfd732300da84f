// SPDX-License-Identifier: MIT
#include "pkg/types/types.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "pkg/logging/utf8.h"

namespace tts::types {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether key names the member called name (ASCII), exactly or under simple
// case folding. Besides ASCII letters only two characters fold onto ASCII:
// U+017F (long s) onto "s" and U+212A (Kelvin sign) onto "k".
bool KeyMatches(std::string_view key, std::string_view name) {
  if (key == name) return true;
  size_t i = 0;
  for (char n : name) {
    const char lower = (n >= 'A' && n <= 'Z') ? static_cast<char>(n - 'A' + 'a') : n;
    if (i >= key.size()) return false;
    char k = key[i];
    if (k >= 'A' && k <= 'Z') k = static_cast<char>(k - 'A' + 'a');
    if (k == lower) {
      i += 1;
    } else if (lower == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (lower == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// The power of ten of the first significant digit of a JSON number's text
// (not zero). Only its sign is used (did a double overflow or underflow?), so
// the exponent saturates.
int64_t DecimalMagnitude(std::string_view text) {
  size_t i = text[0] == '-' ? 1 : 0;
  int64_t int_digits = 0, digits = 0, first_significant = -1;
  bool after_point = false;
  for (; i < text.size() && (IsDigit(text[i]) || text[i] == '.'); ++i) {
    if (text[i] == '.') {
      after_point = true;
      continue;
    }
    if (!after_point) ++int_digits;
    if (first_significant < 0 && text[i] != '0') first_significant = digits;
    ++digits;
  }
  int64_t exponent = 0;
  if (i < text.size()) {  // 'e' or 'E', then an optional sign and digits
    ++i;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return int_digits - 1 - first_significant + exponent;
}

// A single-pass scanner over one body. Syntax is checked everywhere, also in
// values that are skipped; skipping nested values is iterative.
class Decoder {
 public:
  explicit Decoder(std::string_view in) : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()) {}

  tl::expected<AudioPayload, Error> Decode() {
    AudioPayload payload;
    SkipSpace();
    bool ok;
    if (!AtEnd() && *p_ == '{') {
      ok = Object(1, [&](std::string_view key) {
        if (KeyMatches(key, "CreateAudio")) return Record(2, payload.CreateAudio);
        return SkipValue(1);
      });
    } else {
      ok = SkipValue(0);
    }
    if (!ok) return tl::make_unexpected(Error(error_));
    return payload;
  }

 private:
  bool AtEnd() const { return p_ == end_; }

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Records the first error; returns false so that callers can return it.
  bool Fail(std::string_view what = "") {
    if (!error_.empty()) return false;
    if (AtEnd()) {
      error_ = "unexpected end of JSON input";
    } else {
      error_ = "invalid character at offset " + std::to_string(p_ - begin_);
      if (!what.empty()) error_ += std::string(" ") + std::string(what);
    }
    return false;
  }

  bool Expect(char c) {
    SkipSpace();
    if (AtEnd() || *p_ != c) return Fail();
    ++p_;
    return true;
  }

  // An object at p_, nested depth deep; member(key) decodes or skips the
  // value that follows the key's colon.
  template <typename Member>
  bool Object(int depth, Member&& member) {
    if (depth > kMaxJsonDepth) return Fail("exceeding the maximum depth");
    ++p_;  // '{'
    SkipSpace();
    if (!AtEnd() && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string key;
    while (true) {
      SkipSpace();
      if (AtEnd() || *p_ != '"') return Fail("looking for a key");
      if (!String(&key) || !Expect(':')) return false;
      SkipSpace();
      if (!member(std::string_view(key))) return false;
      SkipSpace();
      if (AtEnd()) return Fail();
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return Fail("after an object member");
      ++p_;
    }
  }

  // The CreateAudio record: an object, or anything else left alone.
  bool Record(int depth, CreateAudio& c) {
    if (AtEnd() || *p_ != '{') return SkipValue(depth - 1);
    return Object(depth, [&](std::string_view key) {
      if (KeyMatches(key, "type")) return StringMember(depth, c.Type);
      if (KeyMatches(key, "message")) return StringMember(depth, c.Message);
      if (KeyMatches(key, "path")) return StringMember(depth, c.Path);
      if (KeyMatches(key, "jingle")) return BoolMember(depth, c.Jingle);
      if (KeyMatches(key, "rate")) return NumberMember(depth, c.Rate);
      if (KeyMatches(key, "depth")) return NumberMember(depth, c.Depth);
      if (KeyMatches(key, "gain")) return NumberMember(depth, c.Gain);
      if (KeyMatches(key, "format")) return StringMember(depth, c.Format);
      if (KeyMatches(key, "voice")) return StringMember(depth, c.Voice);
      return SkipValue(depth);
    });
  }

  bool StringMember(int depth, std::string& out) {
    if (AtEnd() || *p_ != '"') return SkipValue(depth);
    std::string value;
    if (!String(&value)) return false;
    out = std::move(value);
    return true;
  }

  bool BoolMember(int depth, bool& out) {
    if (AtEnd() || (*p_ != 't' && *p_ != 'f')) return SkipValue(depth);
    const bool value = *p_ == 't';
    if (!Literal(value ? "true" : "false")) return false;
    out = value;
    return true;
  }

  template <typename T>
  bool NumberMember(int depth, T& out) {
    if (AtEnd() || !(*p_ == '-' || IsDigit(*p_))) return SkipValue(depth);
    std::string_view text;
    if (!Number(&text)) return false;
    if constexpr (std::is_floating_point_v<T>) {
      T value{};
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec == std::errc() && end == text.data() + text.size()) {
        out = value;
      } else if (ec == std::errc::result_out_of_range && DecimalMagnitude(text) < 0) {
        out = text[0] == '-' ? -0.0 : 0.0;  // underflow rounds to zero
      }
    } else {
      if (text.find_first_of(".eE") != std::string_view::npos) return true;
      if (std::is_unsigned_v<T> && text[0] == '-') return true;
      T value{};
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec == std::errc() && end == text.data() + text.size()) out = value;
    }
    return true;
  }

  bool Literal(std::string_view word) {
    for (char c : word) {
      if (AtEnd()) return Fail();
      if (*p_ != c) return Fail("in literal");
      ++p_;
    }
    return true;
  }

  // A number at p_ (RFC 8259 grammar); text receives its characters.
  bool Number(std::string_view* text) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (AtEnd()) return Fail();
    if (*p_ == '0') {
      ++p_;
    } else if (IsDigit(*p_)) {
      while (!AtEnd() && IsDigit(*p_)) ++p_;
    } else {
      return Fail("in numeric literal");
    }
    if (!AtEnd() && *p_ == '.') {
      ++p_;
      if (AtEnd()) return Fail();
      if (!IsDigit(*p_)) return Fail("after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(*p_)) ++p_;
    }
    if (!AtEnd() && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!AtEnd() && (*p_ == '+' || *p_ == '-')) ++p_;
      if (AtEnd()) return Fail();
      if (!IsDigit(*p_)) return Fail("in exponent of numeric literal");
      while (!AtEnd() && IsDigit(*p_)) ++p_;
    }
    *text = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }

  // Four hex digits at p, or -1.
  static int32_t Hex4(const char* p, const char* end) {
    if (end - p < 4) return -1;
    int32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = p[i];
      int v;
      if (c >= '0' && c <= '9') {
        v = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
      } else {
        return -1;
      }
      r = r * 16 + v;
    }
    return r;
  }

  // A string at p_; out (when not null) receives its decoded value.
  bool String(std::string* out) {
    if (out) out->clear();
    ++p_;  // '"'
    while (true) {
      if (AtEnd()) return Fail();
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return Fail("in string literal");
      if (c == '\\') {
        if (!Escape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        if (out) *out += static_cast<char>(c);
        ++p_;
        continue;
      }
      const logging::DecodedRune r = logging::DecodeRune({p_, static_cast<size_t>(end_ - p_)});
      if (!r.valid) {
        if (out) *out += kReplacement;
      } else if (out) {
        out->append(p_, r.width);
      }
      p_ += r.width;
    }
  }

  // An escape sequence at p_ ('\\').
  bool Escape(std::string* out) {
    ++p_;
    if (AtEnd()) return Fail();
    char simple = 0;
    switch (*p_) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return Fail("in string escape code");
    }
    if (simple) {
      if (out) *out += simple;
      ++p_;
      return true;
    }
    ++p_;  // 'u'
    int32_t r = Hex4(p_, end_);
    if (r < 0) {
      if (end_ - p_ < 4) p_ = end_;  // truncated
      return Fail("in \\u hexadecimal character escape");
    }
    p_ += 4;
    if (r >= 0xD800 && r < 0xE000) {
      // A high surrogate pairs with a directly following low one; anything
      // else leaves it unpaired, and an unpaired surrogate is replaced.
      const int32_t low = (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') ? Hex4(p_ + 2, end_) : -1;
      if (r < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
        r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
        p_ += 6;
      } else {
        r = 0xFFFD;
      }
    }
    if (out) logging::AppendRune(*out, static_cast<char32_t>(r));
    return true;
  }

  // Checks and skips the value at p_, which sits depth containers deep.
  bool SkipValue(int depth) {
    std::string open;  // the containers entered so far: '{' or '['
    while (true) {
      // A value is expected here.
      SkipSpace();
      if (AtEnd()) return Fail();
      const char c = *p_;
      if (c == '{' || c == '[') {
        if (depth + static_cast<int>(open.size()) + 1 > kMaxJsonDepth) {
          return Fail("exceeding the maximum depth");
        }
        open += c;
        ++p_;
        SkipSpace();
        if (AtEnd()) return Fail();
        if (*p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          open.pop_back();
        } else if (c == '{') {
          if (*p_ != '"') return Fail("looking for a key");
          if (!String(nullptr) || !Expect(':')) return false;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        if (!String(nullptr)) return false;
      } else if (c == 't') {
        if (!Literal("true")) return false;
      } else if (c == 'f') {
        if (!Literal("false")) return false;
      } else if (c == 'n') {
        if (!Literal("null")) return false;
      } else if (c == '-' || IsDigit(c)) {
        std::string_view text;
        if (!Number(&text)) return false;
      } else {
        return Fail("looking for the beginning of a value");
      }
      // After a value: close containers or move to the next element.
      while (true) {
        if (open.empty()) return true;
        SkipSpace();
        if (AtEnd()) return Fail();
        const char top = open.back();
        if (*p_ == (top == '{' ? '}' : ']')) {
          ++p_;
          open.pop_back();
          continue;
        }
        if (*p_ != ',') return Fail("after a member");
        ++p_;
        if (top == '{') {
          SkipSpace();
          if (AtEnd() || *p_ != '"') return Fail("looking for a key");
          if (!String(nullptr) || !Expect(':')) return false;
        }
        break;
      }
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string error_;
};

}  // namespace

tl::expected<AudioPayload, Error> DecodeAudioPayload(std::string_view body) { return Decoder(body).Decode(); }

}  // namespace tts::types
