// SPDX-License-Identifier: MIT
#include "pkg/chainmonitoring/chainmonitoring.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "pkg/logging/logging.h"

namespace tts::chainmonitoring {

namespace {
// The registry of the process. Published with release order once it is
// built, so a reader that sees it set sees all of it; deliberately never
// freed, since background threads use it until the process ends.
std::atomic<ChainMonitoring*> singleInstance{nullptr};
sync::Mutex lock;  // guards the creation of singleInstance
}  // namespace

// Delegates so that one NewCancelContext result supplies both ctx_ and cancel_. Two separate calls
// would give them different states, and Stop would never wake a thread waiting on GetContext.
ChainMonitoring::ChainMonitoring(Clock clock) : ChainMonitoring(std::move(clock), NewCancelContext()) {}

ChainMonitoring::ChainMonitoring(Clock clock, ContextWithCancel signal)
    : ctx_(std::move(signal.ctx)), cancel_(std::move(signal.cancel)), clock_(std::move(clock)) {}

ChainMonitoring& ChainMonitoring::GetInstance() {
  // Once the registry exists, callers return here without taking the lock.
  if (ChainMonitoring* instance = singleInstance.load(std::memory_order_acquire)) return *instance;
  sync::MutexLock guard(lock);
  // Tested again under the lock: two threads may both have seen null above, and the second must
  // not build another registry. Relaxed order is enough here, as the mutex already orders the two.
  if (singleInstance.load(std::memory_order_relaxed) == nullptr) {
    singleInstance.store(new ChainMonitoring(), std::memory_order_release);
  }
  return *singleInstance.load(std::memory_order_relaxed);
}

tl::expected<void, types::Error> ChainMonitoring::SetSpoolDirectory(const std::string& directory) {
  struct stat st;
  // errno has a meaning only after a failed stat, hence the order of the tests. A failure other
  // than ENOENT still stores the directory.
  if (::stat(directory.c_str(), &st) != 0 && errno == ENOENT) {
    return tl::make_unexpected(types::Error("spool directory doesn't exist"));
  }
  spoolDirectory_ = directory;
  return {};
}

void ChainMonitoring::AddVariable(const Variable& variable) {
  sync::MutexLock guard(variableLock_);
  // With a duplicate name both entries stay listed, but later updates reach only the first.
  spoolVariables_.push_back(variable.Clone());
}

std::pair<size_t, Variable*> ChainMonitoring::findVariableByName(const std::string& itemName,
                                                                 const std::string& subItemName) const {
  for (size_t i = 0; i < spoolVariables_.size(); ++i) {
    if (spoolVariables_[i]->GetName() == VariableName(itemName, subItemName)) {
      return {i, spoolVariables_[i].get()};
    }
  }
  // Position 0 is also a valid index, so callers must test the pointer and not the position.
  return {0, nullptr};
}

template <typename Kind, typename Value>
void ChainMonitoring::updateVariable(const std::string& itemName, const std::string& subItemName,
                                     Value value) {
  // Held from the search to the change, so two threads updating the same new name cannot both
  // append it.
  sync::MutexLock guard(variableLock_);
  auto [position, found] = findVariableByName(itemName, subItemName);
  if (found == nullptr) {
    logging::Debugf("Adding name chain monitoring {} var for {},{}", Kind::kTypeName, itemName, subItemName);
    spoolVariables_.push_back(std::make_unique<Kind>(itemName, subItemName, std::move(value)));
    return;
  }
  auto* same_kind = dynamic_cast<Kind*>(found);
  if (same_kind == nullptr) {
    // Changing the kind of a published series would confuse whoever graphs
    // it; keep the registered variable.
    logging::Warnf("chain monitoring var {} is a {}, not a {}: update ignored", found->GetName(),
                   found->TypeName(), Kind::kTypeName);
    return;
  }
  // Copies the old variable so that whatever it holds besides Value carries over. The result takes
  // the same slot, which keeps the list order; found and same_kind dangle after that assignment.
  Kind updated = *same_kind;
  updated.Value = std::move(value);
  spoolVariables_[position] = std::make_unique<Kind>(std::move(updated));
}

void ChainMonitoring::UpdateGaugeVariable(const std::string& itemName, const std::string& subItemName,
                                          double value) {
  updateVariable<Gauge>(itemName, subItemName, value);
}

void ChainMonitoring::UpdateStringVariable(const std::string& itemName, const std::string& subItemName,
                                           const std::string& value) {
  updateVariable<String>(itemName, subItemName, value);
}

std::vector<std::unique_ptr<Variable>> ChainMonitoring::Variables() const {
  sync::MutexLock guard(variableLock_);
  std::vector<std::unique_ptr<Variable>> copies;
  copies.reserve(spoolVariables_.size());
  // Cloned under the lock, so the caller can read the copies while updates go on.
  for (const auto& variable : spoolVariables_) copies.push_back(variable->Clone());
  return copies;
}

}  // namespace tts::chainmonitoring
