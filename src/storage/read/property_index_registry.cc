#include "storage/read/property_index_registry.h"

#include <mutex>

namespace velkor::storage {

std::shared_ptr<const UniqueValueIndex> PropertyIndexRegistry::get(uint64_t version, const std::string& label,
                                                                   const std::string& property) const {
  std::shared_lock lock(mutex_);
  if (version != version_) return nullptr;
  auto found = entries_.find({label, property});
  return found == entries_.end() ? nullptr : found->second;
}

void PropertyIndexRegistry::insert(uint64_t version, const std::string& label, const std::string& property,
                                   std::shared_ptr<const UniqueValueIndex> index) {
  std::unique_lock lock(mutex_);
  if (version < version_) return;
  if (version > version_) {
    entries_.clear();
    version_ = version;
  }
  entries_[{label, property}] = std::move(index);
}

void PropertyIndexRegistry::clear() {
  std::unique_lock lock(mutex_);
  entries_.clear();
}

size_t PropertyIndexRegistry::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

}  // namespace velkor::storage
