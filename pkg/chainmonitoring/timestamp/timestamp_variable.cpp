// SPDX-License-Identifier: MIT
#include "pkg/chainmonitoring/timestamp/timestamp_variable.h"

namespace tts::chainmonitoring {

Timestamp NewTimeStamp(std::string itemName, std::string subItemName,
                       std::chrono::system_clock::time_point timeStamp) {
  return Timestamp(std::move(itemName), std::move(subItemName), timeStamp);
}

std::string Timestamp::GetName() const { return VariableName(ItemName, SubItemName); }

std::string Timestamp::GetValue() const {
  // floor rounds towards the past also before 1970, where duration_cast would cut towards zero:
  // -500 ms gives -1, not 0, and 1.9 s gives 1.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(TimeStamp.time_since_epoch());
  return std::to_string(seconds.count());
}

std::string Timestamp::Serialize() const {
  // Reusing GetValue keeps the spool line and the reported value identical.
  return SerializeColumns(kTypeName, ItemName, SubItemName, GetValue());
}

}  // namespace tts::chainmonitoring
