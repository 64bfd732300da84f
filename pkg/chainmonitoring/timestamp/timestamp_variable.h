// SPDX-License-Identifier: MIT
// The timestamp kind of monitoring variable: a point in time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/chainmonitoring/variable.h"

namespace tts::chainmonitoring {

// A wall-clock instant, rendered as whole seconds since 1970-01-01 00:00:00
// UTC, rounded down.
class Timestamp final : public Variable {
 public:
  static constexpr std::string_view kTypeName = "timestamp";

  Timestamp(std::string item_name, std::string sub_item_name, std::chrono::system_clock::time_point time_stamp)
      : ItemName(std::move(item_name)), SubItemName(std::move(sub_item_name)), TimeStamp(time_stamp) {}

  std::string GetName() const override;
  std::string GetValue() const override;  // the seconds, as in the spool line
  std::string Serialize() const override;
  std::string_view TypeName() const override { return kTypeName; }
  std::unique_ptr<Variable> Clone() const override { return std::make_unique<Timestamp>(*this); }

  std::string ItemName;
  std::string SubItemName;
  std::chrono::system_clock::time_point TimeStamp;
};

Timestamp NewTimeStamp(std::string itemName, std::string subItemName,
                       std::chrono::system_clock::time_point timeStamp);

}  // namespace tts::chainmonitoring
