// SPDX-License-Identifier: GPL-3.0-or-later
// SSML as the bundled engine gives it to espeak-ng: what espeak-ng does
// well passes, what it does badly or unsafely does not.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tts::engines {

// Whether text is SSML: its first non-blank characters are "<speak"
// followed by a blank, ">" or "/".
bool IsSsml(std::string_view text);

// The longest pause one <break> may ask for, and all of a message's breaks
// together: longer ones are cut to these.
// These count every pause a message asks for: <break> by time or by
// strength, and the ends of <p> and <s> (past the limit, a strength break
// is left out and a paragraph or sentence is spoken without its pause).
inline constexpr long kMaxBreakMs = 10000;
inline constexpr long kMaxBreaksMs = 60000;
// The slowest rate <prosody> may ask for, relative to the normal rate, also
// through nested elements: a slower one is raised to it.
inline constexpr double kMinRate = 0.2;

// Writes the SSML document text anew for espeak-ng's SSML and phoneme input
// (espeakSSML | espeakPHONEMES):
//   <speak>, <p>, <s>              kept, without attributes (no voice or
//                                  language change inside a message)
//   <break strength time>          kept; the time ("250ms", "1.5s") written
//                                  in whole milliseconds, cut to the limits
//   <say-as interpret-as>          "characters" (or "spell-out"),
//                                  "telephone" and espeak-ng's own "tts:..."
//                                  kept; others speak their text
//   <prosody rate pitch volume range>  kept with values espeak-ng reads
//                                  (keywords, numbers with %, Hz, st); a
//                                  rate below kMinRate written as the
//                                  percentage that reaches it
//   <emphasis level>               kept
//   <sub alias>                    the alias spoken in place of the text
//   <phoneme alphabet="x-espeak" ph>  espeak-ng's [[...]] phoneme input;
//                                  another alphabet speaks the text
//   <audio>, <voice>, <lang>, other elements: their text is spoken
//   <mark>, <metadata>, <desc>, comments: left out
// "[[" in the text is written "[ [", so only <phoneme> reaches the phoneme
// input. nullopt when text is not well-formed XML with a <speak> root.
// Needs xmlInitParser to have run; thread-safe after that.
std::optional<std::string> EspeakSsml(std::string_view text);

}  // namespace tts::engines
