/*
 * Builds a hash table from text to node id, and keeps such tables in a map under a single version
 * number. A table is filled in its constructor and only read afterwards, so find takes no lock;
 * the registry's mutex covers just its map and version. insert moves that version forward and get
 * answers only on an exact match, so entries of two versions never sit side by side.
 */
#include "storage/read/property_index_registry.h"

#include <bit>
#include <functional>
#include <mutex>

namespace velkor::storage {

uint64_t UniqueValueIndex::hash_of(std::string_view text) {
  return static_cast<uint64_t>(std::hash<std::string_view>()(text)) * 0x9E3779B97F4A7C15ULL;
}

UniqueValueIndex::UniqueValueIndex(std::vector<std::string_view> texts, std::vector<core::NodeId> ids,
                                   std::shared_ptr<const void> holder)
    : texts_(std::move(texts)), ids_(std::move(ids)), holder_(std::move(holder)) {
  // At most half the slots fill, so a probe always meets an empty one and stops. The shift keeps
  // the hash's top bits as the slot number: 9 texts give capacity 32 and shift 59, leaving five
  // bits.
  const size_t capacity = std::bit_ceil(std::max<size_t>(16, texts_.size() * 2));
  slots_.assign(capacity, 0);
  shift_ = 64 - std::countr_zero(capacity);
  for (size_t i = 0; i < texts_.size(); ++i) {
    size_t slot = static_cast<size_t>(hash_of(texts_[i]) >> shift_);
    while (slots_[slot] != 0 && texts_[slots_[slot] - 1] != texts_[i]) slot = (slot + 1) & (capacity - 1);
    slots_[slot] = static_cast<uint32_t>(i + 1);  // a later equal text takes the slot over
  }
}

std::optional<core::NodeId> UniqueValueIndex::find(std::string_view text) const {
  size_t slot = static_cast<size_t>(hash_of(text) >> shift_);
  while (slots_[slot] != 0) {
    if (texts_[slots_[slot] - 1] == text) return ids_[slots_[slot] - 1];
    slot = (slot + 1) & (slots_.size() - 1);
  }
  return std::nullopt;
}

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

// version_ stays as it was, so an insert built from an older version is still refused afterwards.
void PropertyIndexRegistry::clear() {
  std::unique_lock lock(mutex_);
  entries_.clear();
}

size_t PropertyIndexRegistry::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

}  // namespace velkor::storage
