/*
 * Finds the nodes that may hold given property values by gathering candidate ids and reading them
 * in the staged view. For each wanted value, nodes_with_values takes committed ids from the memo
 * if it has them, else from seeks, side-cars, a column pass or a hashed index, tried in that
 * order, and adds the ids of the session's staged value index. The shortest list wins and is read.
 * A list may hold too many ids but must not miss one, since no later step adds any. A statement
 * with many values can call look_up_committed_values first to fill the memo.
 */
#include "storage/read/staged_value_lookup.h"

#include <algorithm>
#include <cmath>

#include "core/profile.h"
#include "storage/read/equality_seek.h"
#include "storage/read/label_value_scan.h"
#include "storage/read/typed_value_probe.h"

namespace velkor::storage {
namespace {

// The zero byte keeps pairs apart that would join to the same text: ("ab", "c") and ("a", "bc")
// would both give "abc". This relies on labels holding no zero byte themselves.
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
  // With no tables the loop below would find nothing missing and answer true, so this case is
  // settled first.
  if (tables.empty()) return false;
  for (size_t position : tables) {
    const auto& list = snap.ssts()[position].equality_property_indices;
    if (std::none_of(list.begin(), list.end(), [&](const auto& d) { return d.property == property; })) return false;
  }
  return true;
}

// The committed value index of (label, property): one built at `oldest` or
// later, or one built now from the property's column alone, each distinct
// stored value keyed once.
StorageResult<std::shared_ptr<const LabelValueIndex>> committed_index(const Snapshot& committed,
                                                                      LabelValueIndexes& indexes,
                                                                      uint64_t oldest, const std::string& label,
                                                                      const std::string& property) {
  // The index found may be older than the committed state, as long as it isn't older than
  // `oldest`; the caller must then add the nodes put since from the staged value index.
  if (auto index = indexes.get(oldest, label, property)) return index;
  const std::string names[] = {property};
  VELKOR_ASSIGN_OR_RETURN(LabelValues values, scan_label_values(committed, label, names, {}, /*with_ids=*/true));
  const std::vector<const core::PropertyValue*>& dictionary = values.dictionaries[0];
  std::vector<std::optional<uint64_t>> hashes(dictionary.size());
  // Entry 0 is passed over and keeps no hash, like null entries and values without a key; rows
  // with such codes get no index entry below.
  for (size_t e = 1; e < dictionary.size(); ++e) {
    if (dictionary[e] == nullptr) continue;
    if (std::optional<std::string> key = value_key(*dictionary[e])) hashes[e] = LabelValueIndex::hash_key(*key);
  }
  std::vector<LabelValueIndex::Entry> entries;
  entries.reserve(values.rows);
  for (size_t k = 0; k < values.rows; ++k) {
    if (const std::optional<uint64_t>& hash = hashes[values.codes[0][k]]) entries.push_back({*hash, values.ids[k]});
  }
  auto index = std::make_shared<const LabelValueIndex>(std::move(entries));
  core::profile::record("staged_value_lookup.index_built", 0);
  // insert gets its own reference, so the pointer can be moved out afterwards, and the caller's
  // index outlives a later eviction from the cache.
  indexes.insert(committed.version(), oldest, label, property, index);
  return std::shared_ptr<const LabelValueIndex>(std::move(index));
}

// The candidate ids of one wanted value: committed ones (sought, or listed
// by the label's committed value index) and staged ones.
struct Candidates {
  std::vector<core::NodeId> sought;
  std::shared_ptr<const LabelValueIndex> index;  // keeps `listed` alive
  std::span<const core::NodeId> listed;
  const std::vector<core::NodeId>* staged = nullptr;

  // An upper bound, not a count of nodes: an id both committed and staged counts twice. Three
  // sought and two staged ids give 5 even if the two are among the three.
  size_t size() const { return sought.size() + listed.size() + (staged != nullptr ? staged->size() : 0); }
};

// The committed nodes of `label` that may hold `value`, into `out`; an
// index built at a version before the committed one lists the nodes that
// may have held it then, and the session's staged value index those put
// since (see WriterSession::committed_puts_from).
StorageResult<void> committed_candidates(WriterSession& session, const Snapshot& committed, const SessionCaches& caches,
                                         const std::string& label, const std::string& property,
                                         const core::PropertyValue& value, const std::string& key,
                                         Candidates& out) {
  // A unique or indexed property is sought through the tables' seek
  // directories: a few ranged reads, where indexing the committed label
  // would scan all of it again after every commit.
  bool sought = true;
  for (const core::PropertyValue& form : stored_forms(value)) {
    VELKOR_ASSIGN_OR_RETURN(std::optional<std::vector<NodeRecord>> found,
                            seek_nodes_by_value(committed, label, property, form, NodeLsn::kOmitted));
    if (!found) {
      // One form that can't be sought spoils the whole attempt. The ids found for earlier forms
      // are dropped, as they cover only part of the value's stored forms and the ways below look
      // for the value afresh.
      sought = false;
      out.sought.clear();
      break;
    }
    for (const NodeRecord& record : *found) out.sought.push_back(record.id);
  }
  if (sought) {
    core::profile::record("staged_value_lookup.sought", 0);
    return {};
  }
  const std::string* text = value.get_if<std::string>();
  if (text != nullptr && equality_sidecars_everywhere(committed, property)) {
    VELKOR_ASSIGN_OR_RETURN(std::vector<NodeRecord> found, committed.lookup_nodes_by_property(label, property, *text));
    for (const NodeRecord& record : found) out.sought.push_back(record.id);
    return {};
  }
  // Without a kept index, the first few statements pass over the
  // property's column for their value instead of indexing the label.
  LabelValueIndexes* indexes = caches.value_indexes.get();
  // When the session isn't following committed puts, only an index of the present version will do.
  // With the committed state at version 8, an index built at 5 is accepted if puts are followed
  // from 5, but refused if not, as `oldest` is then 8.
  const uint64_t oldest = session.committed_puts_from().value_or(committed.version());
  // take_pass comes last in the condition because it counts: a pass is used up only if no kept
  // index could answer. Without an index cache the column pass is tried every time.
  if (indexes == nullptr || (indexes->get(oldest, label, property) == nullptr && indexes->take_pass(label, property))) {
    const core::PropertyValue one[] = {value};
    VELKOR_ASSIGN_OR_RETURN(std::optional<ProbedIds> probed, probe_typed_values(committed, label, property, one));
    if (probed) {
      out.sought = std::move((*probed)[0]);
      return {};
    }
  }
  if (indexes == nullptr) {
    // A throwaway container, so the index is built for this call alone and at the present version.
    // out.index keeps it alive after the container is gone.
    LabelValueIndexes local;
    VELKOR_ASSIGN_OR_RETURN(out.index, committed_index(committed, local, committed.version(), label, property));
  } else {
    VELKOR_ASSIGN_OR_RETURN(out.index, committed_index(committed, *indexes, oldest, label, property));
    // From here on the session must record committed puts, or the index just kept would be too old
    // after the next commit and the label would be scanned again.
    session.follow_committed_puts();
  }
  out.listed = out.index->find(key);
  return {};
}

}  // namespace

// Sorting by hash lets find use a binary search; ids_[i] belongs to hashes_[i], so the two must be
// filled together. Ids with equal hashes come in no set order, which is why the caller sorts its
// candidates.
LabelValueIndex::LabelValueIndex(std::vector<Entry> entries) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
  hashes_.reserve(entries.size());
  ids_.reserve(entries.size());
  for (const Entry& entry : entries) {
    hashes_.push_back(entry.hash);
    ids_.push_back(entry.id);
  }
}

// With hashes 3, 7, 7, 9 and a key hashing to 7, the range is [1, 3) and the span covers two ids
// starting at ids_[1]. An absent key gives an empty span. Keys that share a hash share the range,
// so the result may include other values' nodes. The span is valid only while the index lives.
std::span<const core::NodeId> LabelValueIndex::find(std::string_view key) const {
  const auto [first, last] = std::equal_range(hashes_.begin(), hashes_.end(), hash_key(key));
  return std::span<const core::NodeId>(ids_.data() + (first - hashes_.begin()), static_cast<size_t>(last - first));
}

std::shared_ptr<const LabelValueIndex> LabelValueIndexes::get(uint64_t oldest, const std::string& label,
                                                              const std::string& property) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(entry_name(label, property));
  if (it == entries_.end() || it->second.version < oldest) return nullptr;
  return it->second.index;
}

void LabelValueIndexes::insert(uint64_t version, uint64_t oldest, const std::string& label,
                               const std::string& property, std::shared_ptr<const LabelValueIndex> index) {
  std::lock_guard lock(mutex_);
  // This drops outdated indexes of every label and property, not only the one replaced: get would
  // refuse them for the same `oldest`, and they would just hold memory.
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.version < oldest; });
  const std::string name = entry_name(label, property);
  entries_[name] = Built{version, std::move(index)};
  // The count starts again, so if this index is dropped later, passes are granted anew before the
  // next build.
  passes_.erase(name);
}

bool LabelValueIndexes::take_pass(const std::string& label, const std::string& property) {
  std::lock_guard lock(mutex_);
  // A pair not seen before starts at zero. Once the limit is reached the answer stays false until
  // insert clears the count, which pushes the caller towards building the index.
  uint32_t& passes = passes_[entry_name(label, property)];
  if (passes >= kPassesBeforeBuild) return false;
  ++passes;
  return true;
}

const std::vector<core::NodeId>* CommittedValueMemo::find(const ReadView& committed, std::string_view label,
                                                          std::string_view property, std::string_view key) const {
  // The memo answers only for the same manifest and memtable it was filled from; after a commit
  // its lists could lack nodes. Null means "not looked up", whereas a pointer to an empty list
  // means that no committed node can hold the value.
  if (ids_.empty() || committed.manifest != manifest_ || committed.memtable != memtable_) return nullptr;
  std::string slot = entry_name(std::string(label), std::string(property));
  slot += '\0';
  slot += key;
  auto found = ids_.find(slot);
  return found == ids_.end() ? nullptr : &found->second;
}

void CommittedValueMemo::add(const ReadView& committed, std::string_view label, std::string_view property,
                             std::string_view key, std::vector<core::NodeId> ids) {
  // Lists of different committed states must not mix, so the first add for a new state empties the
  // memo. Pointers returned earlier by find are invalid after that.
  if (committed.manifest != manifest_ || committed.memtable != memtable_) {
    ids_.clear();
    manifest_ = committed.manifest;
    memtable_ = committed.memtable;
  }
  std::string slot = entry_name(std::string(label), std::string(property));
  slot += '\0';
  slot += key;
  ids_[std::move(slot)] = std::move(ids);
}

StorageResult<void> look_up_committed_values(WriterSession& session, const SessionCaches& caches,
                                             const Snapshot& staged, CommittedValueMemo& memo, std::string_view label,
                                             std::string_view property, std::span<const core::PropertyValue> values) {
  // One value of each key.
  std::vector<core::PropertyValue> distinct;
  std::vector<std::string> keys;
  {
    std::unordered_map<std::string, size_t> seen;
    for (const core::PropertyValue& value : values) {
      std::optional<std::string> key = value_key(value);
      // Values without a key are left out, and of several values with one key only the first is
      // kept. distinct and keys grow together, so position i means the same value in both.
      if (!key || !seen.emplace(*key, distinct.size()).second) continue;
      distinct.push_back(value);
      keys.push_back(std::move(*key));
    }
  }
  if (distinct.empty()) return {};
  const std::string label_text(label);
  const std::string property_text(property);
  Snapshot committed(session.take_snapshot(), caches);
  if (staged.sst_cache()) committed.set_sst_cache(staged.sst_cache());
  // Where seeks or equality indexes serve, each value costs a few reads.
  VELKOR_ASSIGN_OR_RETURN(std::optional<std::vector<NodeRecord>> sought,
                          seek_nodes_by_value(committed, label, property, distinct.front(), NodeLsn::kOmitted));
  if (sought) return {};
  if (distinct.front().get_if<std::string>() != nullptr && equality_sidecars_everywhere(committed, property)) return {};
  LabelValueIndexes* indexes = caches.value_indexes.get();
  if (indexes != nullptr) {
    const uint64_t oldest = session.committed_puts_from().value_or(committed.version());
    if (indexes->get(oldest, label_text, property_text) != nullptr) return {};
    // The whole set costs one pass, however many values it has. When it is refused, the memo stays
    // unfilled and the per-value lookup goes on to use or build the index.
    if (!indexes->take_pass(label_text, property_text)) return {};
  }
  VELKOR_ASSIGN_OR_RETURN(std::optional<ProbedIds> probed, probe_typed_values(committed, label, property, distinct));
  if (!probed) return {};
  // Values that no node holds are added too, with an empty list, so that nodes_with_values doesn't
  // look them up again.
  for (size_t i = 0; i < distinct.size(); ++i) {
    memo.add(committed.view(), label, property, keys[i], std::move((*probed)[i]));
  }
  return {};
}

StorageResult<std::optional<std::vector<NodeRecord>>> nodes_with_value(
    WriterSession& session, const SessionCaches& caches, const Snapshot& staged, std::string_view label,
    std::string_view property, const core::PropertyValue& value) {
  const WantedValue wanted[] = {{std::string(property), value}};
  return nodes_with_values(session, caches, staged, label, wanted);
}

StorageResult<std::optional<std::vector<NodeRecord>>> nodes_with_values(
    WriterSession& session, const SessionCaches& caches, const Snapshot& staged, std::string_view label,
    std::span<const WantedValue> wanted, size_t most, const CommittedValueMemo* memo) {
  const std::string label_text(label);
  Snapshot committed(session.take_snapshot(), caches);
  if (staged.sst_cache()) committed.set_sst_cache(staged.sst_cache());
  const StagedValueIndex* staged_index = nullptr;
  uint32_t label_id = 0;
  // Staged puts, and those committed since the committed index was built.
  if (!session.pending().empty() || session.committed_puts_from()) {
    const auto& dict = session.label_dict().ids();
    // A label absent from the session's dictionary leaves staged_index null, and the committed
    // candidates are used alone.
    if (auto found = dict.find(label); found != dict.end()) {
      label_id = found->second;
      VELKOR_ASSIGN_OR_RETURN(staged_index, session.staged_values());
    }
  }
  std::optional<Candidates> best;
  for (const WantedValue& one : wanted) {
    std::optional<std::string> key = value_key(one.value);
    // A value without a key can't narrow the search, so it is skipped and the others decide; if
    // none has a key, best stays empty and the answer is nullopt.
    if (!key) continue;
    Candidates candidates;
    const std::vector<core::NodeId>* looked_up =
        memo != nullptr ? memo->find(committed.view(), label, one.property, *key) : nullptr;
    if (looked_up != nullptr) {
      candidates.sought = *looked_up;
    } else {
      VELKOR_TRY(
          committed_candidates(session, committed, caches, label_text, one.property, one.value, *key, candidates));
    }
    if (staged_index != nullptr) candidates.staged = &staged_index->find(label_id, one.property, *key);
    // On a tie the earlier value stays. If the first value lists 400 ids and the second 1, the
    // second replaces it and a single id is read.
    if (!best || candidates.size() < best->size()) best = std::move(candidates);
    if (best->size() == 0) break;  // nothing can hold every wanted value
  }
  // The limit is compared with the size before duplicates are removed. An empty best list isn't
  // nullopt: it goes on to give an empty result.
  if (!best || best->size() > most) return std::optional<std::vector<NodeRecord>>();
  std::vector<core::NodeId> ids = std::move(best->sought);
  ids.insert(ids.end(), best->listed.begin(), best->listed.end());
  if (best->staged != nullptr) ids.insert(ids.end(), best->staged->begin(), best->staged->end());
  std::sort(ids.begin(), ids.end());
  // A node can be listed as committed and as staged, and would otherwise be returned twice; unique
  // needs the sort above, which also sets the order of the result.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<NodeRecord> out;
  for (const core::NodeId& id : ids) {
    // Reading in the staged view settles what the lists can't: a node deleted in the batch or no
    // longer under this label gives no record and drops out.
    VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> node, staged.lookup_node(label, id));
    if (node) out.push_back(std::move(*node));
  }
  return std::optional<std::vector<NodeRecord>>(std::move(out));
}

}  // namespace velkor::storage
