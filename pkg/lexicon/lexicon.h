// SPDX-License-Identifier: MIT
// Package lexicon: pronunciation lexicons (W3C PLS 1.0 files) and the text
// the engine is given: the client's message with the lexicons' graphemes
// replaced, and SSML messages checked before anything is spoken.
//
// Matching: a grapheme matches a stretch of the message made of whole
// tokens, where a token is a run of word characters (Unicode letters and
// digits, combining marks, "_") or any other single non-blank character. So
// a grapheme is never found inside a longer word ("Bern" is not replaced in
// "Berne"), while punctuation around it does not stop it ("Bern," and
// "(Bern)" are replaced). A space in a grapheme matches any run of blanks.
// Case and every other byte must be equal: lexicons are for names, and names
// collide with everyday words when case is ignored ("Nice" and "nice",
// "Reading" and "reading", "US" and "us"); a lexeme takes several graphemes
// for the spellings that should match. At each place the longest grapheme
// that matches wins; what a replacement puts in is not searched again.
//
// libxml2 does the XML reading. Call Init once on the main thread before any
// other function of this package runs on another thread; afterwards
// everything here is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "pkg/types/types.h"

namespace tts::lexicon {

// Sets up libxml2. Idempotent; not thread-safe itself.
void Init();

// One way of saying a lexeme.
struct Pronunciation {
  enum class Kind { kAlias, kPhoneme };
  Kind kind = Kind::kAlias;
  std::string text;      // the alias (blank runs made one space), or the phonemes as written
  std::string alphabet;  // phonemes only: the phoneme's alphabet, or else the lexicon's

  bool operator==(const Pronunciation&) const = default;
};

// One <lexeme>.
struct Lexeme {
  std::vector<std::string> graphemes;         // trimmed, blank runs made one space; never empty
  std::vector<Pronunciation> pronunciations;  // prefer="true" first, then document order; never empty
  int line = 0;                               // of the <lexeme> start tag

  bool operator==(const Lexeme&) const = default;
};

// One PLS file.
struct Lexicon {
  std::string path;    // as given
  std::string digest;  // of the file's bytes (XXH3-128, hex): changes with any edit
  std::vector<Lexeme> lexemes;
};

// Reads PLS 1.0 text: a <lexicon> root (in the PLS namespace or none, version
// "1.0" when given) holding <lexeme> elements, each with one or more
// <grapheme> and one or more <alias> or <phoneme>. Other elements (<meta>,
// <metadata>, <example>) are skipped. Errors name the file and the line:
// "lexicon <path> line 7: <grapheme> is empty", and for XML that is not
// well-formed libxml2's description of the first fault.
tl::expected<Lexicon, types::Error> ParseLexicon(std::string_view text, const std::string& path);

// The largest lexicon file read: ten times one of 100,000 entries.
inline constexpr uint64_t kMaxLexiconBytes = uint64_t{32} << 20;

// ParseLexicon of the regular file at path, of at most kMaxLexiconBytes; a
// file that cannot be read is "lexicon <path>: open <path>: no such file or
// directory", one that is no regular file (a FIFO, a device) "lexicon
// <path>: read <path>: not a regular file".
tl::expected<Lexicon, types::Error> ReadLexicon(const std::string& path);

// What takes a grapheme's place.
struct Substitute {
  std::string text;      // the alias, or the phonemes
  std::string alphabet;  // empty for an alias

  bool phoneme() const { return !alphabet.empty(); }
};

// A grapheme found in a text: bytes [begin, end) are to be said as substitute.
struct Match {
  size_t begin = 0;
  size_t end = 0;
  const Substitute* substitute = nullptr;  // owned by the Replacer
};

// The graphemes of a voice's lexicons, ready for matching. Immutable once
// built; copies share the table. Thread-safe.
class Replacer {
 public:
  // No graphemes: Find finds nothing.
  Replacer() = default;

  // Compiles lexicons in order. When several lexemes name the same grapheme,
  // the first (in lexicon order, then document order) is used. A lexeme is
  // said with its first pronunciation that is an alias, or phonemes in one of
  // phoneme_alphabets (what the engine takes); a lexeme with none of those is
  // left out, and a line naming the file, the lexeme's line, its first
  // grapheme and why is added to left_out (when not null).
  static Replacer Build(const std::vector<Lexicon>& lexicons, const std::vector<std::string>& phoneme_alphabets,
                        std::vector<std::string>* left_out);

  bool empty() const { return table_ == nullptr; }
  size_t graphemes() const { return graphemes_; }  // the number in use

  // The graphemes found in text, in order, none overlapping (see the
  // matching rules above). Allocates only when something is found.
  std::vector<Match> Find(std::string_view text) const;

  struct Table;

 private:
  std::shared_ptr<const Table> table_;
  size_t graphemes_ = 0;
};

// Whether message is SSML: its first characters other than ASCII white
// space are "<speak" followed by white space, ">" or "/".
bool IsSsml(std::string_view message);

// The text to hand the engine for message. Plain text gets its aliases in
// place as they are; when a phoneme entry matched, the whole message becomes
// SSML (<speak>, the text escaped, the phonemes in <phoneme> elements). SSML
// must be well-formed XML with a <speak> root; replacement then works only on
// its text (never on tags or attributes, and not inside <sub>, <phoneme>,
// <say-as>, <mark>, <metadata>, <desc>), what it puts in is escaped, and
// the document is written anew. A message in which nothing is replaced
// comes back unchanged, byte for byte. The error, for SSML that is not
// well-formed, says where: "SSML is not well-formed: line 1: ...".
tl::expected<std::string, types::Error> SpeechText(std::string_view message, const Replacer& replacer);

// One stretch of what an engine that reads no SSML is given for an SSML
// message: text to speak, then silence.
struct PlainPiece {
  std::string text;  // blank runs made one space, trimmed; may be empty
  std::chrono::milliseconds pause{0};  // after the text

  bool operator==(const PlainPiece&) const = default;
};

// The longest silence one <break> gives, and all of a message's breaks
// together: longer ones are cut to these.
inline constexpr std::chrono::milliseconds kMaxBreak{10000};
inline constexpr std::chrono::milliseconds kMaxBreaks{60000};

// The text of an SSML message (as SpeechText returns it) for an engine that
// reads no SSML: what a reader hears, without tags, cut at each <break> into
// pieces. <sub> says its alias, <phoneme> and <say-as> their text; <mark>,
// <metadata>, <desc>, <lexicon>, <meta> and comments say nothing; every
// other element says its text, set apart from its neighbours by a blank.
// A <break> is silence: its time ("300ms", "1.5s") or else its strength
// (none 0, x-weak 100 ms, weak 250 ms, medium or none given 500 ms, strong
// 750 ms, x-strong 1000 ms), within kMaxBreak and kMaxBreaks. Breaks in a
// row add up into one pause; a piece is made only where there is text or a
// pause. The error is SpeechText's, for text that is not well-formed SSML.
tl::expected<std::vector<PlainPiece>, types::Error> PlainPieces(std::string_view ssml);

}  // namespace tts::lexicon
