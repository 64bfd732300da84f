// SPDX-License-Identifier: MIT
// The fields of a line in the order the formats write them.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/logging/logger.h"

namespace tts::logging {

// The fields in ascending byte order of their names, where a field named
// like one of the line's fixed keys is renamed "fields.<name>" so that no
// name appears twice; the renamed field replaces one already named so.
inline std::vector<std::pair<std::string, std::string_view>> OrderedFields(
    const Fields& fields, std::initializer_list<std::string_view> fixed_keys) {
  std::vector<std::pair<std::string, std::string_view>> out;
  out.reserve(fields.size());
  std::vector<std::string> renamed;
  for (const auto& [name, value] : fields) {
    if (std::find(fixed_keys.begin(), fixed_keys.end(), name) != fixed_keys.end()) {
      renamed.push_back("fields." + name);
      out.emplace_back(renamed.back(), value);
    }
  }
  if (renamed.empty()) {
    for (const auto& [name, value] : fields) out.emplace_back(name, value);
    return out;
  }
  for (const auto& [name, value] : fields) {
    const bool fixed = std::find(fixed_keys.begin(), fixed_keys.end(), name) != fixed_keys.end();
    const bool replaced = std::find(renamed.begin(), renamed.end(), name) != renamed.end();
    if (!fixed && !replaced) out.emplace_back(name, value);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tts::logging
