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
// name appears twice.
inline std::vector<std::pair<std::string, std::string_view>> OrderedFields(
    const Fields& fields, std::initializer_list<std::string_view> fixed_keys) {
  std::vector<std::pair<std::string, std::string_view>> out;
  out.reserve(fields.size());
  bool renamed = false;
  for (const auto& [name, value] : fields) {
    if (std::find(fixed_keys.begin(), fixed_keys.end(), name) != fixed_keys.end()) {
      out.emplace_back("fields." + name, value);
      renamed = true;
    } else {
      out.emplace_back(name, value);
    }
  }
  if (renamed) std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tts::logging
