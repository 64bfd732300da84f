// SPDX-License-Identifier: GPL-3.0-or-later
#include "engines/speech/espeak_ssml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <memory>

namespace tts::engines {
namespace {

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

std::string_view Name(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

std::optional<std::string> Attribute(const xmlNode* node, const char* name) {
  xmlChar* value = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A number as SSML writes them: digits with an optional fraction, and an
// optional sign when signed.
std::optional<double> Number(std::string_view& s, bool signed_allowed) {
  size_t i = 0;
  if (signed_allowed && i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const size_t digits_from = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  if (i == digits_from || (i == digits_from + 1 && s[digits_from] == '.')) return std::nullopt;
  double value = 0;
  const std::string text(s.substr(0, i));
  const auto parsed = std::from_chars(text.data() + (text[0] == '+' ? 1 : 0), text.data() + text.size(), value);
  if (parsed.ec != std::errc() || !std::isfinite(value)) return std::nullopt;
  s.remove_prefix(i);
  return value;
}

// A break time in milliseconds: "250ms", "1.5s"; nullopt otherwise.
std::optional<long> BreakMs(std::string_view time) {
  auto n = Number(time, false);
  if (!n) return std::nullopt;
  if (time == "ms") return static_cast<long>(std::min(*n, 1e9));
  if (time == "s") return static_cast<long>(std::min(*n * 1000, 1e9));
  return std::nullopt;
}

// A prosody value espeak-ng reads: one of its keywords, or a number with an
// optional sign and unit, no larger than makes sense for speech.
bool ProsodyValue(std::string_view attribute, std::string_view value) {
  if (attribute == "rate" ? OneOf(value, {"default", "x-slow", "slow", "medium", "fast", "x-fast"})
      : attribute == "volume"
          ? OneOf(value, {"default", "silent", "x-soft", "soft", "medium", "loud", "x-loud"})
          : OneOf(value, {"default", "x-low", "low", "medium", "high", "x-high"})) {
    return true;
  }
  auto n = Number(value, true);
  return n && std::fabs(*n) <= 1000 && OneOf(value, {"", "%", "Hz", "st", "dB"});
}

// What a rate value does to the speed around it, as a factor: espeak-ng
// takes a rate relative to the enclosing one. The keywords' factors are
// taken lower than espeak-ng's own (and "fast" as no faster), so the speed
// is never over-counted. nullopt for a value that is not a rate.
std::optional<double> RateFactor(std::string_view value) {
  static constexpr std::pair<std::string_view, double> kKeywords[] = {
      {"x-slow", 0.3}, {"slow", 0.5}, {"medium", 1}, {"default", 1}, {"fast", 1}, {"x-fast", 1}};
  for (const auto& [keyword, factor] : kKeywords) {
    if (value == keyword) return factor;
  }
  const bool is_signed = !value.empty() && (value[0] == '+' || value[0] == '-');
  auto n = Number(value, true);
  if (!n || std::fabs(*n) > 1000) return std::nullopt;
  if (value == "%") return is_signed ? 1 + *n / 100 : *n / 100;
  if (value.empty() && !is_signed) return *n;  // a multiplier, as SSML 1.1 writes it
  return std::nullopt;
}

// The pause espeak-ng makes for a break strength, and for the end of a
// paragraph and of a sentence, at the normal rate: at most these, so they
// are never under-counted (a slower rate makes them longer).
long StrengthMs(std::string_view strength) {
  static constexpr std::pair<std::string_view, long> kPauses[] = {
      {"none", 0}, {"x-weak", 100}, {"weak", 200}, {"medium", 400}, {"strong", 600}, {"x-strong", 800}};
  for (const auto& [name, ms] : kPauses) {
    if (strength == name) return ms;
  }
  return 0;
}
constexpr long kParagraphPauseMs = 800;
constexpr long kSentencePauseMs = 600;

class Writer {
 public:
  void Node(const xmlNode* node) {
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      Text(node->content != nullptr ? reinterpret_cast<const char*>(node->content) : "");
    } else if (node->type == XML_ELEMENT_NODE) {
      Element(node);
    }
  }

  std::string Take() { return std::move(out_); }

 private:
  void Children(const xmlNode* node) {
    for (const xmlNode* c = node->children; c != nullptr; c = c->next) Node(c);
  }

  void Wrapped(const xmlNode* node, std::string_view tag, std::string_view attributes = "") {
    out_ += '<';
    out_ += tag;
    out_ += attributes;
    out_ += '>';
    Children(node);
    out_ += "</";
    out_ += tag;
    out_ += '>';
  }

  void Element(const xmlNode* node) {
    const std::string_view name = Name(node);
    if (name == "speak") return Wrapped(node, name);
    if (name == "p" || name == "s") {
      // Their pauses count toward the breaks' limit; past it the text is
      // spoken on without them.
      if (Pause(name == "p" ? kParagraphPauseMs : kSentencePauseMs, false) > 0) return Wrapped(node, name);
      Space();
      Children(node);
      return Space();
    }
    if (name == "break") return Break(node);
    if (name == "say-as") return SayAs(node);
    if (name == "prosody") return Prosody(node);
    if (name == "emphasis") {
      auto level = Attribute(node, "level");
      const bool known = level && OneOf(*level, {"none", "reduced", "moderate", "strong"});
      return Wrapped(node, "emphasis", known ? Quoted("level", *level) : "");
    }
    if (name == "phoneme") return Phoneme(node);
    // What is left of an element stays a word apart, as espeak-ng keeps
    // the words around a tag apart.
    Space();
    if (name == "sub") {
      if (auto alias = Attribute(node, "alias")) {
        Text(*alias);
      } else {
        Children(node);
      }
    } else if (!OneOf(name, {"mark", "metadata", "desc", "lexicon", "meta"})) {
      Children(node);  // <audio> (its text is the fallback), <voice>, <lang>, unknown elements
    }
    Space();
  }

  void Space() {
    if (!out_.empty() && out_.back() != ' ' && out_.back() != '>') out_ += ' ';
  }

  // A rate no slower than kMinRate of the normal one, however prosody
  // elements nest; pitch, volume and range as given.
  void Prosody(const xmlNode* node) {
    std::string attributes;
    const double outer = rate_;
    if (auto v = Attribute(node, "rate")) {
      if (auto factor = RateFactor(*v); factor && *factor >= 0) {
        // A plain number is a multiplier, which espeak-ng would take for
        // words per minute: it is written as a percentage.
        const bool verbatim = v->back() == '%' || ((*v)[0] >= 'a' && (*v)[0] <= 'z');
        if (outer * *factor >= kMinRate && verbatim) {
          attributes += Quoted("rate", *v);
          rate_ = outer * *factor;
        } else {
          // Whole percent, rounded up: never below the limit.
          const long percent = static_cast<long>(std::ceil(std::max(*factor, kMinRate / outer) * 100));
          attributes += Quoted("rate", std::to_string(percent) + "%");
          rate_ = outer * static_cast<double>(percent) / 100;
        }
      }
    }
    for (const char* a : {"pitch", "volume", "range"}) {
      if (auto v = Attribute(node, a); v && ProsodyValue(a, *v)) attributes += Quoted(a, *v);
    }
    Wrapped(node, "prosody", attributes);
    rate_ = outer;
  }

  // Takes a pause of ms (at the normal rate) from what is left of the
  // message's breaks: whole, or when partial is allowed as much as is left.
  // Returns the milliseconds granted. A slower rate lengthens a pause, so it
  // costs more.
  long Pause(long ms, bool partial) {
    const long left = kMaxBreaksMs - breaks_ms_;
    const long cost = static_cast<long>(std::ceil(static_cast<double>(ms) / rate_ - 1e-6));
    if (cost <= left) {
      breaks_ms_ += cost;
      return ms;
    }
    if (!partial) return 0;
    breaks_ms_ = kMaxBreaksMs;
    return std::min(ms, static_cast<long>(static_cast<double>(left) * rate_ + 1e-6));
  }

  void Break(const xmlNode* node) {
    auto strength = Attribute(node, "strength");
    if (strength && !OneOf(*strength, {"none", "x-weak", "weak", "medium", "strong", "x-strong"})) strength.reset();
    std::optional<long> ms;
    if (auto time = Attribute(node, "time")) ms = BreakMs(*time);
    // A time wins over a strength; without either espeak-ng pauses as for
    // "medium".
    const long asked = ms ? std::min(*ms, kMaxBreakMs) : StrengthMs(strength.value_or("medium"));
    const long granted = Pause(asked, ms.has_value());
    if (granted == 0 && asked > 0) {
      out_ += ms ? "<break time=\"0ms\"/>" : " ";
      return;
    }
    out_ += "<break";
    if (strength) out_ += Quoted("strength", *strength);
    if (ms) out_ += Quoted("time", std::to_string(granted) + "ms");
    out_ += "/>";
  }

  void SayAs(const xmlNode* node) {
    auto as = Attribute(node, "interpret-as").value_or("");
    if (as == "spell-out") as = "characters";
    if (!OneOf(as, {"characters", "telephone", "tts:char", "tts:key", "tts:digits"})) return Children(node);
    std::string attributes = Quoted("interpret-as", as);
    if (auto format = Attribute(node, "format"); format && *format == "glyphs") attributes += Quoted("format", *format);
    if (auto detail = Attribute(node, "detail"); detail && detail->size() == 1 && (*detail)[0] >= '0' && (*detail)[0] <= '9') {
      attributes += Quoted("detail", *detail);
    }
    Wrapped(node, "say-as", attributes);
  }

  // espeak-ng's phoneme input, set apart by blanks: "[[" straight after a
  // tag or before one is not read as phonemes.
  void Phoneme(const xmlNode* node) {
    const auto alphabet = Attribute(node, "alphabet");
    const auto ph = Attribute(node, "ph");
    const bool usable = alphabet && OneOf(*alphabet, {"x-espeak", "espeak"}) && ph && !ph->empty() &&
                        std::none_of(ph->begin(), ph->end(), [](char c) {
                          return c == '[' || c == ']' || (static_cast<unsigned char>(c) < 0x20 && !IsBlank(c));
                        });
    if (!usable) return Children(node);
    out_ += " [[";
    Escaped(*ph);
    out_ += "]] ";
  }

  void Text(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
      // "[[" of the client's is not phoneme input.
      if (text[i] == '[' && i + 1 < text.size() && text[i + 1] == '[') {
        out_ += "[ ";
        continue;
      }
      Escaped(text.substr(i, 1));
    }
  }

  void Escaped(std::string_view text) { AppendEscaped(out_, text); }

  static void AppendEscaped(std::string& out, std::string_view text) {
    for (const char c : text) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
      }
    }
  }

  static std::string Quoted(std::string_view name, std::string_view value) {
    std::string out = " ";
    out += name;
    out += "=\"";
    AppendEscaped(out, value);
    return out + "\"";
  }

  std::string out_;
  long breaks_ms_ = 0;  // of the pauses so far, counted at the normal rate
  double rate_ = 1;     // of the speech here, relative to the normal rate
};

}  // namespace

bool IsSsml(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  text.remove_prefix(i);
  if (!text.starts_with("<speak")) return false;
  text.remove_prefix(6);
  return text.empty() || text[0] == '>' || text[0] == '/' || IsBlank(text[0]);
}

std::optional<std::string> EspeakSsml(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", kOptions));
  if (!doc) return std::nullopt;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || Name(root) != "speak") return std::nullopt;
  Writer writer;
  writer.Node(root);
  return writer.Take();
}

}  // namespace tts::engines
