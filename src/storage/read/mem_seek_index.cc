#include "storage/read/mem_node_walk.h"
#include "storage/read/mem_seek_index.h"

#include "core/write_record.h"
#include "storage/read/read_deadline.h"
#include "storage/sst/equality_seek_index.h"

namespace velkor::storage {

namespace {

// Whether `read` is what the same record bytes as `value`'s gave.
bool same_record(const MemSeekMemo::Read& read, const MemValue& value) {
  const RecordBytes& buffer = value.shared_record();
  const std::string_view bytes = value.record();
  return !read.buffer.owner_before(buffer) && !buffer.owner_before(read.buffer) && read.data == bytes.data() &&
         read.size == bytes.size();
}

}  // namespace

StorageResult<MemSeekIndex> build_mem_seek_index(const MemMap& map, const core::NameInterner& labels,
                                                 std::string_view label, std::string_view property,
                                                 const MemSeekMemo* before, MemSeekMemo* after) {
  MemSeekIndex out;
  // A label added since leaves the earlier reads' label tests unproven.
  if (before != nullptr && before->label_count != labels.size()) before = nullptr;
  if (after != nullptr) {
    after->reads.clear();
    after->label_count = labels.size();
  }
  size_t known = 0;  // the next of before->reads to compare
  VELKOR_TRY(walk_mem_nodes(map, [&](const core::NodeId& id, const MemEntry& entry) -> StorageResult<void> {
    if (entry.value.is_tombstone()) return {};
    std::optional<std::string> key;
    if (before != nullptr) {
      while (known < before->reads.size() && before->reads[known].id < id) ++known;
    }
    if (before != nullptr && known < before->reads.size() && before->reads[known].id == id &&
        same_record(before->reads[known], entry.value)) {
      key = before->reads[known].key;
    } else {
      auto decoded = core::decode_node_json(entry.value.record());
      if (!decoded.ok()) return core::Err(StorageError(std::move(decoded).error()));
      if (core::labels_contain(decoded->labels, labels.ids(), label)) {
        auto found = decoded->properties.find(property);
        if (found != decoded->properties.end()) key = seek_key(0, found->second);
      }
    }
    if (key) out[*key].push_back(id);
    if (after != nullptr) {
      const std::string_view bytes = entry.value.record();
      after->reads.push_back(MemSeekMemo::Read{id, entry.value.shared_record(), bytes.data(), bytes.size(), std::move(key)});
    }
    return {};
  }));
  return out;
}

StorageResult<std::shared_ptr<const MemSeekIndex>> MemSeekIndexes::get(const std::shared_ptr<const MemMap>& map,
                                                                       const core::NameInterner& labels,
                                                                       std::string_view label,
                                                                       std::string_view property) {
  // The most recent build for this label and property, of any map: what
  // it read spares this build the records both maps share.
  std::shared_ptr<const MemSeekMemo> earlier;
  {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.label != label || entry.property != property) continue;
      if (entry.map.lock() == map) return entry.index;
      if (!earlier) earlier = entry.memo;
    }
  }
  auto memo = std::make_shared<MemSeekMemo>();
  VELKOR_ASSIGN_OR_RETURN(MemSeekIndex built,
                          build_mem_seek_index(*map, labels, label, property, earlier.get(), memo.get()));
  auto index = std::make_shared<const MemSeekIndex>(std::move(built));
  std::lock_guard lock(mutex_);
  entries_.push_front(Entry{map, std::string(label), std::string(property), index, std::move(memo)});
  while (entries_.size() > kKept) entries_.pop_back();
  return index;
}

}  // namespace velkor::storage
