// SPDX-License-Identifier: MIT
#include "pkg/config/yaml_decoder.h"

#include <algorithm>

#include <fmt/format.h>

namespace tts::config::yaml {
namespace {

std::string_view TextOf(Node n) {
  return {reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length};
}

std::string_view TagOf(Node n) { return reinterpret_cast<const char*>(n->tag); }

// Merge chains longer than this are refused rather than recursed into.
constexpr size_t kMaxMergeDepth = 1000;

constexpr const char* kWantMap = "map merge requires map or sequence of maps as the value";

// The edits that turn a into b: insertions, deletions, substitutions and
// swaps of adjacent bytes (optimal string alignment).
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string ClosestKey(std::string_view name, const std::vector<std::string_view>& known) {
  // Keys are short: anything long enough to hurt is no typo of one.
  if (name.size() > 64) return {};
  std::string_view best;
  size_t best_distance = 3;
  for (const std::string_view key : known) {
    const size_t distance = EditDistance(name, key);
    if (distance < best_distance && 3 * distance < std::max(name.size(), key.size())) {
      best = key;
      best_distance = distance;
    }
  }
  return std::string(best);
}

Decoder::Decoder(const Document& doc)
    // Without aliases every node is visited about once; this bound only
    // stops documents whose aliases multiply the work.
    : doc_(doc), max_steps_(std::max<size_t>(1'000'000, 20 * doc.size())) {}

bool Decoder::Enter() {
  if (failed()) return false;
  if (++steps_ > max_steps_) {
    Fail("document contains excessive aliasing");
    return false;
  }
  return true;
}

void Decoder::Fail(std::string text) {
  if (!fatal_) fatal_ = std::move(text);
}

std::optional<Scalar> Decoder::Resolved(Node n) {
  auto resolved = Resolve(TagOf(n), TextOf(n), doc_.PlainUntagged(n));
  if (!resolved) {
    Fail(resolved.error().text);
    return std::nullopt;
  }
  return std::move(*resolved);
}

bool Decoder::IsNull(Node n) {
  if (n->type != YAML_SCALAR_NODE) return false;
  const auto s = Resolved(n);
  return s && s->kind == Kind::kNull;
}

void Decoder::TypeError(Node n, const std::string& type) {
  std::string tag;
  std::string_view value;
  if (n->type == YAML_SCALAR_NODE) {
    const auto s = Resolved(n);
    if (!s) return;
    tag = s->tag;
    value = TextOf(n);
  } else {
    tag = ShortTag(TagOf(n));
  }
  std::string shown;
  if (tag != "!!seq" && tag != "!!map") {
    shown = value.size() > 10 ? fmt::format(" `{}...`", value.substr(0, 7)) : fmt::format(" `{}`", value);
  }
  type_errors_.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", Line(n), tag, shown, type));
}

void Decoder::Value(Node n, std::string& out) {
  if (!Enter()) return;
  if (n->type != YAML_SCALAR_NODE) return TypeError(n, "string");
  const auto s = Resolved(n);
  if (!s) return;
  // Any scalar is taken as written: 8080, yes or a date stay texts. Only
  // "!!binary" is decoded.
  if (s->kind == Kind::kNull) {
    out.clear();
  } else if (s->kind == Kind::kBinary) {
    out = s->bytes;
  } else {
    out = std::string(TextOf(n));
  }
}

template <typename T>
void Decoder::Integer(Node n, T& out, std::string_view type) {
  if (!Enter()) return;
  if (n->type != YAML_SCALAR_NODE) return TypeError(n, std::string(type));
  const auto s = Resolved(n);
  if (!s) return;
  if (s->kind == Kind::kNull) {
    out = 0;
    return;
  }
  if (const auto value = ToInteger<T>(*s)) {
    out = *value;
    return;
  }
  TypeError(n, std::string(type));
}

void Decoder::Value(Node n, int16_t& out) { Integer(n, out, "int16"); }
void Decoder::Value(Node n, int64_t& out) { Integer(n, out, "int"); }

bool Decoder::IsMergeKey(Node key) const {
  // The unquoted, untagged << or a << tagged "!!merge"; a quoted "<<" or one
  // with another tag is an ordinary key.
  if (key->type != YAML_SCALAR_NODE || TextOf(key) != "<<") return false;
  return doc_.PlainUntagged(key) || ShortTag(TagOf(key)) == "!!merge";
}

void Decoder::Pairs(Node mapping, const Visitor& visit) {
  if (std::find(merging_.begin(), merging_.end(), mapping) != merging_.end()) {
    return Fail("anchor value contains itself");
  }
  if (merging_.size() >= kMaxMergeDepth) return Fail(fmt::format("exceeded max depth of {}", kMaxMergeDepth));
  merging_.push_back(mapping);
  for (const yaml_node_pair_t* pair = mapping->data.mapping.pairs.start; pair != mapping->data.mapping.pairs.top;
       ++pair) {
    if (!Enter()) break;
    const Node key = doc_.node(pair->key);
    const Node value = doc_.node(pair->value);
    if (IsMergeKey(key)) {
      // An alias's node starts before the key that refers to it; a value
      // written in place starts after it.
      const bool alias = value->start_mark.index < key->start_mark.index;
      if (alias && value->type != YAML_MAPPING_NODE) {
        Fail(kWantMap);
        break;
      }
      Merge(value, visit);
      continue;
    }
    const size_t errors = type_errors_.size();
    std::string name;
    Value(key, name);
    if (failed()) break;
    if (type_errors_.size() != errors) continue;  // a mapping or list as key
    key_ = key;
    visit(name, value);
  }
  merging_.pop_back();
}

// A merge takes a mapping (or an alias of one) or a list of them; of a list,
// the last mapping is applied first so that earlier ones win.
void Decoder::Merge(Node value, const Visitor& visit) {
  if (value->type == YAML_MAPPING_NODE) return Pairs(value, visit);
  if (value->type != YAML_SEQUENCE_NODE) return Fail(kWantMap);
  const yaml_node_item_t* first = value->data.sequence.items.start;
  for (const yaml_node_item_t* item = value->data.sequence.items.top; item != first && !failed();) {
    --item;
    const Node mapping = doc_.node(*item);
    if (mapping->type != YAML_MAPPING_NODE) return Fail(kWantMap);
    Pairs(mapping, visit);
  }
}

tl::expected<void, types::Error> Decoder::Result() const {
  if (fatal_) return tl::make_unexpected(types::Error("yaml: " + *fatal_));
  if (type_errors_.empty()) return {};
  std::string text = "yaml: unmarshal errors:";
  for (const std::string& line : type_errors_) text += "\n  " + line;
  return tl::make_unexpected(types::Error(std::move(text)));
}

}  // namespace tts::config::yaml
