// SPDX-License-Identifier: MIT
#include "pkg/chainmonitoring/gauge/gauge_variable.h"

#include <cmath>
#include <cstdio>

namespace tts::chainmonitoring {

std::string FormatGauge(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // printf rounds the exact binary value under the default rounding mode,
  // so an exact tie (0.25) goes to the even digit.
  char buf[400];  // enough for the largest double in fixed notation
  const int n = std::snprintf(buf, sizeof buf, "%.1f", value);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

Gauge NewGauge(std::string itemName, std::string subItemName, double gauge) {
  return Gauge(std::move(itemName), std::move(subItemName), gauge);
}

std::string Gauge::GetName() const { return VariableName(ItemName, SubItemName); }

std::string Gauge::GetValue() const { return FormatGauge(Value); }

std::string Gauge::Serialize() const {
  return SerializeColumns(kTypeName, ItemName, SubItemName, FormatGauge(Value));
}

}  // namespace tts::chainmonitoring
