// SPDX-License-Identifier: MIT
#include "pkg/lexicon/xml_document.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <climits>

#include <fmt/format.h>

namespace tts::lexicon {
namespace {

// Parses XML held in memory with libxml2 and returns either an owned document or one line of error
// text. ParseXml collects the first fault in a FirstError, which a guard installs as the thread's
// error handler just for the read. Attribute and Content copy libxml2's strings out through Owned,
// which frees the originals.
struct ParserFree {
  void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};

// Routes this thread's libxml2 errors to a handler while it lives (the
// handler is per thread in libxml2), then restores the one before.
class ErrorsTo {
 public:
  // The initialisers save the handler in force before the body replaces it, so the destructor can
  // put it back.
  ErrorsTo(void* context, xmlStructuredErrorFunc handler)
      : context_(xmlStructuredErrorContext), handler_(xmlStructuredError) {
    xmlSetStructuredErrorFunc(context, handler);
  }
  ~ErrorsTo() { xmlSetStructuredErrorFunc(context_, handler_); }
  // A copy would restore the saved handler a second time, perhaps over a newer one.
  ErrorsTo(const ErrorsTo&) = delete;
  ErrorsTo& operator=(const ErrorsTo&) = delete;

 private:
  void* context_;
  xmlStructuredErrorFunc handler_;
};

}  // namespace

std::string Owned(xmlChar* text) {
  if (text == nullptr) return {};
  std::string out(reinterpret_cast<const char*>(text));
  xmlFree(text);
  return out;
}

void FirstError::Take(void* self, xmlError* e) {
  auto* first = static_cast<FirstError*>(self);
  // Warnings return before seen is set, so a warning cannot take the place of the first real
  // error.
  if (first->seen || e == nullptr || e->level < XML_ERR_ERROR) return;
  first->seen = true;
  first->line = e->line;
  first->message = e->message != nullptr ? e->message : "";
  while (!first->message.empty() && (first->message.back() == '\n' || first->message.back() == ' ')) {
    first->message.pop_back();
  }
}

tl::expected<XmlDoc, std::string> ParseXml(std::string_view text) {
  // libxml2 takes the length as an int; a larger size would not survive the cast below.
  if (text.size() > static_cast<size_t>(INT_MAX)) return tl::make_unexpected(std::string("document too large"));
  std::unique_ptr<xmlParserCtxt, ParserFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) return tl::make_unexpected(std::string("out of memory"));
  constexpr int kOptions =
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA | XML_PARSE_BIG_LINES;
  FirstError first;
  XmlDoc doc;
  {
    // The handler holds a pointer to the local first, so the inner block removes it as soon as the
    // read ends.
    ErrorsTo errors(&first, FirstError::Take);
    doc.reset(xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr, nullptr, kOptions));
  }
  if (doc && ctxt->wellFormed) return doc;
  if (!first.seen) return tl::make_unexpected(std::string("not well-formed XML"));
  return tl::make_unexpected(fmt::format("line {}: {}", first.line, first.message));
}

std::optional<std::string> Attribute(const xmlNode* node, const char* name, const char* ns) {
  xmlChar* value = ns == nullptr ? xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name))
                                 : xmlGetNsProp(node, reinterpret_cast<const xmlChar*>(name),
                                                reinterpret_cast<const xmlChar*>(ns));
  // Null means the attribute is absent; one that is present but empty comes back as an empty
  // string.
  if (value == nullptr) return std::nullopt;
  return Owned(value);
}

std::string Content(const xmlNode* node) { return Owned(xmlNodeGetContent(node)); }

}  // namespace tts::lexicon
