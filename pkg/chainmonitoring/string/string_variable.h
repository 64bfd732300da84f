// SPDX-License-Identifier: MIT
// The string kind of monitoring variable: a text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/chainmonitoring/variable.h"

namespace tts::chainmonitoring {

// A text, written as it is except that each carriage return and line feed
// becomes a blank: one variable is one spool line, whatever a client put
// into the text.
class String final : public Variable {
 public:
  static constexpr std::string_view kTypeName = "string";

  String(std::string item_name, std::string sub_item_name, std::string value)
      : ItemName(std::move(item_name)), SubItemName(std::move(sub_item_name)), Value(std::move(value)) {}

  std::string GetName() const override;
  std::string GetValue() const override;  // Value unchanged
  std::string Serialize() const override;
  std::string_view TypeName() const override { return kTypeName; }
  std::unique_ptr<Variable> Clone() const override { return std::make_unique<String>(*this); }

  std::string ItemName;
  std::string SubItemName;
  std::string Value;
};

String NewString(std::string itemName, std::string subItemName, std::string value);

}  // namespace tts::chainmonitoring
