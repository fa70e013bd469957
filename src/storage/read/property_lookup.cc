// Node lookups by property value through the side-car indexes of the node
// tables, falling back to the label scan when a table lacks the side-car.
// Equality lookups first try the tables' seek directories
// (equality_seek.h), which read one block where the equality index is
// decoded whole.
//
// Unique lookups try the seek directories first (equality_seek.h). Through
// the listed side-cars they gather every candidate id (memtable puts of the label with
// the value, and each table's side-car hit) and confirm them newest first
// with lookup_node. Side-cars are per table, not per label: a table of
// another label may map the same value to a node of that label, and a
// single "best" candidate could hide the asked label's node behind it.
#include <algorithm>
#include <set>

#include "core/profile.h"
#include "core/write_record.h"
#include "storage/read/equality_seek.h"
#include "storage/read/label_value_scan.h"
#include "storage/read/sidecar_index.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {
namespace {

bool has_string(const core::PropertyMap& properties, std::string_view property, std::string_view value) {
  auto found = properties.find(property);
  if (found == properties.end()) return false;
  const std::string* text = found->second.get_if<std::string>();
  return text != nullptr && *text == value;
}

template <class Descriptor>
const Descriptor* sidecar_for(const std::vector<Descriptor>& list, std::string_view property) {
  for (const Descriptor& d : list) {
    if (d.property == property) return &d;
  }
  return nullptr;
}

// A memtable put of `label` whose `property` is the string `value`.
StorageResult<bool> mem_put_matches(const Snapshot& snap, const MemEntry& entry, std::string_view label,
                                    std::string_view property, std::string_view value) {
  if (entry.value.is_tombstone()) return false;
  auto decoded = core::decode_node_json(entry.value.record());
  if (!decoded.ok()) return core::Err(StorageError(std::move(decoded).error()));
  return core::labels_contain(decoded->labels, snap.label_dict().ids(), label) &&
         has_string(decoded->properties, property, value);
}

struct UniqueCandidate {
  uint64_t lsn = 0;
  core::NodeId id;
};

}  // namespace

StorageResult<std::optional<NodeRecord>> Snapshot::lookup_node_by_property(std::string_view label,
                                                                           std::string_view property,
                                                                           std::string_view value) const {
  core::profile::ProfileSpan span("Snapshot::lookup_node_by_property");
  std::string label_text(label), property_text(property);
  if (property_indexes_) {
    if (auto index = property_indexes_->get(version(), label_text, property_text)) {
      std::optional<core::NodeId> found = index->find(value);
      if (!found) return std::optional<NodeRecord>();
      return lookup_node(label, *found);
    }
  }

  // Tables flushed with the property unique (or indexed) carry a seek
  // directory of it, read by ranges: a few small reads where the listed
  // side-car is fetched and decoded whole. Of several matches (none under
  // the constraint), the greatest id answers, as the scan below gives.
  VELKOR_ASSIGN_OR_RETURN(std::optional<std::vector<NodeRecord>> sought,
                          seek_nodes_by_value(*this, label, property, core::PropertyValue(std::string(value))));
  if (sought) {
    if (sought->empty()) return std::optional<NodeRecord>();
    return std::optional<NodeRecord>(std::move(sought->back()));
  }

  std::vector<size_t> tables = all_node_sst_positions();
  bool sidecars = !tables.empty();
  for (size_t position : tables) {
    sidecars = sidecars && sidecar_for(ssts()[position].unique_property_indices, property) != nullptr;
  }

  if (!sidecars) {
    // The one column, through the scan columns (typed side-cars where the
    // tables have them), not a whole record per node: the same live nodes
    // in ascending id order, so the last of equal texts wins as before.
    const std::string names[] = {property_text};
    VELKOR_ASSIGN_OR_RETURN(LabelValues scanned, scan_label_values(*this, label, names, {}, /*with_ids=*/true));
    auto values = std::make_shared<const LabelValues>(std::move(scanned));
    std::vector<std::string_view> texts;
    std::vector<core::NodeId> ids;
    std::optional<core::NodeId> answer;
    for (size_t row = 0; row < values->rows; ++row) {
      const core::PropertyValue* held = values->value(0, row);
      const std::string* text = held == nullptr ? nullptr : held->get_if<std::string>();
      if (text == nullptr) continue;
      texts.push_back(*text);
      ids.push_back(values->ids[row]);
      if (*text == value) answer = values->ids[row];
    }
    if (property_indexes_) {
      property_indexes_->insert(version(), label_text, property_text,
                                std::make_shared<const UniqueValueIndex>(std::move(texts), std::move(ids), values));
    }
    if (!answer) return std::optional<NodeRecord>();
    return lookup_node(label, *answer);
  }

  core::profile::ProfileSpan sidecar_span("Snapshot::lookup_node_by_property.sidecar");
  std::vector<UniqueCandidate> candidates;
  VELKOR_TRY(for_each_mem_entry(true, [&](const MemKey& key, const MemEntry& entry) -> StorageResult<void> {
    VELKOR_ASSIGN_OR_RETURN(bool matches, mem_put_matches(*this, entry, label, property, value));
    if (matches) candidates.push_back(UniqueCandidate{entry.lsn, key.id});
    return {};
  }));
  for (size_t position : tables) {
    const SstDescriptor& table = ssts()[position];
    const auto* sidecar = sidecar_for(table.unique_property_indices, property);
    VELKOR_ASSIGN_OR_RETURN(std::string path, sst_object_path(sidecar->path));
    VELKOR_ASSIGN_OR_RETURN(SharedBytes bytes, fetch_object_inner(path));
    VELKOR_ASSIGN_OR_RETURN(UniqueSidecar decoded, checked_unique_sidecar(*sidecar, *bytes));
    if (auto hit = decoded.find(value); hit != decoded.end()) {
      candidates.push_back(UniqueCandidate{table.max_lsn, hit->second});
    }
  }
  // Newest first; on equal LSNs the memtable before tables, lower positions first.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const UniqueCandidate& a, const UniqueCandidate& b) { return a.lsn > b.lsn; });
  std::set<core::NodeId> tried;
  for (const UniqueCandidate& candidate : candidates) {
    if (!tried.insert(candidate.id).second) continue;
    VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> node, lookup_node(label, candidate.id));
    if (node && has_string(node->properties, property, value)) return node;
  }
  return std::optional<NodeRecord>();
}

StorageResult<std::vector<NodeRecord>> Snapshot::lookup_nodes_by_property(std::string_view label,
                                                                          std::string_view property,
                                                                          std::string_view value) const {
  core::profile::ProfileSpan span("Snapshot::lookup_nodes_by_property");
  VELKOR_ASSIGN_OR_RETURN(std::optional<std::vector<NodeRecord>> sought,
                          seek_nodes_by_value(*this, label, property, core::PropertyValue(std::string(value))));
  if (sought) return std::move(*sought);
  std::vector<size_t> tables = all_node_sst_positions();
  bool sidecars = !tables.empty();
  for (size_t position : tables) {
    sidecars = sidecars && sidecar_for(ssts()[position].equality_property_indices, property) != nullptr;
  }
  std::vector<NodeRecord> out;
  if (!sidecars) {
    VELKOR_ASSIGN_OR_RETURN(std::vector<NodeRecord> records, scan_label_nodes(label, std::nullopt, {}));
    for (NodeRecord& record : records) {
      if (has_string(record.properties, property, value)) out.push_back(std::move(record));
    }
    return out;
  }

  core::profile::ProfileSpan sidecar_span("Snapshot::lookup_nodes_by_property.sidecar");
  std::set<core::NodeId> ids;
  VELKOR_TRY(for_each_mem_entry(true, [&](const MemKey& key, const MemEntry& entry) -> StorageResult<void> {
    VELKOR_ASSIGN_OR_RETURN(bool matches, mem_put_matches(*this, entry, label, property, value));
    if (matches) ids.insert(key.id);
    return {};
  }));
  for (size_t position : tables) {
    const auto* sidecar = sidecar_for(ssts()[position].equality_property_indices, property);
    VELKOR_ASSIGN_OR_RETURN(std::string path, sst_object_path(sidecar->path));
    VELKOR_ASSIGN_OR_RETURN(SharedBytes bytes, fetch_object_inner(path));
    VELKOR_ASSIGN_OR_RETURN(EqualitySidecar decoded, checked_equality_sidecar(*sidecar, *bytes));
    if (auto hit = decoded.find(value); hit != decoded.end()) ids.insert(hit->second.begin(), hit->second.end());
  }
  for (const core::NodeId& id : ids) {
    VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> node, lookup_node(label, id));
    if (node && has_string(node->properties, property, value)) out.push_back(std::move(*node));
  }
  return out;
}

}  // namespace velkor::storage
