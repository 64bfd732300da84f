// SPDX-License-Identifier: MIT
// libFuzzer target for messages on their way to the engine: the text with a
// small lexicon applied (plain or SSML), then the bundled engine's rewriting
// of SSML for espeak-ng. Besides crashes and sanitizer reports it checks that
// - whatever SpeechText hands on as SSML parses in the engine too (a
//   phoneme entry turns plain text into SSML, escaped), and
// - a message in which nothing matched is handed on unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engines/speech/espeak_ssml.h"
#include "pkg/lexicon/lexicon.h"

namespace {

using namespace tts::lexicon;

const Replacer& FuzzLexicon() {
  static const Replacer replacer = [] {
    Init();
    auto lexicon = ParseLexicon(
        "<lexicon version=\"1.0\" alphabet=\"x-espeak\">"
        "<lexeme><grapheme>Bern</grapheme><alias>B&lt;&amp;&gt;rn</alias></lexeme>"
        "<lexeme><grapheme>New York</grapheme><grapheme>NY</grapheme><alias>new york</alias></lexeme>"
        "<lexeme><grapheme>a</grapheme><phoneme>'eI</phoneme></lexeme>"
        "<lexeme><grapheme>&amp;</grapheme><alias>and</alias></lexeme>"
        "</lexicon>",
        "fuzz.pls");
    if (!lexicon) std::abort();
    return Replacer::Build({*lexicon}, {"x-espeak"}, nullptr);
  }();
  return replacer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const Replacer& replacer = FuzzLexicon();
  auto text = SpeechText(message, replacer);
  if (!text) return 0;
  if (tts::engines::IsSsml(*text) && !tts::engines::EspeakSsml(*text)) {
    std::fprintf(stderr, "the engine cannot read the SSML it is given: %s\n", text->c_str());
    std::abort();
  }
  if (!IsSsml(message) && replacer.Find(message).empty() && *text != message) {
    std::fprintf(stderr, "plain text changed without a match\n");
    std::abort();
  }
  return 0;
}
