// SPDX-License-Identifier: MIT
// The text the engine is given: replacement in plain text and in the text of
// SSML documents.
#include <libxml/tree.h>

#include <algorithm>
#include <array>

#include "pkg/lexicon/lexicon.h"
#include "pkg/lexicon/text_class.h"
#include "pkg/lexicon/xml_document.h"
#include "pkg/logging/utf8.h"

namespace tts::lexicon {
namespace {

// Elements whose text the lexicons leave alone: what the client marked up
// there says how it is to be spoken, or is not spoken at all.
constexpr std::array<std::string_view, 6> kKeptAsWritten = {"sub", "phoneme", "say-as", "mark", "metadata", "desc"};

// Appends text as XML character data (or, with quote, an attribute value).
// Characters that XML cannot carry (C0 controls other than tab, line feed
// and carriage return) become spaces, bytes that are not UTF-8 U+FFFD.
void AppendEscaped(std::string& out, std::string_view text, bool quote = false) {
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (c >= 0x80) {
      const logging::DecodedRune d = logging::DecodeRune(text);
      if (d.valid && d.rune != 0xFFFE && d.rune != 0xFFFF) {
        out.append(text.substr(0, d.width));
      } else {
        out.append("\xEF\xBF\xBD");
      }
      text.remove_prefix(d.width);
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += quote ? "&quot;" : "\""; break;
      case '\n': out += quote ? "&#10;" : "\n"; break;
      case '\r': out += "&#13;"; break;
      case '\t': out += quote ? "&#9;" : "\t"; break;
      default: out.push_back(c < 0x20 ? ' ' : static_cast<char>(c));
    }
    text.remove_prefix(1);
  }
}

// Appends text as XML with the matches in it replaced: aliases as text,
// phonemes as <phoneme> elements around what they replace.
void AppendReplaced(std::string& out, std::string_view text, const std::vector<Match>& matches) {
  size_t done = 0;
  for (const Match& m : matches) {
    AppendEscaped(out, text.substr(done, m.begin - done));
    const Substitute& s = *m.substitute;
    if (s.phoneme()) {
      out += "<phoneme alphabet=\"";
      AppendEscaped(out, s.alphabet, true);
      out += "\" ph=\"";
      AppendEscaped(out, s.text, true);
      out += "\">";
      AppendEscaped(out, text.substr(m.begin, m.end - m.begin));
      out += "</phoneme>";
    } else {
      AppendEscaped(out, s.text);
    }
    done = m.end;
  }
  AppendEscaped(out, text.substr(done));
}

std::string PlainText(std::string_view message, const Replacer& replacer) {
  const std::vector<Match> matches = replacer.Find(message);
  if (matches.empty()) return std::string(message);
  const bool phonemes = std::any_of(matches.begin(), matches.end(), [](const Match& m) { return m.substitute->phoneme(); });
  std::string out;
  out.reserve(message.size() + 64);
  if (phonemes) {
    out += "<speak>";
    AppendReplaced(out, message, matches);
    out += "</speak>";
    return out;
  }
  size_t done = 0;
  for (const Match& m : matches) {
    out.append(message.substr(done, m.begin - done));
    out.append(m.substitute->text);
    done = m.end;
  }
  out.append(message.substr(done));
  return out;
}

std::string QualifiedName(const xmlNode* node) {
  std::string name;
  if (node->ns != nullptr && node->ns->prefix != nullptr) {
    name = reinterpret_cast<const char*>(node->ns->prefix);
    name += ':';
  }
  name += reinterpret_cast<const char*>(node->name);
  return name;
}

// Writes an SSML document anew, with replacement in its text.
class SsmlWriter {
 public:
  explicit SsmlWriter(const Replacer& replacer) : replacer_(replacer) {}

  void Write(const xmlNode* node, bool replace) {
    switch (node->type) {
      case XML_ELEMENT_NODE: return Element(node, replace);
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE: return Text(Content(node), replace);
      case XML_COMMENT_NODE:
        out_ += "<!--";
        out_ += Content(node);
        out_ += "-->";
        return;
      case XML_PI_NODE:
        out_ += "<?";
        out_ += reinterpret_cast<const char*>(node->name);
        if (std::string content = Content(node); !content.empty()) {
          out_ += ' ';
          out_ += content;
        }
        out_ += "?>";
        return;
      default:
        return;  // nothing else can be inside an element parsed without a DTD
    }
  }

  bool changed() const { return changed_; }
  std::string Take() { return std::move(out_); }

 private:
  void Element(const xmlNode* node, bool replace) {
    const std::string name = QualifiedName(node);
    out_ += '<';
    out_ += name;
    for (const xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) {
      out_ += " xmlns";
      if (ns->prefix != nullptr) {
        out_ += ':';
        out_ += reinterpret_cast<const char*>(ns->prefix);
      }
      out_ += "=\"";
      AppendEscaped(out_, reinterpret_cast<const char*>(ns->href), true);
      out_ += '"';
    }
    for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
      out_ += ' ';
      out_ += QualifiedName(reinterpret_cast<const xmlNode*>(a));
      out_ += "=\"";
      AppendEscaped(out_, Content(reinterpret_cast<const xmlNode*>(a)), true);
      out_ += '"';
    }
    if (node->children == nullptr) {
      out_ += "/>";
      return;
    }
    out_ += '>';
    const bool replace_inside = replace && std::find(kKeptAsWritten.begin(), kKeptAsWritten.end(),
                                                     LocalName(node)) == kKeptAsWritten.end();
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) Write(child, replace_inside);
    out_ += "</";
    out_ += name;
    out_ += '>';
  }

  void Text(const std::string& text, bool replace) {
    std::vector<Match> matches;
    if (replace) matches = replacer_.Find(text);
    if (!matches.empty()) changed_ = true;
    AppendReplaced(out_, text, matches);
  }

  const Replacer& replacer_;
  std::string out_;
  bool changed_ = false;
};

}  // namespace

bool IsSsml(std::string_view message) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const size_t start = message.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return false;
  message.remove_prefix(start);
  constexpr std::string_view kStart = "<speak";
  if (!message.starts_with(kStart)) return false;
  message.remove_prefix(kStart.size());
  return message.empty() || message[0] == '>' || message[0] == '/' || kBlanks.find(message[0]) != std::string_view::npos;
}

tl::expected<std::string, types::Error> SpeechText(std::string_view message, const Replacer& replacer) {
  if (!IsSsml(message)) return replacer.empty() ? std::string(message) : PlainText(message, replacer);

  auto doc = ParseXml(message);
  if (!doc) return tl::make_unexpected(types::Error("SSML is not well-formed: " + doc.error()));
  const xmlNode* root = xmlDocGetRootElement(doc->get());
  if (root == nullptr || !IsElement(root, "speak")) {
    return tl::make_unexpected(types::Error("SSML is not well-formed: the root element is not <speak>"));
  }
  if (replacer.empty()) return std::string(message);
  SsmlWriter writer(replacer);
  writer.Write(root, true);
  if (!writer.changed()) return std::string(message);
  return writer.Take();
}

}  // namespace tts::lexicon
