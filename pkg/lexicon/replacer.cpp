// SPDX-License-Identifier: MIT
// Finding graphemes in a text: the graphemes make a trie over tokens (runs
// of word characters, single other characters, and " " for a run of
// blanks), held in one hash map from (node, token) to the child node. The
// text is read token by token; at each token where a grapheme may start,
// the trie is walked as far as the text follows it, and the deepest node
// that ends a grapheme gives the longest match. A token that starts no
// grapheme costs one lookup.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/lexicon/lexicon.h"
#include "pkg/lexicon/text_class.h"

namespace tts::lexicon {
namespace {

constexpr uint32_t kNone = UINT32_MAX;
constexpr std::string_view kBlank = " ";

struct Edge {
  uint32_t node;
  std::string_view token;

  bool operator==(const Edge&) const = default;
};

struct EdgeHash {
  size_t operator()(const Edge& e) const {
    return std::hash<std::string_view>()(e.token) ^ (static_cast<size_t>(e.node) * 0x9E3779B97F4A7C15ull);
  }
};

// The token at the start of text (not empty): kBlank for a run of blanks.
// Sets width to the bytes it covers.
std::string_view TokenAt(std::string_view text, size_t& width) {
  const CharClass c = ClassAt(text);
  if (c.blank) {
    width = c.width;
    while (width < text.size()) {
      const CharClass next = ClassAt(text.substr(width));
      if (!next.blank) break;
      width += next.width;
    }
    return kBlank;
  }
  width = c.word ? TokenLength(text) : c.width;
  return text.substr(0, width);
}

}  // namespace

struct Replacer::Table {
  std::vector<Substitute> substitutes;
  std::vector<std::string> graphemes;  // the token views point into these; never resized once built
  std::vector<uint32_t> ends;          // per node: the substitute of the grapheme ending there, or kNone
  std::unordered_map<Edge, uint32_t, EdgeHash> children;

  // Adds grapheme g (normalized) for substitute s; false when it is there
  // already (the earlier one stays).
  bool Add(std::string_view g, uint32_t s) {
    uint32_t node = 0;
    while (!g.empty()) {
      size_t width = 0;
      const std::string_view token = TokenAt(g, width);
      auto [it, added] = children.try_emplace(Edge{node, token}, static_cast<uint32_t>(ends.size()));
      if (added) ends.push_back(kNone);
      node = it->second;
      g.remove_prefix(width);
    }
    if (ends[node] != kNone) return false;
    ends[node] = s;
    return true;
  }
};

Replacer Replacer::Build(const std::vector<Lexicon>& lexicons, const std::vector<std::string>& phoneme_alphabets,
                         std::vector<std::string>* left_out) {
  auto table = std::make_shared<Table>();
  // The graphemes are stored first, so that the views into them stay valid.
  struct Use {
    const std::string* grapheme;
    uint32_t substitute;
  };
  std::vector<Use> uses;
  size_t lexemes = 0;
  for (const Lexicon& lexicon : lexicons) lexemes += lexicon.lexemes.size();
  table->substitutes.reserve(lexemes);
  uses.reserve(lexemes);
  for (const Lexicon& lexicon : lexicons) {
    for (const Lexeme& lexeme : lexicon.lexemes) {
      const auto usable = std::find_if(lexeme.pronunciations.begin(), lexeme.pronunciations.end(),
                                       [&](const Pronunciation& p) {
                                         return p.kind == Pronunciation::Kind::kAlias ||
                                                std::find(phoneme_alphabets.begin(), phoneme_alphabets.end(),
                                                          p.alphabet) != phoneme_alphabets.end();
                                       });
      if (usable == lexeme.pronunciations.end()) {
        if (left_out != nullptr) {
          const std::string takes =
              phoneme_alphabets.empty() ? "none" : fmt::format("\"{}\"", fmt::join(phoneme_alphabets, "\", \""));
          left_out->push_back(fmt::format(
              "lexicon {} line {}: \"{}\" left out: it has only phonemes in the alphabet \"{}\", and the engine "
              "takes {}",
              lexicon.path, lexeme.line, lexeme.graphemes.front(), lexeme.pronunciations.front().alphabet, takes));
        }
        continue;
      }
      const auto index = static_cast<uint32_t>(table->substitutes.size());
      table->substitutes.push_back(Substitute{
          usable->text, usable->kind == Pronunciation::Kind::kPhoneme ? usable->alphabet : std::string()});
      for (const std::string& g : lexeme.graphemes) uses.push_back({&g, index});
    }
  }
  if (uses.empty()) return Replacer();

  table->graphemes.reserve(uses.size());
  table->ends.push_back(kNone);  // the root
  size_t added = 0;
  for (const Use& use : uses) {
    table->graphemes.push_back(*use.grapheme);
    if (table->Add(table->graphemes.back(), use.substitute)) ++added;
  }
  Replacer r;
  r.table_ = std::move(table);
  r.graphemes_ = added;
  return r;
}

std::vector<Match> Replacer::Find(std::string_view text) const {
  std::vector<Match> found;
  if (!table_) return found;
  const Table& t = *table_;
  size_t p = 0;
  while (p < text.size()) {
    size_t width = 0;
    const std::string_view first = TokenAt(text.substr(p), width);
    if (first == kBlank) {
      p += width;
      continue;
    }
    size_t end = 0;
    uint32_t substitute = kNone;
    uint32_t node = 0;
    for (size_t q = p; q < text.size();) {
      size_t w = 0;
      const std::string_view token = q == p ? first : TokenAt(text.substr(q), w);
      if (q == p) w = width;
      const auto it = t.children.find(Edge{node, token});
      if (it == t.children.end()) break;
      node = it->second;
      q += w;
      if (t.ends[node] != kNone) {
        end = q;
        substitute = t.ends[node];
      }
    }
    if (substitute != kNone) {
      found.push_back({p, end, &t.substitutes[substitute]});
      p = end;
    } else {
      p += width;
    }
  }
  return found;
}

}  // namespace tts::lexicon
