// SPDX-License-Identifier: MIT
#include "pkg/chainmonitoring/string/string_variable.h"

#include <algorithm>

namespace tts::chainmonitoring {

String NewString(std::string itemName, std::string subItemName, std::string value) {
  return String(std::move(itemName), std::move(subItemName), std::move(value));
}

std::string String::GetName() const { return VariableName(ItemName, SubItemName); }

std::string String::GetValue() const { return Value; }

std::string String::Serialize() const {
  // A line break would end the spool line early and let the rest of the
  // text pose as lines of its own.
  std::string one_line = Value;
  std::replace_if(one_line.begin(), one_line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return SerializeColumns(kTypeName, ItemName, SubItemName, one_line);
}

}  // namespace tts::chainmonitoring
