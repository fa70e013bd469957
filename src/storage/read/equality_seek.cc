#include "storage/read/equality_seek.h"

#include <algorithm>
#include <map>

#include "core/profile.h"
#include "core/write_record.h"
#include "storage/read/mem_node_walk.h"
#include "storage/read/read_deadline.h"
#include "storage/read/sidecar_index.h"
#include "storage/read/snapshot.h"
#include "storage/read/spread_reads.h"
#include "storage/read/typed_scan_columns.h"
#include "storage/sst/equality_seek_index.h"

namespace velkor::storage {
namespace {

// The first read of a directory takes this much of the object's end: the
// trailer and, for tables of up to some hundred thousand keys, the whole
// directory with it.
constexpr uint64_t kTailRead = 64 * 1024;
// A value the node tables list for more than this share of their rows
// (and more than kFrequentMinimum times) is read faster by a scan of the
// label's columns than node by node.
constexpr uint64_t kFrequentShare = 32;
constexpr uint64_t kFrequentMinimum = 1024;

// The object path of a table's seek directory for `property`.
std::optional<std::string> directory_object_path(const Snapshot& snap, const SstDescriptor& table,
                                                 std::string_view property) {
  const std::string_view path = table.path;
  const size_t slash = path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
  std::optional<std::string> name = seek_index_file_name(path.substr(folder.size()), property);
  if (!name) return std::nullopt;
  auto full = snap.sst_object_path(std::string(folder) + *name);
  if (!full.ok()) return std::nullopt;
  return std::move(full).value();
}

void remember(const Snapshot& snap, std::string key, SharedBytes bytes) {
  if (snap.sst_cache()) snap.sst_cache()->insert_seek_piece(key, std::move(bytes));
}

// The checked directory bytes; empty bytes when the directory is missing,
// damaged or made for another table or property than `binding` names
// (remembered: the path is the binding's alone), null when the store
// failed otherwise (not remembered: the next seek tries again).
SharedBytes directory_bytes(const Snapshot& snap, const std::string& path, const SeekBinding& binding) {
  std::string key = path + "#seek-dir";
  if (snap.sst_cache()) {
    if (SharedBytes hit = snap.sst_cache()->lookup_seek_piece(key)) return hit;
  }
  core::profile::ProfileSpan span("equality_seek.directory");
  SharedBytes unusable = make_shared_bytes(std::string());
  auto parsed = ObjectPath::parse(path);
  if (!parsed.ok()) return nullptr;
  GetOptions options;
  options.range = GetRange{kTailRead, std::nullopt, true};
  options.immutable = true;
  auto tail = snap.view().ns.store->get(*parsed, options);
  if (!tail.ok()) {
    if (!tail.error().is_not_found()) return nullptr;
    remember(snap, std::move(key), unusable);
    return unusable;
  }
  const std::string& got = tail->bytes;
  const uint64_t size = tail->range_start + got.size();
  const std::optional<SeekTrailer> trailer = parse_seek_trailer(got, size, binding);
  if (!trailer) {
    remember(snap, std::move(key), unusable);
    return unusable;
  }
  std::string directory;
  if (trailer->directory_offset >= tail->range_start) {
    directory = got.substr(trailer->directory_offset - tail->range_start, trailer->directory_length);
  } else {
    auto read = snap.view().ns.store->get_immutable_range(*parsed, trailer->directory_offset,
                                                          trailer->directory_offset + trailer->directory_length);
    if (!read.ok()) return nullptr;
    directory = std::move(read).value();
  }
  SharedBytes out = SeekDirectory::open(directory, *trailer) ? make_shared_bytes(std::move(directory)) : unusable;
  remember(snap, std::move(key), out);
  return out;
}

// A table's seek directory of a property: its object path and checked
// bytes (empty when missing or damaged).
struct TableDirectory {
  std::string path;
  SharedBytes bytes;
  std::string memo_key;  // the snapshot's key of this record
};

// The directory of `property` beside `table`, worked out once per snapshot:
// a statement's seeks (each stored form of the value, and the check for a
// frequent one) read it again and again. Null when the table names no
// directory or the store failed (not remembered: the next read tries
// again).
std::shared_ptr<const TableDirectory> table_directory(const Snapshot& snap, const SstDescriptor& table,
                                                      std::string_view property) {
  std::string key;
  key.reserve(table.path.size() + property.size() + 10);
  key.append("seek-dir\n").append(table.path).append("\n").append(property);
  if (auto held = snap.derived_get(key)) return std::static_pointer_cast<const TableDirectory>(held);
  std::optional<std::string> path = directory_object_path(snap, table, property);
  if (!path) return nullptr;
  SharedBytes bytes = directory_bytes(snap, *path, seek_binding_of(table, property));
  if (!bytes) return nullptr;
  auto made = std::make_shared<const TableDirectory>(TableDirectory{std::move(*path), std::move(bytes), key});
  snap.derived_put(std::move(key), made);
  return made;
}

// The checked bytes of one block, with its entries' starts
// (indexed_seek_block); null when it cannot be read or fails its check (the
// directory is then remembered as unusable, in the byte cache and in the
// snapshot).
SharedBytes block_bytes(const Snapshot& snap, const TableDirectory& directory, const SeekBlockRef& ref) {
  const std::string& path = directory.path;
  std::string key = path + "#seek-block@" + std::to_string(ref.offset);
  if (snap.sst_cache()) {
    if (SharedBytes hit = snap.sst_cache()->lookup_seek_piece(key)) return hit;
  }
  auto parsed = ObjectPath::parse(path);
  if (!parsed.ok()) return nullptr;
  // Read into a buffer with room for the entries' starts, which the check
  // appends in place: a first touch allocates and copies the block once.
  std::string buffer;
  buffer.reserve(size_t{ref.length} + 4 * (size_t{ref.entries} + 1));
  GetOptions options;
  options.range = GetRange::bounded(ref.offset, ref.offset + ref.length);
  options.buffer = &buffer;
  options.immutable = true;
  auto read = snap.view().ns.store->get(*parsed, options);
  if (!read.ok()) return nullptr;
  std::optional<std::string> indexed = checked_indexed_seek_block(std::move(read->bytes), ref);
  if (!indexed) {
    SharedBytes unusable = make_shared_bytes(std::string());
    remember(snap, path + "#seek-dir", unusable);
    snap.derived_put(directory.memo_key,
                     std::make_shared<const TableDirectory>(TableDirectory{path, unusable, directory.memo_key}));
    return nullptr;
  }
  SharedBytes out = make_shared_bytes(std::move(*indexed));
  remember(snap, std::move(key), out);
  return out;
}

// The ids a table's directory lists for `key`; none when the directory
// cannot be used.
std::optional<std::vector<core::NodeId>> directory_ids(const Snapshot& snap, const SstDescriptor& table,
                                                       std::string_view property, std::string_view key) {
  std::shared_ptr<const TableDirectory> directory = table_directory(snap, table, property);
  if (!directory || directory->bytes->empty()) return std::nullopt;
  std::optional<SeekBlockRef> ref = SeekDirectory::trusted(*directory->bytes).block_for(key);
  if (!ref) return std::vector<core::NodeId>();
  SharedBytes block = block_bytes(snap, *directory, *ref);
  if (!block) return std::nullopt;
  return indexed_seek_block_ids(*block, key);
}

const EqualityIndexDescriptor* equality_index_of(const SstDescriptor& table, std::string_view property) {
  for (const EqualityIndexDescriptor& d : table.equality_property_indices) {
    if (d.property == property) return &d;
  }
  return nullptr;
}

bool holds(const core::PropertyMap& properties, std::string_view property, const core::PropertyValue& value) {
  auto found = properties.find(property);
  return found != properties.end() && seek_value_equals(found->second, value);
}

}  // namespace

bool seek_value_equals(const core::PropertyValue& stored, const core::PropertyValue& sought) {
  if (stored.kind() != sought.kind()) return false;
  if (const bool* b = sought.get_if<bool>()) return *stored.get_if<bool>() == *b;
  if (const int64_t* i = sought.get_if<int64_t>()) return *stored.get_if<int64_t>() == *i;
  if (const double* f = sought.get_if<double>()) return *stored.get_if<double>() == *f;
  if (const std::string* s = sought.get_if<std::string>()) return *stored.get_if<std::string>() == *s;
  return false;
}

namespace {

// A node that may answer a seek: `table` is the position of the one table
// whose directory listed it (with the label and the value, as of that
// table); none for a memtable match or an equality-index hit, which only a
// fetch confirms.
struct Candidate {
  core::NodeId id;
  std::optional<size_t> table;
};

// The live memtable entries (committed, then staged) of the label whose
// property holds the value; the committed map's through its kept index.
StorageResult<void> memtable_matches(const Snapshot& snap, std::string_view label, std::string_view property,
                                     const core::PropertyValue& value, std::vector<Candidate>& found) {
  auto decode_all = [&](const MemMap& map) -> StorageResult<void> {
    return walk_mem_nodes(map, [&](const core::NodeId& id, const MemEntry& entry) -> StorageResult<void> {
      if (entry.value.is_tombstone()) return {};
      auto decoded = core::decode_node_json(entry.value.record());
      if (!decoded.ok()) return core::Err(StorageError(std::move(decoded).error()));
      if (core::labels_contain(decoded->labels, snap.label_dict().ids(), label) &&
          holds(decoded->properties, property, value)) {
        found.push_back(Candidate{id, std::nullopt});
      }
      return {};
    });
  };
  const ReadView& view = snap.view();
  if (view.memtable && snap.sst_cache()) {
    VELKOR_ASSIGN_OR_RETURN(std::shared_ptr<const MemSeekIndex> index,
                            snap.sst_cache()->mem_seek_indexes.get(view.memtable, snap.label_dict(), label, property));
    for (const core::NodeId& id : index->find(*seek_key(0, value))) found.push_back(Candidate{id, std::nullopt});
  } else if (view.memtable) {
    VELKOR_TRY(decode_all(*view.memtable));
  }
  if (view.staged_overlay) VELKOR_TRY(decode_all(*view.staged_overlay));
  return {};
}

// Every candidate once, ascending; an id met twice keeps no table.
StorageResult<std::optional<std::vector<Candidate>>> gather(const Snapshot& snap, std::string_view label,
                                                            std::string_view property,
                                                            const core::PropertyValue& value) {
  using Answer = std::optional<std::vector<Candidate>>;
  const std::vector<size_t> tables = snap.all_node_sst_positions();
  if (tables.empty()) return Answer();
  const double* real = value.get_if<double>();
  if (real != nullptr && *real != *real) return Answer(std::vector<Candidate>());
  // A label the committed dictionary lacks is on no table row.
  const std::optional<uint32_t> label_id = snap.label_dict().lookup(label);
  std::optional<std::string> key = seek_key(label_id.value_or(0), value);
  if (!key) return Answer();

  std::vector<Candidate> found;
  for (size_t position : tables) {
    const SstDescriptor& table = snap.ssts()[position];
    if (std::optional<std::vector<core::NodeId>> listed = directory_ids(snap, table, property, *key)) {
      if (label_id) {
        for (const core::NodeId& id : *listed) found.push_back(Candidate{id, position});
      }
      continue;
    }
    const std::string* text = value.get_if<std::string>();
    const EqualityIndexDescriptor* index = equality_index_of(table, property);
    if (text == nullptr || index == nullptr) return Answer();
    VELKOR_ASSIGN_OR_RETURN(std::string path, snap.sst_object_path(index->path));
    VELKOR_ASSIGN_OR_RETURN(SharedBytes bytes, snap.fetch_object_inner(path));
    VELKOR_ASSIGN_OR_RETURN(EqualitySidecar decoded, checked_equality_sidecar(*index, *bytes));
    if (auto hit = decoded.find(*text); hit != decoded.end()) {
      for (const core::NodeId& id : hit->second) found.push_back(Candidate{id, std::nullopt});
    }
  }
  VELKOR_TRY(memtable_matches(snap, label, property, value, found));
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
  std::vector<Candidate> out;
  for (Candidate& candidate : found) {
    if (!out.empty() && out.back().id == candidate.id) {
      out.back().table.reset();
      continue;
    }
    out.push_back(candidate);
  }
  return Answer(std::move(out));
}

// The candidates' nodes as the snapshot sees them, kept when they still
// match.
StorageResult<std::vector<NodeRecord>> fetch_matching(const Snapshot& snap, std::string_view label,
                                                      std::string_view property, const core::PropertyValue& value,
                                                      const std::vector<core::NodeId>& ids, NodeLsn lsn) {
  std::vector<NodeRecord> out;
  if (ids.size() == 1) {
    VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> node, snap.lookup_node(label, ids.front(), lsn));
    if (node && holds(node->properties, property, value)) out.push_back(std::move(*node));
    return out;
  }
  // Several at once: the batch reads each table's pages of them on the
  // scan threads together, where one by one each waited for its page.
  VELKOR_ASSIGN_OR_RETURN(std::vector<std::optional<NodeRecord>> nodes, snap.batch_lookup_nodes(label, ids));
  for (std::optional<NodeRecord>& node : nodes) {
    if (node && holds(node->properties, property, value)) out.push_back(std::move(*node));
  }
  return out;
}

// Whether the version of `id` in the table at `position` is the one the
// snapshot sees: no memtable entry of the id, and no other node table that
// may hold a version of it as new (one whose LSNs all lie below the
// table's holds only older ones).
StorageResult<bool> current_in(const Snapshot& snap, const std::vector<size_t>& tables, const core::NodeId& id,
                               size_t position) {
  if (snap.view().find(MemKey::node(id)) != nullptr) return false;
  const uint64_t oldest_here = snap.ssts()[position].min_lsn;
  for (size_t other : tables) {
    if (other == position) continue;
    const SstDescriptor& table = snap.ssts()[other];
    if (table.max_lsn < oldest_here) continue;
    if (id.bytes() < table.min_key || table.max_key < id.bytes()) continue;
    VELKOR_ASSIGN_OR_RETURN(bool maybe, snap.probe_sst_bloom(table, id));
    if (maybe) return false;
  }
  return true;
}

}  // namespace

StorageResult<bool> seek_value_is_frequent(const Snapshot& snap, std::string_view label, std::string_view property,
                                           const core::PropertyValue& value) {
  const std::vector<size_t> tables = snap.all_node_sst_positions();
  uint64_t rows = 0;
  for (size_t position : tables) rows += snap.ssts()[position].row_count;
  const uint64_t bar = std::max(kFrequentMinimum, rows / kFrequentShare);
  const std::optional<uint32_t> label_id = snap.label_dict().lookup(label);
  if (rows <= bar || !label_id) return false;
  const std::optional<std::string> key = seek_key(*label_id, value);
  if (!key) return false;
  // A block holds at most a sixteenth of its bytes in ids: blocks too
  // small to pass the bar together need not be read.
  struct Listed {
    std::shared_ptr<const TableDirectory> directory;
    SeekBlockRef ref;
  };
  std::vector<Listed> blocks;
  uint64_t most = 0;
  for (size_t position : tables) {
    std::shared_ptr<const TableDirectory> directory = table_directory(snap, snap.ssts()[position], property);
    if (!directory || directory->bytes->empty()) return false;
    std::optional<SeekBlockRef> ref = SeekDirectory::trusted(*directory->bytes).block_for(*key);
    if (!ref) continue;
    most += ref->length / core::NodeId::kSize;
    blocks.push_back(Listed{std::move(directory), *ref});
  }
  if (most <= bar) return false;
  uint64_t listed = 0;
  for (const Listed& at : blocks) {
    SharedBytes block = block_bytes(snap, *at.directory, at.ref);
    if (!block) return false;
    listed += indexed_seek_block_count(*block, *key);
  }
  return listed > bar;
}

StorageResult<std::optional<std::vector<NodeRecord>>> seek_nodes_by_value(const Snapshot& snap,
                                                                          std::string_view label,
                                                                          std::string_view property,
                                                                          const core::PropertyValue& value,
                                                                          NodeLsn lsn) {
  core::profile::ProfileSpan span("equality_seek");
  VELKOR_ASSIGN_OR_RETURN(std::optional<std::vector<Candidate>> candidates, gather(snap, label, property, value));
  if (!candidates) return std::optional<std::vector<NodeRecord>>();
  std::vector<core::NodeId> ids;
  ids.reserve(candidates->size());
  for (const Candidate& candidate : *candidates) ids.push_back(candidate.id);
  VELKOR_ASSIGN_OR_RETURN(std::vector<NodeRecord> out, fetch_matching(snap, label, property, value, ids, lsn));
  return std::optional<std::vector<NodeRecord>>(std::move(out));
}

StorageResult<std::optional<std::vector<std::vector<NodeRecord>>>> seek_nodes_by_values(
    const Snapshot& snap, std::string_view label, std::string_view property,
    std::span<const core::PropertyValue> values) {
  using Answer = std::optional<std::vector<std::vector<NodeRecord>>>;
  core::profile::ProfileSpan span("equality_seek.values");
  // Each value's directory block is its own small read: they wait together.
  std::vector<std::optional<StorageResult<std::optional<std::vector<Candidate>>>>> gathered(values.size());
  spread_reads(snap, values.size(), [&](size_t i) { gathered[i] = gather(snap, label, property, values[i]); });
  std::vector<std::vector<core::NodeId>> candidates(values.size());
  std::vector<core::NodeId> all;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!gathered[i]->ok()) return core::Err(gathered[i]->error());
    const std::optional<std::vector<Candidate>>& found = gathered[i]->value();
    if (!found) return Answer();
    for (const Candidate& candidate : *found) {
      candidates[i].push_back(candidate.id);
      all.push_back(candidate.id);
    }
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::vector<std::optional<NodeRecord>> nodes;
  if (all.size() == 1) {
    VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> node, snap.lookup_node(label, all.front()));
    nodes.push_back(std::move(node));
  } else if (!all.empty()) {
    VELKOR_ASSIGN_OR_RETURN(nodes, snap.batch_lookup_nodes(label, all));
  }
  Answer out(std::in_place, values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    for (const core::NodeId& id : candidates[i]) {
      const size_t at = static_cast<size_t>(std::lower_bound(all.begin(), all.end(), id) - all.begin());
      const std::optional<NodeRecord>& node = nodes[at];
      if (node && holds(node->properties, property, values[i])) (*out)[i].push_back(*node);
    }
  }
  return out;
}

namespace {

// The record of a node as seek_node_properties_by_value gives it.
NodeRecord projected(const core::NodeId& id, std::string_view label, std::span<const std::string> names,
                     core::PropertyMap& properties) {
  NodeRecord out;
  out.id = id;
  out.labels.emplace(label);
  for (const std::string& name : names) {
    auto found = properties.find(name);
    if (found != properties.end()) out.properties.insert_or_assign(name, std::move(found->second));
  }
  return out;
}

}  // namespace

StorageResult<std::optional<std::vector<NodeRecord>>> seek_node_properties_by_value(
    const Snapshot& snap, std::string_view label, std::string_view property, const core::PropertyValue& value,
    std::span<const std::string> names) {
  using Answer = std::optional<std::vector<NodeRecord>>;
  core::profile::ProfileSpan span("equality_seek.properties");
  VELKOR_ASSIGN_OR_RETURN(std::optional<std::vector<Candidate>> candidates, gather(snap, label, property, value));
  if (!candidates) return Answer();
  const std::vector<size_t> tables = snap.all_node_sst_positions();
  std::vector<NodeRecord> out;
  std::vector<core::NodeId> fetched;  // read whole
  // Per table position, the nodes whose version there is the one seen.
  std::map<size_t, std::vector<core::NodeId>> current;
  for (const Candidate& candidate : *candidates) {
    bool taken = false;
    if (candidate.table) {
      VELKOR_ASSIGN_OR_RETURN(taken, current_in(snap, tables, candidate.id, *candidate.table));
    }
    if (taken) {
      current[*candidate.table].push_back(candidate.id);
    } else {
      fetched.push_back(candidate.id);
    }
  }
  // Per table position, the nodes found at their rows.
  std::map<size_t, std::vector<std::pair<core::NodeId, uint32_t>>> by_row;
  for (const auto& [position, ids] : current) {
    const std::vector<std::optional<int64_t>> rows = snap.node_table_rows(snap.ssts()[position], ids);
    for (size_t k = 0; k < ids.size(); ++k) {
      const std::optional<int64_t>& row = rows[k];
      if (row && *row >= 0 && *row <= UINT32_MAX) {
        by_row[position].emplace_back(ids[k], static_cast<uint32_t>(*row));
      } else {
        fetched.push_back(ids[k]);
      }
    }
  }
  // A row its table's directory listed holds the sought property as the
  // key names it. The key keeps a boolean, an integer or a text exactly,
  // so that value is the stored one and need not be read; a float's key
  // is the same for 0.0 and -0.0, so a float is read.
  const bool sought_exactly = value.get_if<bool>() != nullptr || value.get_if<int64_t>() != nullptr ||
                              value.get_if<std::string>() != nullptr;
  std::vector<std::string> read_names;
  for (const std::string& name : names) {
    if (!sought_exactly || name != property) read_names.push_back(name);
  }
  const bool sought_named = read_names.size() != names.size();
  for (const auto& [position, found] : by_row) {
    std::vector<uint32_t> rows;
    rows.reserve(found.size());
    for (const auto& [id, row] : found) rows.push_back(row);
    TypedValuesAt values = typed_row_values(snap, snap.ssts()[position], read_names, rows);
    bool answered = true;
    for (const auto& column : values) answered = answered && column.has_value();
    if (!answered) {
      for (const auto& [id, row] : found) fetched.push_back(id);
      continue;
    }
    for (size_t k = 0; k < found.size(); ++k) {
      NodeRecord& record = out.emplace_back();
      record.id = found[k].first;
      record.labels.emplace(label);
      for (size_t n = 0; n < read_names.size(); ++n) {
        std::optional<core::PropertyValue>& held = (*values[n])[k];
        if (held) record.properties.insert_or_assign(read_names[n], std::move(*held));
      }
      if (sought_named) record.properties.insert_or_assign(std::string(property), value);
    }
  }
  if (!fetched.empty()) {
    std::sort(fetched.begin(), fetched.end());
    VELKOR_ASSIGN_OR_RETURN(std::vector<NodeRecord> whole,
                            fetch_matching(snap, label, property, value, fetched, NodeLsn::kOmitted));
    for (NodeRecord& record : whole) out.push_back(projected(record.id, label, names, record.properties));
  }
  std::sort(out.begin(), out.end(), [](const NodeRecord& a, const NodeRecord& b) { return a.id < b.id; });
  return Answer(std::move(out));
}

StorageResult<std::optional<std::vector<core::NodeId>>> seek_node_ids_by_value(const Snapshot& snap,
                                                                               std::string_view label,
                                                                               std::string_view property,
                                                                               const core::PropertyValue& value) {
  using Answer = std::optional<std::vector<core::NodeId>>;
  core::profile::ProfileSpan span("equality_seek.ids");
  VELKOR_ASSIGN_OR_RETURN(std::optional<std::vector<Candidate>> candidates, gather(snap, label, property, value));
  if (!candidates) return Answer();
  const std::vector<size_t> tables = snap.all_node_sst_positions();
  std::vector<core::NodeId> out, undecided;
  for (const Candidate& candidate : *candidates) {
    bool taken = false;
    if (candidate.table) {
      VELKOR_ASSIGN_OR_RETURN(taken, current_in(snap, tables, candidate.id, *candidate.table));
    }
    (taken ? out : undecided).push_back(candidate.id);
  }
  if (!undecided.empty()) {
    VELKOR_ASSIGN_OR_RETURN(std::vector<NodeRecord> fetched,
                            fetch_matching(snap, label, property, value, undecided, NodeLsn::kOmitted));
    for (const NodeRecord& record : fetched) out.push_back(record.id);
    std::sort(out.begin(), out.end());
  }
  return Answer(std::move(out));
}

}  // namespace velkor::storage
