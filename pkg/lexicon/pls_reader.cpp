// Reading PLS 1.0 files into lexicons.
#include <libxml/parser.h>
#include <xxhash.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "pkg/config/config.h"
#include "pkg/lexicon/lexicon.h"
#include "pkg/lexicon/text_class.h"
#include "pkg/lexicon/xml_document.h"

namespace tts::lexicon {
namespace {

constexpr std::string_view kPlsNamespace = "http://www.w3.org/2005/01/pronunciation-lexicon";

// text without blanks at either end and with each inner run of blanks made
// one space.
std::string Normalized(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  while (!text.empty()) {
    const CharClass c = ClassAt(text);
    if (c.blank) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(0, c.width));
    }
    text.remove_prefix(c.width);
  }
  return out;
}

std::string Digest(std::string_view text) {
  const XXH128_hash_t h = XXH3_128bits(text.data(), text.size());
  return fmt::format("{:016x}{:016x}", h.high64, h.low64);
}

class Reader {
 public:
  explicit Reader(const std::string& path) : path_(path) {}

  tl::expected<Lexicon, types::Error> Read(std::string_view text) {
    auto doc = ParseXml(text);
    // libxml2's error starts with the line.
    if (!doc) return tl::unexpected(types::Error(fmt::format("lexicon {} {}", path_, doc.error())));
    const xmlNode* root = xmlDocGetRootElement(doc->get());
    if (root == nullptr) return tl::unexpected(types::Error(fmt::format("lexicon {}: no root element", path_)));
    if (!IsElement(root, "lexicon")) return Fail(root, fmt::format("the root element is <{}>, not <lexicon>", LocalName(root)));
    if (root->ns != nullptr && reinterpret_cast<const char*>(root->ns->href) != kPlsNamespace) {
      return Fail(root, fmt::format("<lexicon> is in the namespace \"{}\", not in PLS's \"{}\"",
                                    reinterpret_cast<const char*>(root->ns->href), kPlsNamespace));
    }
    if (auto version = Attribute(root, "version"); version && *version != "1.0") {
      return Fail(root, fmt::format("PLS version \"{}\" (only 1.0 is read)", *version));
    }
    alphabet_ = Attribute(root, "alphabet").value_or("");

    Lexicon lexicon;
    lexicon.path = path_;
    lexicon.digest = Digest(text);
    for (const xmlNode* n = root->children; n != nullptr; n = n->next) {
      if (!IsElement(n, "lexeme")) continue;
      auto lexeme = ReadLexeme(n);
      if (!lexeme) return tl::make_unexpected(lexeme.error());
      lexicon.lexemes.push_back(std::move(*lexeme));
    }
    return lexicon;
  }

 private:
  tl::expected<Lexeme, types::Error> ReadLexeme(const xmlNode* node) {
    Lexeme lexeme;
    lexeme.line = LineOf(node);
    std::vector<Pronunciation> preferred, others;
    for (const xmlNode* n = node->children; n != nullptr; n = n->next) {
      if (IsElement(n, "grapheme")) {
        std::string grapheme = Normalized(Content(n));
        if (grapheme.empty()) return Fail(n, "<grapheme> is empty");
        lexeme.graphemes.push_back(std::move(grapheme));
      } else if (IsElement(n, "alias") || IsElement(n, "phoneme")) {
        Pronunciation p;
        p.text = Normalized(Content(n));
        if (IsElement(n, "phoneme")) {
          p.kind = Pronunciation::Kind::kPhoneme;
          p.alphabet = Attribute(n, "alphabet").value_or(alphabet_);
          if (p.text.empty()) return Fail(n, "<phoneme> is empty");
          if (p.alphabet.empty()) return Fail(n, "<phoneme> has no alphabet, neither its own nor the <lexicon>'s");
        }
        (Attribute(n, "prefer").value_or("false") == "true" ? preferred : others).push_back(std::move(p));
      }
    }
    if (lexeme.graphemes.empty()) return Fail(node, "<lexeme> has no <grapheme>");
    if (preferred.empty() && others.empty()) return Fail(node, "<lexeme> has neither <alias> nor <phoneme>");
    lexeme.pronunciations = std::move(preferred);
    std::move(others.begin(), others.end(), std::back_inserter(lexeme.pronunciations));
    return lexeme;
  }

  tl::unexpected<types::Error> Fail(const xmlNode* node, std::string_view what) const {
    return tl::unexpected(types::Error(fmt::format("lexicon {} line {}: {}", path_, LineOf(node), what)));
  }

  const std::string& path_;
  std::string alphabet_;  // the lexicon's: the default of its phonemes
};

}  // namespace

void Init() { xmlInitParser(); }

tl::expected<Lexicon, types::Error> ParseLexicon(std::string_view text, const std::string& path) {
  return Reader(path).Read(text);
}

tl::expected<Lexicon, types::Error> ReadLexicon(const std::string& path) {
  auto text = config::readFile(path);
  if (!text) return tl::make_unexpected(types::Error(fmt::format("lexicon {}: {}", path, text.error().text)));
  return ParseLexicon(*text, path);
}

}  // namespace tts::lexicon
