#include "storage/read/mem_seek_index.h"

#include <algorithm>
#include <optional>

#include "core/write_record.h"
#include "storage/read/mem_node_walk.h"
#include "storage/read/read_deadline.h"
#include "storage/sst/equality_seek_index.h"

namespace velkor::storage {

namespace {

// Changes an index holds before its base is built again: at least this
// many, and at most as many as the base's entries, so the rebuilds of a
// growing memtable cost a constant per entry and a seek's scan of the
// changes is never longer than a walk of the map.
constexpr size_t kLeastChanges = 256;

MemSeekRef ref_of(const core::NodeId& id, const MemEntry& entry) {
  if (entry.value.is_tombstone()) return MemSeekRef{id, {}, nullptr, 0};
  const std::string_view bytes = entry.value.record();
  return MemSeekRef{id, entry.value.shared_record(), bytes.data(), bytes.size()};
}

// Whether `ref` was met at the very bytes of `entry` (both tombstones, or
// the same record bytes).
bool same_record(const MemSeekRef& ref, const MemEntry& entry) {
  if (entry.value.is_tombstone()) return ref.data == nullptr;
  if (ref.data == nullptr) return false;
  const RecordBytes& buffer = entry.value.shared_record();
  const std::string_view bytes = entry.value.record();
  return !ref.buffer.owner_before(buffer) && !buffer.owner_before(ref.buffer) && ref.data == bytes.data() &&
         ref.size == bytes.size();
}

// The value key of a live record: none when not of the label or without a
// seekable value.
StorageResult<std::optional<std::string>> key_of(const MemEntry& entry, const core::NameInterner& labels,
                                                 std::string_view label, std::string_view property) {
  auto decoded = core::decode_node_json(entry.value.record());
  if (!decoded.ok()) return core::Err(StorageError(std::move(decoded).error()));
  if (!core::labels_contain(decoded->labels, labels.ids(), label)) return std::optional<std::string>();
  auto found = decoded->properties.find(property);
  if (found == decoded->properties.end()) return std::optional<std::string>();
  return seek_key(0, found->second);
}

StorageResult<MemSeekBase> build_base(const MemMap& map, const core::NameInterner& labels, std::string_view label,
                                      std::string_view property) {
  MemSeekBase out;
  out.label_count = labels.size();
  VELKOR_TRY(walk_mem_nodes(map, [&](const core::NodeId& id, const MemEntry& entry) -> StorageResult<void> {
    out.refs.push_back(ref_of(id, entry));
    if (entry.value.is_tombstone()) return {};
    VELKOR_ASSIGN_OR_RETURN(std::optional<std::string> key, key_of(entry, labels, label, property));
    if (key) out.ids[std::move(*key)].push_back(id);
    return {};
  }));
  return out;
}

}  // namespace

std::vector<core::NodeId> MemSeekIndex::find(std::string_view key) const {
  std::vector<core::NodeId> out;
  if (auto hit = base->ids.find(std::string(key)); hit != base->ids.end()) {
    // The base's ids the changes leave as they were.
    size_t c = 0;
    for (const core::NodeId& id : hit->second) {
      while (c < changes.size() && changes[c].ref.id < id) ++c;
      if (c < changes.size() && changes[c].ref.id == id) continue;
      out.push_back(id);
    }
  }
  const size_t from_base = out.size();
  for (const Change& change : changes) {
    if (change.key && *change.key == key) out.push_back(change.ref.id);
  }
  std::inplace_merge(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(from_base), out.end());
  return out;
}

std::map<std::string, std::vector<core::NodeId>> MemSeekIndex::entries() const {
  std::map<std::string, std::vector<core::NodeId>> out;
  for (const auto& [key, ids] : base->ids) {
    if (std::vector<core::NodeId> found = find(key); !found.empty()) out.emplace(key, std::move(found));
  }
  for (const Change& change : changes) {
    if (change.key && !out.contains(*change.key)) out.emplace(*change.key, find(*change.key));
  }
  return out;
}

StorageResult<MemSeekIndex> build_mem_seek_index(const MemMap& map, const core::NameInterner& labels,
                                                 std::string_view label, std::string_view property,
                                                 const MemSeekIndex* before) {
  MemSeekIndex out;
  // A label added since leaves the earlier reads' label tests unproven.
  if (before != nullptr && before->base->label_count != labels.size()) before = nullptr;
  if (before != nullptr) {
    const MemSeekBase& base = *before->base;
    const size_t most = std::max(kLeastChanges, base.refs.size());
    size_t b = 0;  // the next of base.refs to compare
    size_t c = 0;  // the next of before->changes to compare
    bool too_many = false;
    auto gone_before = [&](const core::NodeId& id) {
      for (; b < base.refs.size() && base.refs[b].id < id; ++b) {
        out.changes.push_back(MemSeekIndex::Change{MemSeekRef{base.refs[b].id, {}, nullptr, 0}, nullptr});
      }
    };
    auto walked = walk_mem_nodes(map, [&](const core::NodeId& id, const MemEntry& entry) -> StorageResult<void> {
      if (too_many) return {};
      gone_before(id);
      if (b < base.refs.size() && base.refs[b].id == id) {
        if (same_record(base.refs[b++], entry)) return {};
      }
      MemSeekIndex::Change change{ref_of(id, entry), nullptr};
      while (c < before->changes.size() && before->changes[c].ref.id < id) ++c;
      if (c < before->changes.size() && before->changes[c].ref.id == id &&
          same_record(before->changes[c].ref, entry)) {
        change.key = before->changes[c].key;
      } else if (!entry.value.is_tombstone()) {
        VELKOR_ASSIGN_OR_RETURN(std::optional<std::string> key, key_of(entry, labels, label, property));
        if (key) change.key = std::make_shared<const std::string>(std::move(*key));
      }
      out.changes.push_back(std::move(change));
      too_many = out.changes.size() > most;
      return {};
    });
    VELKOR_TRY(std::move(walked));
    if (!too_many) {
      for (; b < base.refs.size(); ++b) {
        out.changes.push_back(MemSeekIndex::Change{MemSeekRef{base.refs[b].id, {}, nullptr, 0}, nullptr});
      }
      if (out.changes.size() <= most) {
        out.base = before->base;
        return out;
      }
    }
    out.changes.clear();
  }
  VELKOR_ASSIGN_OR_RETURN(MemSeekBase base, build_base(map, labels, label, property));
  out.base = std::make_shared<const MemSeekBase>(std::move(base));
  return out;
}

StorageResult<std::shared_ptr<const MemSeekIndex>> MemSeekIndexes::get(const std::shared_ptr<const MemMap>& map,
                                                                       const core::NameInterner& labels,
                                                                       std::string_view label,
                                                                       std::string_view property) {
  // The most recent build for this label and property, of any map: its
  // base and what it read spare this build the records both maps share.
  std::shared_ptr<const MemSeekIndex> earlier;
  {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.label != label || entry.property != property) continue;
      if (entry.map.lock() == map) return entry.index;
      if (!earlier) earlier = entry.index;
    }
  }
  VELKOR_ASSIGN_OR_RETURN(MemSeekIndex built, build_mem_seek_index(*map, labels, label, property, earlier.get()));
  auto index = std::make_shared<const MemSeekIndex>(std::move(built));
  std::lock_guard lock(mutex_);
  entries_.push_front(Entry{map, std::string(label), std::string(property), index});
  while (entries_.size() > kKept) entries_.pop_back();
  return index;
}

}  // namespace velkor::storage
