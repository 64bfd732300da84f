// SPDX-License-Identifier: MIT
// The first document of a YAML text, composed by libyaml's loader into a node
// graph (anchors and aliases resolved: an alias is the anchored node itself).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <yaml.h>

#include "pkg/types/types.h"

namespace tts::config::yaml {

using Node = const yaml_node_t*;

class Document {
 public:
  // Composes the first document of `text`; later documents are not read.
  // A syntax error gives "yaml: line N: <libyaml's description>" (N 1-based;
  // without the line when libyaml knows none, as for bad UTF-8). Nesting
  // deeper than kMaxDepth is an error too, since the loader recurses; so are
  // a "%YAML" directive other than 1.1 ("yaml: line N: found incompatible
  // YAML document") and an alias met before its anchor ("yaml: unknown
  // anchor 'NAME' referenced").
  static tl::expected<Document, types::Error> Load(std::string_view text);

  static constexpr int kMaxDepth = 1000;

  // The top node; nullptr for an empty document (no content, only
  // comments).
  Node root() const;
  // The node with a loader index (1-based, as in pairs and items).
  Node node(int index) const;
  // How many nodes the document holds.
  size_t size() const;
  // True for an unquoted scalar without an explicit tag, the only kind whose
  // tag is resolved from its text (the loader gives "!!str 8080" and "8080"
  // the same tag).
  bool PlainUntagged(Node n) const;

 private:
  struct Deleter {
    void operator()(yaml_document_t* d) const;
  };
  Document(std::unique_ptr<yaml_document_t, Deleter> doc, std::vector<size_t> tagged_plain)
      : doc_(std::move(doc)), tagged_plain_(std::move(tagged_plain)) {}

  std::unique_ptr<yaml_document_t, Deleter> doc_;
  std::vector<size_t> tagged_plain_;  // start offsets of tagged plain scalars, ascending
};

// The 1-based line where a node starts.
inline int Line(Node n) { return static_cast<int>(n->start_mark.line) + 1; }

}  // namespace tts::config::yaml
