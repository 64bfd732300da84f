// Decoding the JSON body of an audio request.
#pragma once

#include <string_view>

#include <tl/expected.hpp>

#include "pkg/types/types.h"

namespace tts::types {

// The deepest nesting of arrays and objects that a body may have; deeper
// bodies are syntax errors (the scanner keeps no stack of its own).
inline constexpr int kMaxJsonDepth = 10000;

// Decodes the first JSON value of body (RFC 8259) into a new AudioPayload
// whose members all start at zero; whatever follows that value is ignored.
//
// Keys match members by their JSON key, exactly or else without regard to
// case ("createaudio", "TYPE"); unknown keys are skipped at both levels and
// the later of two equal keys wins. A member given a value of the wrong JSON
// type, a number that does not fit it ("rate" and "depth" take integers
// written without fraction or exponent), or null keeps its value while the
// other members decode. Strings have their escapes decoded; every byte that
// is not part of valid UTF-8, and every unpaired surrogate escape, becomes
// U+FFFD.
//
// Returns the error of a syntax error anywhere in the first value, of a
// truncated value, of an empty body or of nesting deeper than kMaxJsonDepth
// (a byte-order mark is a syntax error too); the caller then has nothing
// decoded. Thread-safe; uses no recursion deeper than two levels.
tl::expected<AudioPayload, Error> DecodeAudioPayload(std::string_view body);

}  // namespace tts::types
