// SPDX-License-Identifier: MIT
// The gauge kind of monitoring variable: a number.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/chainmonitoring/variable.h"

namespace tts::chainmonitoring {

// A number, rendered with one digit after the decimal point, ties to even
// (12 gives "12.0", 0.25 gives "0.2"); infinities give "+Inf" and "-Inf", a
// not-a-number value "NaN".
class Gauge final : public Variable {
 public:
  static constexpr std::string_view kTypeName = "gauge";

  Gauge(std::string item_name, std::string sub_item_name, double value)
      : ItemName(std::move(item_name)), SubItemName(std::move(sub_item_name)), Value(value) {}

  std::string GetName() const override;
  std::string GetValue() const override;  // the value text of the spool line
  std::string Serialize() const override;
  std::string_view TypeName() const override { return kTypeName; }
  std::unique_ptr<Variable> Clone() const override { return std::make_unique<Gauge>(*this); }

  std::string ItemName;     // "Calls"
  std::string SubItemName;  // "Good"; may be empty
  double Value;
};

Gauge NewGauge(std::string itemName, std::string subItemName, double gauge);

// The value text of a gauge: "%.1f", "+Inf", "-Inf" or "NaN".
std::string FormatGauge(double value);

}  // namespace tts::chainmonitoring
