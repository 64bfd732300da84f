// SPDX-License-Identifier: MIT
// The text of an SSML message, in pieces between its breaks, for an engine
// that reads no SSML.
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "pkg/lexicon/lexicon.h"
#include "pkg/lexicon/xml_document.h"

namespace tts::lexicon {
namespace {

using std::chrono::milliseconds;

// Elements whose content is not heard.
constexpr std::array<std::string_view, 5> kSilent = {"mark", "metadata", "desc", "lexicon", "meta"};

// A break's time: digits with an optional fraction, then "ms" or "s";
// nullopt for anything else. Huge values are cut later.
std::optional<milliseconds> BreakTime(std::string_view time) {
  size_t i = 0;
  while (i < time.size() && ((time[i] >= '0' && time[i] <= '9') || time[i] == '.')) ++i;
  const std::string_view unit = time.substr(i);
  if (i == 0 || (unit != "ms" && unit != "s")) return std::nullopt;
  double value = 0;
  const std::string number(time.substr(0, i));
  const auto parsed = std::from_chars(number.data(), number.data() + number.size(), value);
  if (parsed.ec != std::errc() || parsed.ptr != number.data() + number.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  if (unit == "s") value *= 1000;
  return milliseconds(static_cast<long>(std::min(value, 1e9)));
}

milliseconds StrengthTime(std::string_view strength) {
  constexpr std::pair<std::string_view, long> kStrengths[] = {
      {"none", 0}, {"x-weak", 100}, {"weak", 250}, {"medium", 500}, {"strong", 750}, {"x-strong", 1000},
  };
  for (const auto& [name, ms] : kStrengths) {
    if (name == strength) return milliseconds(ms);
  }
  return milliseconds(500);  // no strength, or one SSML does not have: medium
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

class PieceWriter {
 public:
  void Node(const xmlNode* node) {
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      if (node->content != nullptr) Text(reinterpret_cast<const char*>(node->content));
    } else if (node->type == XML_ELEMENT_NODE) {
      Element(node);
    }
  }

  std::vector<PlainPiece> Take() {
    Finish();
    return std::move(pieces_);
  }

 private:
  void Element(const xmlNode* node) {
    const std::string_view name = LocalName(node);
    if (name == "break") return Break(node);
    if (std::find(kSilent.begin(), kSilent.end(), name) != kSilent.end()) return;
    // An element's text is a word apart from its neighbours'.
    blank_ = true;
    if (name == "sub") {
      if (auto alias = Attribute(node, "alias")) {
        Text(*alias);
        blank_ = true;
        return;
      }
    }
    for (const xmlNode* c = node->children; c != nullptr; c = c->next) Node(c);
    blank_ = true;
  }

  void Text(std::string_view text) {
    for (char c : text) {
      if (IsBlank(c)) {
        blank_ = true;
        continue;
      }
      if (pause_ > milliseconds(0)) Finish();
      if (blank_ && !text_.empty()) text_ += ' ';
      blank_ = false;
      // Control characters are not text: a blank in their place.
      text_ += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
  }

  void Break(const xmlNode* node) {
    milliseconds ms = StrengthTime(Attribute(node, "strength").value_or(""));
    if (auto time = Attribute(node, "time")) {
      if (auto t = BreakTime(*time)) ms = *t;
    }
    const milliseconds granted = std::min({ms, kMaxBreak, kMaxBreaks - total_});
    total_ += granted;
    pause_ += granted;
    blank_ = true;
  }

  // Ends the piece in progress, when it holds anything.
  void Finish() {
    if (!text_.empty() || pause_ > milliseconds(0)) pieces_.push_back(PlainPiece{std::move(text_), pause_});
    text_.clear();
    pause_ = milliseconds(0);
    blank_ = false;
  }

  std::vector<PlainPiece> pieces_;
  std::string text_;             // of the piece in progress
  milliseconds pause_{0};        // after it, so far
  milliseconds total_{0};        // of every break so far
  bool blank_ = false;           // a blank is due before the next character
};

}  // namespace

tl::expected<std::vector<PlainPiece>, types::Error> PlainPieces(std::string_view ssml) {
  auto doc = ParseXml(ssml);
  if (!doc) return tl::make_unexpected(types::Error("SSML is not well-formed: " + doc.error()));
  const xmlNode* root = xmlDocGetRootElement(doc->get());
  if (root == nullptr || !IsElement(root, "speak")) {
    return tl::make_unexpected(types::Error("SSML is not well-formed: the root element is not <speak>"));
  }
  PieceWriter writer;
  writer.Node(root);
  return writer.Take();
}

}  // namespace tts::lexicon
