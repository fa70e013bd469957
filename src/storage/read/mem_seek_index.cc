#include "storage/read/mem_seek_index.h"

#include "core/write_record.h"
#include "storage/read/read_deadline.h"
#include "storage/sst/equality_seek_index.h"

namespace velkor::storage {

StorageResult<MemSeekIndex> build_mem_seek_index(const MemMap& map, const core::NameInterner& labels,
                                                 std::string_view label, std::string_view property) {
  MemSeekIndex out;
  uint32_t since_check = 0;
  for (auto it = map.begin(); it.valid(); it.next()) {
    if (!it.key().is_node()) break;  // node keys sort first
    // A large memtable is a long walk: the statement may stop during it.
    if (++since_check == 1024) {
      since_check = 0;
      VELKOR_TRY(check_read_deadline());
    }
    const MemEntry& entry = it.value();
    if (entry.value.is_tombstone()) continue;
    auto decoded = core::decode_node_json(entry.value.record());
    if (!decoded.ok()) return core::Err(StorageError(std::move(decoded).error()));
    if (!core::labels_contain(decoded->labels, labels.ids(), label)) continue;
    auto found = decoded->properties.find(property);
    if (found == decoded->properties.end()) continue;
    if (std::optional<std::string> key = seek_key(0, found->second)) out[*key].push_back(it.key().id);
  }
  return out;
}

StorageResult<std::shared_ptr<const MemSeekIndex>> MemSeekIndexes::get(const std::shared_ptr<const MemMap>& map,
                                                                       const core::NameInterner& labels,
                                                                       std::string_view label,
                                                                       std::string_view property) {
  {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.label == label && entry.property == property && entry.map.lock() == map) return entry.index;
    }
  }
  VELKOR_ASSIGN_OR_RETURN(MemSeekIndex built, build_mem_seek_index(*map, labels, label, property));
  auto index = std::make_shared<const MemSeekIndex>(std::move(built));
  std::lock_guard lock(mutex_);
  entries_.push_front(Entry{map, std::string(label), std::string(property), index});
  while (entries_.size() > kKept) entries_.pop_back();
  return index;
}

}  // namespace velkor::storage
