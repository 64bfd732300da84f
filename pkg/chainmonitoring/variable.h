// SPDX-License-Identifier: MIT
// The interface of a monitoring variable and the spool line layout that all
// variable kinds share.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tts::chainmonitoring {

// A named monitoring value. Variables are values: the registry keeps its own
// copy of each (Clone) and replaces it whole on an update.
class Variable {
 public:
  virtual ~Variable() = default;

  // The item, a comma and the sub-item ("Calls,Good"; "Calls," without a
  // sub-item). The registry finds variables by this name.
  virtual std::string GetName() const = 0;
  // The value as text.
  virtual std::string GetValue() const = 0;
  // The spool line without the application name column and the line end.
  virtual std::string Serialize() const = 0;
  // The kind's type name ("gauge", "string", "timestamp").
  virtual std::string_view TypeName() const = 0;
  virtual std::unique_ptr<Variable> Clone() const = 0;
};

// The number of characters of a UTF-8 text: each valid UTF-8 sequence counts
// as one, and so does each byte that is not part of one.
size_t CountCodePoints(std::string_view text);

// text followed by spaces up to `width` characters; a longer text whole.
std::string PadRight(std::string_view text, size_t width);

// "<item>,<sub_item>", the name of a variable.
std::string VariableName(std::string_view item_name, std::string_view sub_item_name);

// The line that Serialize returns: "multi,<type_name>" padded to 25
// characters, a space, the item column (the item alone when the sub-item is
// empty, else the name) padded to 45 characters, a space and the value text.
std::string SerializeColumns(std::string_view type_name, std::string_view item_name,
                             std::string_view sub_item_name, std::string_view value_text);

}  // namespace tts::chainmonitoring
