// SPDX-License-Identifier: MIT
// YAML 1.1 scalar resolution: which tag a scalar carries and, for numbers,
// its value. Used by the configuration decoder.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "pkg/types/types.h"

namespace tts::config::yaml {

enum class Kind { kNull, kBool, kInt, kFloat, kStr, kTimestamp, kMerge, kBinary, kOther };

// A resolved scalar. For kInt the value is kept as sign and magnitude so
// that every 64-bit value, signed or unsigned, is exact; `overflow` marks an
// integer written with more than 64 bits.
struct Scalar {
  Kind kind = Kind::kStr;
  std::string tag;  // short form: "!!int", "!!str", or a custom tag as written
  bool negative = false;
  uint64_t magnitude = 0;
  bool overflow = false;
  double number = 0;  // kFloat
  std::string bytes;  // kBinary: the decoded value
};

// Resolves an untagged plain (unquoted) scalar by the YAML 1.1 rules: nulls
// ("", ~, null, Null, NULL), booleans (y, yes, true, on, n, no, false, off in
// their usual casings), integers (decimal, 0x, 0o, leading-0 octal, 0b, with
// underscores ignored), floats, timestamps, the merge key <<, else a string.
Scalar ResolvePlain(std::string_view text);

// Resolves a scalar node: `tag` is the node's tag in long form as the loader
// delivers it ("tag:yaml.org,2002:str" for an untagged scalar) and `plain`
// tells an unquoted scalar without an explicit tag. An explicit core tag whose value does not read as
// that tag is an error ("cannot decode !!str `abc` as a !!int"). A "!!binary"
// scalar is base64 (line breaks ignored, padding required); its decoded
// bytes are in `bytes`, and text that is no base64 is the error
// "!!binary value contains invalid base64 data".
tl::expected<Scalar, types::Error> Resolve(std::string_view tag, std::string_view text, bool plain);

// Standard base64 with "=" padding; line feeds and carriage returns are
// skipped. nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view text);

// "tag:yaml.org,2002:int" -> "!!int"; other tags unchanged.
std::string ShortTag(std::string_view tag);

// The value of an integer or floating-point scalar as T, a float truncated
// toward zero; nullopt when the scalar is no number or its value does not
// fit T.
template <typename T>
std::optional<T> ToInteger(const Scalar& s) {
  using Limits = std::numeric_limits<T>;
  if (s.kind == Kind::kInt) {
    if (s.overflow) return std::nullopt;
    if (!s.negative) {
      if (s.magnitude > static_cast<uint64_t>(Limits::max())) return std::nullopt;
      return static_cast<T>(s.magnitude);
    }
    // -(min) as unsigned, computed without overflowing T.
    const uint64_t limit = static_cast<uint64_t>(-(static_cast<int64_t>(Limits::min()) + 1)) + 1;
    if (s.magnitude > limit) return std::nullopt;
    if (s.magnitude == 0) return T{0};
    return static_cast<T>(-static_cast<int64_t>(s.magnitude - 1) - 1);
  }
  if (s.kind == Kind::kFloat) {
    // min is a power of two and max + 1 too, so both bounds are exact doubles.
    const double low = static_cast<double>(Limits::min());
    const double high = -low;
    const double whole = std::trunc(s.number);
    if (!(whole >= low && whole < high)) return std::nullopt;  // NaN fails too
    return static_cast<T>(whole);
  }
  return std::nullopt;
}

}  // namespace tts::config::yaml
