// SPDX-License-Identifier: MIT
// A schema-driven YAML decoder: walks a composed document and fills plain
// records, the way the configuration files are read.
//
// A record type R is described by a specialization of Schema<R>:
//
//   template <> struct Schema<Voice> {
//     static constexpr std::string_view kName = "config.Voice";
//     static constexpr Field<Voice> kFields[] = {{"type", Member<&Voice::Type>}, ...};
//   };
//
// Type errors (a value that does not fit its member) are collected with their
// lines and decoding goes on; fatal errors (a bad merge, runaway aliasing)
// stop it. Result() reports either. A Decoder serves one document on one
// thread; the document must outlive it.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <tl/expected.hpp>

#include "pkg/config/yaml_document.h"
#include "pkg/config/yaml_scalar.h"
#include "pkg/types/types.h"

namespace tts::config::yaml {

class Decoder;

// One key of a record and how its value is decoded into the record.
template <typename R>
struct Field {
  std::string_view key;
  void (*decode)(Decoder&, Node, R&);
};

template <typename R>
struct Schema;

// A key of a mapping that no member of its record takes: skipped, and told
// to the operator, who may have mistyped it.
struct UnknownKey {
  int line = 0;         // 1-based line of the key
  std::string key;
  std::string closest;  // the record's key it is a likely typo of; empty: none near
};

// The key among known that name is a likely typo of (at most two edits
// away, adjacent letters swapped counting as one, and fewer edits than a
// third of its length); empty when none is.
std::string ClosestKey(std::string_view name, const std::vector<std::string_view>& known);

template <typename R>
concept Record = requires {
  { Schema<R>::kName } -> std::convertible_to<std::string_view>;
  Schema<R>::kFields;
};

namespace internal {
template <typename R, typename T>
R ClassOf(T R::*);
}  // namespace internal

class Decoder {
 public:
  explicit Decoder(const Document& doc);

  // Decodes `n` into `out`. A null value sets `out` to its zero value (an
  // optional to absent); a value of the wrong kind is a type error that
  // leaves `out` as it was.
  void Value(Node n, std::string& out);
  void Value(Node n, int16_t& out);
  void Value(Node n, int64_t& out);

  template <typename T>
  void Value(Node n, std::optional<T>& out) {
    if (!Enter()) return;
    if (IsNull(n)) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    Value(n, *out);
  }

  // A sequence replaces the whole list; each element is decoded by its
  // type's rules (a null element is a zero element).
  template <typename T>
  void Value(Node n, std::vector<T>& out) {
    if (!Enter()) return;
    if (IsNull(n)) {
      out.clear();
      return;
    }
    if (n->type != YAML_SEQUENCE_NODE) return TypeError(n, "[]" + TypeName<T>());
    std::vector<T> items(static_cast<size_t>(n->data.sequence.items.top - n->data.sequence.items.start));
    for (size_t i = 0; i < items.size() && !failed(); ++i) {
      Value(doc_.node(n->data.sequence.items.start[i]), items[i]);
    }
    out = std::move(items);
  }

  // A mapping of texts: each key as written, its value by its type's rules
  // (null: a zero value); the later of two equal keys wins. Replaces the
  // whole map.
  template <typename T>
  void Value(Node n, std::map<std::string, T>& out) {
    if (!Enter()) return;
    if (IsNull(n)) {
      out.clear();
      return;
    }
    if (n->type != YAML_MAPPING_NODE) return TypeError(n, "map[string]" + TypeName<T>());
    std::map<std::string, T> items;
    Pairs(n, [&](std::string_view key, Node value) {
      T item{};
      Value(value, item);
      items[std::string(key)] = std::move(item);
    });
    out = std::move(items);
  }

  // A mapping is decoded into the record key by key, in file order, into the
  // members it already holds; unknown keys are skipped.
  template <Record R>
  void Value(Node n, R& out) {
    if (!Enter()) return;
    if (IsNull(n)) {
      out = R{};
      return;
    }
    if (n->type != YAML_MAPPING_NODE) return TypeError(n, std::string(Schema<R>::kName));
    Pairs(n, [&](std::string_view key, Node value) {
      for (const Field<R>& field : Schema<R>::kFields) {
        if (field.key == key) return field.decode(*this, value, out);
      }
      Unknown<R>(key);
    });
  }

  // Success, the fatal error ("yaml: ..."), or every type error together
  // ("yaml: unmarshal errors:\n  line 3: cannot unmarshal ...").
  tl::expected<void, types::Error> Result() const;

  bool failed() const { return fatal_.has_value(); }

  // The keys skipped so far, in document order.
  const std::vector<UnknownKey>& unknown_keys() const { return unknown_keys_; }

 private:
  using Visitor = std::function<void(std::string_view key, Node value)>;

  template <typename T>
  static std::string TypeName() {
    if constexpr (std::is_same_v<T, std::string>) return "string";
    else if constexpr (std::is_same_v<T, int16_t>) return "int16";
    else if constexpr (std::is_same_v<T, int64_t>) return "int";
    else return std::string(Schema<T>::kName);
  }

  template <Record R>
  void Unknown(std::string_view key) {
    std::vector<std::string_view> known;
    for (const Field<R>& field : Schema<R>::kFields) known.push_back(field.key);
    unknown_keys_.push_back({Line(key_), std::string(key), ClosestKey(key, known)});
  }

  // Counts one step of work; false once decoding has stopped.
  bool Enter();
  // The resolved scalar of a scalar node; nullopt (and a fatal error) when
  // an explicit tag does not match the value.
  std::optional<Scalar> Resolved(Node n);
  bool IsNull(Node n);
  template <typename T>
  void Integer(Node n, T& out, std::string_view type);
  void TypeError(Node n, const std::string& type);
  void Fail(std::string text);
  bool IsMergeKey(Node key) const;
  // Visits the pairs of a mapping in order, expanding merge keys in place.
  void Pairs(Node mapping, const Visitor& visit);
  void Merge(Node value, const Visitor& visit);

  const Document& doc_;
  std::vector<std::string> type_errors_;
  std::optional<std::string> fatal_;
  size_t steps_ = 0;
  size_t max_steps_;
  std::vector<Node> merging_;  // mappings whose pairs are being visited
  Node key_ = nullptr;         // the key whose value is being visited
  std::vector<UnknownKey> unknown_keys_;
};

// A field decoder for member M of its record: `{"type", Member<&Voice::Type>}`.
template <auto M>
void Member(Decoder& d, Node n, decltype(internal::ClassOf(M))& record) {
  d.Value(n, record.*M);
}

// A field decoder for member M of its record that holds a positive number:
// zero, a negative number or null give it its default, the value it has in
// a new record (its member initialiser). `{"max_connections",
// PositiveMember<&Config::MaxConnections>}`.
template <auto M>
void PositiveMember(Decoder& d, Node n, decltype(internal::ClassOf(M))& record) {
  using R = std::remove_reference_t<decltype(record)>;
  auto value = record.*M;
  d.Value(n, value);
  record.*M = value > 0 ? value : R{}.*M;
}

// A field decoder for list member M that also takes a single value, as a
// list of one; an empty (or null) value is an empty list.
// `{"lexicon", OneOrListMember<&Voice::Lexicons>}`.
template <auto M>
void OneOrListMember(Decoder& d, Node n, decltype(internal::ClassOf(M))& record) {
  auto& list = record.*M;
  if (n->type != YAML_SCALAR_NODE) return d.Value(n, list);
  typename std::remove_reference_t<decltype(list)>::value_type value{};
  d.Value(n, value);
  list.clear();
  if (value != decltype(value){}) list.push_back(std::move(value));
}

// Decodes the first document of `text` into `out` (see Decoder). An empty
// document leaves `out` unchanged. The keys skipped are added to unknown
// when it is given.
template <Record R>
tl::expected<void, types::Error> Unmarshal(std::string_view text, R& out,
                                           std::vector<UnknownKey>* unknown = nullptr) {
  auto doc = Document::Load(text);
  if (!doc) return tl::make_unexpected(doc.error());
  if (doc->root() == nullptr) return {};
  Decoder decoder(*doc);
  decoder.Value(doc->root(), out);
  if (unknown) unknown->insert(unknown->end(), decoder.unknown_keys().begin(), decoder.unknown_keys().end());
  return decoder.Result();
}

}  // namespace tts::config::yaml
