// SPDX-License-Identifier: MIT
// libxml2 as this package uses it: documents parsed from memory without
// network or DTD access, owned by RAII handles, and small accessors.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tts::lexicon {

struct XmlDocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

// Parses text as a whole XML document: no network, no external DTD or
// entities, nothing printed, CDATA sections as text, line numbers beyond
// 65535 kept. The error, for text that is not well-formed, is
// "line <n>: <libxml2's description of the first fault>".
tl::expected<XmlDoc, std::string> ParseXml(std::string_view text);

// The element's local name, without its prefix.
inline std::string_view LocalName(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

inline bool IsElement(const xmlNode* node, std::string_view local_name) {
  return node->type == XML_ELEMENT_NODE && LocalName(node) == local_name;
}

// The value of the attribute without a namespace, or in the namespace ns.
std::optional<std::string> Attribute(const xmlNode* node, const char* name, const char* ns = nullptr);

// The text content of a node (its descendants' text, entities expanded).
std::string Content(const xmlNode* node);

// The node's line in its document (1 for the first).
inline int LineOf(const xmlNode* node) { return static_cast<int>(xmlGetLineNo(node)); }

// A string libxml2 allocated, as a std::string (empty for null); frees it.
std::string Owned(xmlChar* text);

// The first error libxml2 reports while it reads one document: it goes on
// after some faults (a mismatched end tag), and what follows is seldom the
// author's mistake. Take is a structured error handler whose context is the
// FirstError.
struct FirstError {
  bool seen = false;
  int line = 0;
  std::string message;  // without libxml2's trailing line feed

  static void Take(void* self, xmlError* e);
};

}  // namespace tts::lexicon
