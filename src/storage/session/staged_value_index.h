// File: storage/session/staged_value_index.h
//
// StagedValueIndex: which staged node puts held a property value, so that a
// statement finds the nodes it staged with a value by one lookup instead of
// a scan of the label (MERGE matches, unique checks).
//
//   StagedValueIndex index;
//   index.catch_up(batch, labels);                        // before a lookup
//   for (const core::NodeId& id : index.find(label_id, "name", *value_key(v))) ...
//
// The index only grows: a put that a later mutation of the same node
// replaced, or that a rollback dropped, stays listed. Its ids are
// candidates, each confirmed by a read of the node in the staged view;
// every node whose newest staged put holds the value is among them.
// catch_up indexes the entries staged since its last call (each entry
// once, decoded once), so a batch nobody looks into costs nothing.
//
// Value keys: value_key gives one text per value such that values equal as
// stored values or as MERGE compares them (an integer and an integral float
// up to 2^53 in magnitude) share a key; kinds without a key are not indexed
// and are looked up by scanning.
//
// Thread safety: owned by the writer session, used under its lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/memtable/staged_list.h"
#include "storage/storage_error.h"

namespace velkor::storage {

// The index key of a Bool, I64, F64 or Str value; nothing for other kinds.
std::optional<std::string> value_key(const core::PropertyValue& value);

class StagedValueIndex {
 public:
  // Indexes the node puts of `staged` from the first one not yet indexed.
  // Corrupted-record errors are those of decoding a staged record.
  StorageResult<void> catch_up(const StagedList& staged);
  // Forgets entries past the first `length` were indexed (a rollback), so
  // that the entries staged in their place are indexed in turn.
  void truncate(size_t length) { indexed_ = std::min(indexed_, length); }
  // After a commit emptied the batch: the committed entries stay listed,
  // and the next batch is indexed from its start.
  void restart() { indexed_ = 0; }
  void clear();

  // Ids of the nodes whose staged put carried label `label_id` and
  // `property` with the value of key `key` (candidates; see above).
  const std::vector<core::NodeId>& find(uint32_t label_id, std::string_view property, std::string_view key) const;
  size_t indexed() const { return indexed_; }
  // The ids listed in all (an id under several slots counts each time).
  size_t listed() const { return listed_; }

 private:
  static std::string slot(uint32_t label_id, std::string_view property, std::string_view key);

  std::unordered_map<std::string, std::vector<core::NodeId>> ids_;
  size_t indexed_ = 0;
  size_t listed_ = 0;
};

}  // namespace velkor::storage
