#include "storage/read/staged_value_lookup.h"

#include <algorithm>
#include <cmath>

#include "core/profile.h"
#include "storage/read/equality_seek.h"

namespace velkor::storage {
namespace {

std::string entry_name(const std::string& label, const std::string& property) {
  std::string out = label;
  out += '\0';
  out += property;
  return out;
}

// True when every node table of the snapshot carries an equality side-car
// of `property`: then a committed string lookup reads side-cars, not rows.
bool equality_sidecars_everywhere(const Snapshot& snap, std::string_view property) {
  std::vector<size_t> tables = snap.all_node_sst_positions();
  if (tables.empty()) return false;
  for (size_t position : tables) {
    const auto& list = snap.ssts()[position].equality_property_indices;
    if (std::none_of(list.begin(), list.end(), [&](const auto& d) { return d.property == property; })) return false;
  }
  return true;
}

StorageResult<std::shared_ptr<const LabelValueIndex>> committed_index(const Snapshot& committed,
                                                                      LabelValueIndexes& indexes,
                                                                      const std::string& label,
                                                                      const std::string& property) {
  if (auto index = indexes.get(committed.version(), label, property)) return index;
  VELKOR_ASSIGN_OR_RETURN(std::vector<NodeRecord> rows, committed.scan_label_nodes(label, std::nullopt, {}));
  auto index = std::make_shared<LabelValueIndex>();
  for (const NodeRecord& record : rows) {
    auto found = record.properties.find(property);
    if (found == record.properties.end()) continue;
    if (std::optional<std::string> key = value_key(found->second)) (*index)[*key].push_back(record.id);
  }
  indexes.insert(committed.version(), label, property, index);
  return std::shared_ptr<const LabelValueIndex>(std::move(index));
}

// The stored values that share `value`'s key: the value and, for an
// integral number exact as a double, the same number of the other kind.
std::vector<core::PropertyValue> key_forms(const core::PropertyValue& value) {
  constexpr double kExact = 9007199254740992.0;  // 2^53, as value_key
  std::vector<core::PropertyValue> forms{value};
  if (const int64_t* i = value.get_if<int64_t>()) {
    const double d = static_cast<double>(*i);
    if (std::fabs(d) <= kExact) forms.emplace_back(d);
  } else if (const double* f = value.get_if<double>()) {
    if (std::isfinite(*f) && std::trunc(*f) == *f && std::fabs(*f) <= kExact) {
      forms.emplace_back(static_cast<int64_t>(*f));
    }
  }
  return forms;
}

// The ids of committed nodes of `label` that may hold `value`.
StorageResult<std::vector<core::NodeId>> committed_candidates(WriterSession& session, const SessionCaches& caches,
                                                              const Snapshot& staged, const std::string& label,
                                                              const std::string& property,
                                                              const core::PropertyValue& value,
                                                              const std::string& key) {
  Snapshot committed(session.take_snapshot(), caches);
  if (staged.sst_cache()) committed.set_sst_cache(staged.sst_cache());
  std::vector<core::NodeId> ids;
  // A unique or indexed property is sought through the tables' seek
  // directories: a few ranged reads, where indexing the committed label
  // would scan all of it again after every commit.
  // The directories tell kinds apart where the key does not: an integral
  // number is sought as an integer and as a float.
  bool served = true;
  for (const core::PropertyValue& form : key_forms(value)) {
    VELKOR_ASSIGN_OR_RETURN(std::optional<std::vector<NodeRecord>> sought,
                            seek_nodes_by_value(committed, label, property, form, NodeLsn::kOmitted));
    if (!sought) {
      served = false;
      break;
    }
    for (const NodeRecord& record : *sought) ids.push_back(record.id);
  }
  if (served) {
    core::profile::record("staged_value_lookup.sought", 0);
    return ids;
  }
  ids.clear();
  const std::string* text = value.get_if<std::string>();
  if (text != nullptr && equality_sidecars_everywhere(committed, property)) {
    VELKOR_ASSIGN_OR_RETURN(std::vector<NodeRecord> found, committed.lookup_nodes_by_property(label, property, *text));
    for (const NodeRecord& record : found) ids.push_back(record.id);
    return ids;
  }
  if (caches.value_indexes == nullptr) {
    LabelValueIndexes local;
    VELKOR_ASSIGN_OR_RETURN(auto index, committed_index(committed, local, label, property));
    if (auto hit = index->find(key); hit != index->end()) ids = hit->second;
    return ids;
  }
  VELKOR_ASSIGN_OR_RETURN(auto index, committed_index(committed, *caches.value_indexes, label, property));
  if (auto hit = index->find(key); hit != index->end()) ids = hit->second;
  return ids;
}

}  // namespace

std::shared_ptr<const LabelValueIndex> LabelValueIndexes::get(uint64_t version, const std::string& label,
                                                              const std::string& property) const {
  std::lock_guard lock(mutex_);
  if (version != version_) return nullptr;
  auto it = entries_.find(entry_name(label, property));
  return it == entries_.end() ? nullptr : it->second;
}

void LabelValueIndexes::insert(uint64_t version, const std::string& label, const std::string& property,
                               std::shared_ptr<const LabelValueIndex> index) {
  std::lock_guard lock(mutex_);
  if (version < version_) return;
  if (version > version_) {
    entries_.clear();
    version_ = version;
  }
  entries_[entry_name(label, property)] = std::move(index);
}

StorageResult<std::optional<std::vector<NodeRecord>>> nodes_with_value(
    WriterSession& session, const SessionCaches& caches, const Snapshot& staged, std::string_view label,
    std::string_view property, const core::PropertyValue& value) {
  std::optional<std::string> key = value_key(value);
  if (!key) return std::optional<std::vector<NodeRecord>>();
  const std::string label_text(label), property_text(property);
  VELKOR_ASSIGN_OR_RETURN(std::vector<core::NodeId> ids,
                          committed_candidates(session, caches, staged, label_text, property_text, value, *key));
  if (!session.pending().empty()) {
    const auto& dict = session.label_dict().ids();
    if (auto label_id = dict.find(label); label_id != dict.end()) {
      VELKOR_ASSIGN_OR_RETURN(const StagedValueIndex* index, session.staged_values());
      const std::vector<core::NodeId>& staged_ids = index->find(label_id->second, property, *key);
      ids.insert(ids.end(), staged_ids.begin(), staged_ids.end());
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<NodeRecord> out;
  for (const core::NodeId& id : ids) {
    VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> node, staged.lookup_node(label, id));
    if (node) out.push_back(std::move(*node));
  }
  return std::optional<std::vector<NodeRecord>>(std::move(out));
}

}  // namespace velkor::storage
