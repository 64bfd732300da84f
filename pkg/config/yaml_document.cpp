// SPDX-License-Identifier: MIT
#include "pkg/config/yaml_document.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include <fmt/format.h>

namespace tts::config::yaml {
namespace {

// A libyaml parser reading from `text`, which must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    ready_ = yaml_parser_initialize(&parser_) != 0;
    if (ready_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
  }
  ~Parser() {
    if (ready_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ready() const { return ready_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_;
  bool ready_ = false;
};

types::Error SyntaxError(const yaml_parser_t& p) {
  std::string text = "yaml: ";
  // Reader (encoding) and memory errors carry no position.
  if (p.error == YAML_SCANNER_ERROR || p.error == YAML_PARSER_ERROR || p.error == YAML_COMPOSER_ERROR) {
    text += fmt::format("line {}: ", p.problem_mark.line + 1);
  }
  if (p.problem == nullptr) {
    text += "unknown problem parsing YAML content";
  } else if (p.error == YAML_COMPOSER_ERROR && p.context != nullptr) {
    // A duplicate anchor: the context names the first occurrence.
    text += fmt::format("{} (line {}), {}", p.context, p.context_mark.line + 1, p.problem);
  } else {
    text += p.problem;
  }
  return types::Error(std::move(text));
}

types::Error NoParser() { return types::Error("yaml: unknown problem parsing YAML content"); }

const char* AnchorOf(const yaml_event_t& event) {
  switch (event.type) {
    case YAML_SCALAR_EVENT:
      return reinterpret_cast<const char*>(event.data.scalar.anchor);
    case YAML_SEQUENCE_START_EVENT:
      return reinterpret_cast<const char*>(event.data.sequence_start.anchor);
    case YAML_MAPPING_START_EVENT:
      return reinterpret_cast<const char*>(event.data.mapping_start.anchor);
    default:
      return nullptr;
  }
}

// Owns one parsed event.
struct Event {
  yaml_event_t e{};
  ~Event() { yaml_event_delete(&e); }
};

// Walks the events of the first document before the loader runs. libyaml's
// loader recurses once per nesting level, so a hostile nesting depth would
// overflow the stack: deep documents are refused here. The walk also refuses
// a version other than 1.1 (libyaml accepts 1.2 as well) and an alias whose
// anchor has not been defined before it, and notes where the plain scalars
// with an explicit tag start, which the loader's nodes no longer tell.
tl::expected<void, types::Error> Scan(std::string_view text, std::vector<size_t>& tagged_plain) {
  Parser parser(text);
  if (!parser.ready()) return tl::make_unexpected(NoParser());
  int depth = 0;
  std::set<std::string, std::less<>> anchors;
  while (true) {
    Event event;
    // A syntax error is left to the loader, which reports it.
    if (!yaml_parser_parse(parser.get(), &event.e)) return {};
    const yaml_event_type_t type = event.e.type;
    const yaml_mark_t mark = event.e.start_mark;
    // The non-specific tag "!" counts as no tag (plain_implicit is set).
    if (type == YAML_SCALAR_EVENT && event.e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
        !event.e.data.scalar.plain_implicit) {
      tagged_plain.push_back(mark.index);
    }
    // An anchor counts from the start of its node, so a collection may hold
    // an alias of itself; the decoder refuses to expand that.
    if (const char* anchor = AnchorOf(event.e)) anchors.emplace(anchor);
    switch (type) {
      case YAML_DOCUMENT_START_EVENT:
        if (const yaml_version_directive_t* v = event.e.data.document_start.version_directive;
            v != nullptr && (v->major != 1 || v->minor != 1)) {
          return tl::make_unexpected(
              types::Error(fmt::format("yaml: line {}: found incompatible YAML document", mark.line + 1)));
        }
        break;
      case YAML_ALIAS_EVENT: {
        const std::string_view name = reinterpret_cast<const char*>(event.e.data.alias.anchor);
        if (!anchors.contains(name)) {
          return tl::make_unexpected(types::Error(fmt::format("yaml: unknown anchor '{}' referenced", name)));
        }
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        if (++depth > Document::kMaxDepth) {
          return tl::make_unexpected(types::Error(
              fmt::format("yaml: line {}: exceeded max depth of {}", mark.line + 1, Document::kMaxDepth)));
        }
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        --depth;
        break;
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
        return {};
      default:
        break;
    }
  }
}

}  // namespace

void Document::Deleter::operator()(yaml_document_t* d) const {
  yaml_document_delete(d);
  delete d;
}

tl::expected<Document, types::Error> Document::Load(std::string_view text) {
  std::vector<size_t> tagged_plain;
  if (auto scanned = Scan(text, tagged_plain); !scanned) return tl::make_unexpected(scanned.error());
  Parser parser(text);
  if (!parser.ready()) return tl::make_unexpected(NoParser());
  auto raw = std::make_unique<yaml_document_t>();
  // On failure the loader has already released what it built.
  if (!yaml_parser_load(parser.get(), raw.get())) return tl::make_unexpected(SyntaxError(*parser.get()));
  return Document(std::unique_ptr<yaml_document_t, Deleter>(raw.release()), std::move(tagged_plain));
}

bool Document::PlainUntagged(Node n) const {
  // The loader gives each node the start mark of the event it was made from.
  return n->type == YAML_SCALAR_NODE && n->data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
         !std::binary_search(tagged_plain_.begin(), tagged_plain_.end(), n->start_mark.index);
}

Node Document::root() const {
  if (doc_->nodes.start == doc_->nodes.top) return nullptr;
  return doc_->nodes.start;
}

Node Document::node(int index) const { return doc_->nodes.start + (index - 1); }

size_t Document::size() const { return static_cast<size_t>(doc_->nodes.top - doc_->nodes.start); }

}  // namespace tts::config::yaml
