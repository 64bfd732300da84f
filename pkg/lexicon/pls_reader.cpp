// SPDX-License-Identifier: MIT
// Reading PLS 1.0 files into lexicons, with libxml2's streaming reader: a
// lexicon of 10,000 entries is read without building its whole tree, which
// takes a third of the time at start-up.
#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <xxhash.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "pkg/config/config.h"
#include "pkg/lexicon/lexicon.h"
#include "pkg/lexicon/text_class.h"
#include "pkg/lexicon/xml_document.h"

namespace tts::lexicon {
namespace {

constexpr std::string_view kPlsNamespace = "http://www.w3.org/2005/01/pronunciation-lexicon";
constexpr std::string_view kXIncludeNamespaces[] = {"http://www.w3.org/2001/XInclude",
                                                    "http://www.w3.org/2003/XInclude"};

// The most tokens (words, and each other character apart) a grapheme may
// hold: names and phrases are far shorter, and matching costs grow with it.
constexpr size_t kMaxGraphemeTokens = 100;

// The tokens of a normalized grapheme, as matching counts them.
size_t Tokens(std::string_view text) {
  size_t tokens = 0;
  while (!text.empty()) {
    if (ClassAt(text).blank) {
      text.remove_prefix(ClassAt(text).width);
      continue;
    }
    text.remove_prefix(TokenLength(text));
    ++tokens;
  }
  return tokens;
}

struct ReaderFree {
  void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};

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
  // first is where the reader's error handler puts libxml2's first error.
  // kept_doc takes the reader's document once the document type is looked
  // at: from then on the reader no longer frees it.
  Reader(const std::string& path, xmlTextReader* reader, const FirstError& first, XmlDoc& kept_doc)
      : path_(path), reader_(reader), first_(first), kept_doc_(kept_doc) {}

  tl::expected<Lexicon, types::Error> Read(std::string_view text) {
    Lexicon lexicon;
    lexicon.path = path_;
    lexicon.digest = Digest(text);
    bool root_seen = false;
    std::optional<Lexeme> lexeme;
    std::vector<Pronunciation> preferred, others;
    int status;
    while ((status = xmlTextReaderRead(reader_)) == 1) {
      const int type = xmlTextReaderNodeType(reader_);
      const int depth = xmlTextReaderDepth(reader_);
      // What the file says must be all there is to it: text that entities
      // or XInclude would bring in (or silently drop) is refused.
      if (type == XML_READER_TYPE_DOCUMENT_TYPE) {
        if (auto bad = CheckDoctype(text)) return tl::unexpected(*bad);
        continue;
      }
      if (type == XML_READER_TYPE_ENTITY_REFERENCE) {
        return Fail(Line(), fmt::format("the entity reference &{}; (entities are not read)", Name()));
      }
      if (type == XML_READER_TYPE_ELEMENT && InXInclude()) {
        return Fail(Line(), fmt::format("<{}> of XInclude (other files are not read)", Name()));
      }
      if (type == XML_READER_TYPE_ELEMENT && depth == 0) {
        root_seen = true;
        if (auto bad = CheckRoot()) return tl::unexpected(*bad);
      } else if (type == XML_READER_TYPE_ELEMENT && depth == 1 && Name() == "lexeme") {
        lexeme.emplace();
        lexeme->line = Line();
        preferred.clear();
        others.clear();
        if (xmlTextReaderIsEmptyElement(reader_) == 1) {
          auto done = Finish(*lexeme, preferred, others);
          if (!done) return tl::unexpected(done.error());
          lexicon.lexemes.push_back(std::move(*lexeme));
          lexeme.reset();
        }
      } else if (type == XML_READER_TYPE_ELEMENT && depth == 2 && lexeme) {
        const std::string_view name = Name();
        // Read whole below: what is inside is looked at first.
        if (auto bad = XIncludeInside()) return tl::unexpected(*bad);
        if (name == "grapheme") {
          std::string grapheme = Normalized(Owned(xmlTextReaderReadString(reader_)));
          if (grapheme.empty()) return Fail(Line(), "<grapheme> is empty");
          if (Tokens(grapheme) > kMaxGraphemeTokens) {
            return Fail(Line(), fmt::format("<grapheme> is longer than {} words", kMaxGraphemeTokens));
          }
          lexeme->graphemes.push_back(std::move(grapheme));
        } else if (name == "alias" || name == "phoneme") {
          Pronunciation p;
          const bool prefer = Attribute("prefer").value_or("false") == "true";
          const int line = Line();
          if (name == "phoneme") {
            p.kind = Pronunciation::Kind::kPhoneme;
            p.alphabet = Attribute("alphabet").value_or(alphabet_);
          }
          p.text = Normalized(Owned(xmlTextReaderReadString(reader_)));
          // An empty alias would delete the word from every message.
          if (p.kind == Pronunciation::Kind::kAlias && p.text.empty()) return Fail(line, "<alias> is empty");
          if (p.kind == Pronunciation::Kind::kPhoneme) {
            if (p.text.empty()) return Fail(line, "<phoneme> is empty");
            if (p.alphabet.empty()) return Fail(line, "<phoneme> has no alphabet, neither its own nor the <lexicon>'s");
          }
          (prefer ? preferred : others).push_back(std::move(p));
        }
      } else if (type == XML_READER_TYPE_END_ELEMENT && depth == 1 && lexeme) {
        auto done = Finish(*lexeme, preferred, others);
        if (!done) return tl::unexpected(done.error());
        lexicon.lexemes.push_back(std::move(*lexeme));
        lexeme.reset();
      }
    }
    if (status != 0 || first_.seen || !root_seen) {
      // libxml2's error starts with the line.
      const std::string what = first_.seen ? fmt::format("line {}: {}", first_.line, first_.message)
                                           : std::string("line 1: not well-formed XML");
      return tl::unexpected(types::Error(fmt::format("lexicon {} {}", path_, what)));
    }
    return lexicon;
  }

 private:
  std::optional<types::Error> CheckRoot() {
    const std::string_view name = Name();
    if (name != "lexicon") return Error(Line(), fmt::format("the root element is <{}>, not <lexicon>", name));
    const auto* ns = reinterpret_cast<const char*>(xmlTextReaderConstNamespaceUri(reader_));
    if (ns != nullptr && ns != kPlsNamespace) {
      return Error(Line(), fmt::format("<lexicon> is in the namespace \"{}\", not in PLS's \"{}\"", ns, kPlsNamespace));
    }
    if (auto version = Attribute("version"); version && *version != "1.0") {
      return Error(Line(), fmt::format("PLS version \"{}\" (only 1.0 is read)", *version));
    }
    alphabet_ = Attribute("alphabet").value_or("");
    return std::nullopt;
  }

  // A document type that declares entities or names an outside DTD (which
  // could declare them) is refused; a bare <!DOCTYPE lexicon> is harmless.
  // libxml2 keeps no lines for declarations: the line of the first
  // occurrence of what in text stands in.
  static int LineIn(std::string_view text, std::string_view what) {
    const size_t at = std::min(text.find(what), text.size());
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  }

  std::optional<types::Error> CheckDoctype(std::string_view text) const {
    xmlDoc* doc = xmlTextReaderCurrentDoc(reader_);
    if (doc != nullptr && kept_doc_.get() != doc) kept_doc_.reset(doc);
    const xmlDtd* dtd = doc != nullptr ? doc->intSubset : nullptr;
    if (dtd == nullptr) return std::nullopt;
    if (dtd->ExternalID != nullptr || dtd->SystemID != nullptr) {
      return Error(LineIn(text, "<!DOCTYPE"), "<!DOCTYPE> names an external DTD (other files are not read)");
    }
    for (const xmlNode* n = dtd->children; n != nullptr; n = n->next) {
      if (n->type == XML_ENTITY_DECL) {
        return Error(LineIn(text, "<!ENTITY"),
                     fmt::format("<!ENTITY {}> (entities are not read)", reinterpret_cast<const char*>(n->name)));
      }
    }
    return std::nullopt;
  }

  static bool InXInclude(const xmlNode* node) {
    if (node->ns == nullptr || node->ns->href == nullptr) return false;
    const std::string_view ns = reinterpret_cast<const char*>(node->ns->href);
    return std::find(std::begin(kXIncludeNamespaces), std::end(kXIncludeNamespaces), ns) !=
           std::end(kXIncludeNamespaces);
  }
  bool InXInclude() const {
    const xmlNode* node = xmlTextReaderCurrentNode(reader_);
    return node != nullptr && InXInclude(node);
  }
  // An XInclude element inside the current element.
  std::optional<types::Error> XIncludeInside() const {
    const xmlNode* node = xmlTextReaderExpand(reader_);
    if (node == nullptr) return std::nullopt;
    for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      if (InXInclude(c)) {
        return Error(LineOf(c), fmt::format("<{}> of XInclude (other files are not read)",
                                            reinterpret_cast<const char*>(c->name)));
      }
    }
    return std::nullopt;
  }

  tl::expected<void, types::Error> Finish(Lexeme& lexeme, std::vector<Pronunciation>& preferred,
                                          std::vector<Pronunciation>& others) const {
    if (lexeme.graphemes.empty()) return Fail(lexeme.line, "<lexeme> has no <grapheme>");
    if (preferred.empty() && others.empty()) return Fail(lexeme.line, "<lexeme> has neither <alias> nor <phoneme>");
    lexeme.pronunciations = std::move(preferred);
    std::move(others.begin(), others.end(), std::back_inserter(lexeme.pronunciations));
    return {};
  }

  std::string_view Name() const {
    const xmlChar* name = xmlTextReaderConstLocalName(reader_);
    return name != nullptr ? reinterpret_cast<const char*>(name) : "";
  }
  std::optional<std::string> Attribute(const char* name) const {
    xmlChar* value = xmlTextReaderGetAttribute(reader_, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr) return std::nullopt;
    return Owned(value);
  }
  int Line() const {
    const xmlNode* node = xmlTextReaderCurrentNode(reader_);
    return node != nullptr ? LineOf(node) : xmlTextReaderGetParserLineNumber(reader_);
  }

  types::Error Error(int line, std::string_view what) const {
    return types::Error(fmt::format("lexicon {} line {}: {}", path_, line, what));
  }
  tl::unexpected<types::Error> Fail(int line, std::string_view what) const { return tl::unexpected(Error(line, what)); }

  const std::string& path_;
  xmlTextReader* reader_;
  std::string alphabet_;  // the lexicon's: the default of its phonemes
  const FirstError& first_;
  XmlDoc& kept_doc_;
};

}  // namespace

void Init() { xmlInitParser(); }

tl::expected<Lexicon, types::Error> ParseLexicon(std::string_view text, const std::string& path) {
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    return tl::make_unexpected(types::Error(fmt::format("lexicon {}: too large", path)));
  }
  constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_BIG_LINES;
  XmlDoc kept_doc;  // freed after the reader that built it
  std::unique_ptr<xmlTextReader, ReaderFree> xml(
      xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, kOptions));
  if (!xml) return tl::make_unexpected(types::Error(fmt::format("lexicon {}: out of memory", path)));
  FirstError first;
  xmlTextReaderSetStructuredErrorHandler(xml.get(), FirstError::Take, &first);
  Reader reader(path, xml.get(), first, kept_doc);
  return reader.Read(text);
}

tl::expected<Lexicon, types::Error> ReadLexicon(const std::string& path) {
  auto text = config::readFile(path, kMaxLexiconBytes);
  if (!text) return tl::make_unexpected(types::Error(fmt::format("lexicon {}: {}", path, text.error().text)));
  return ParseLexicon(*text, path);
}

}  // namespace tts::lexicon
