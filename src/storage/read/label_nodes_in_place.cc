/*
 * Answers which live nodes carry a set of labels by pointing at an id list that already exists
 * instead of building one. It first makes sure that one node table alone decides the answer, then
 * tries the ids of that table's side-car, and falls back to its scan rows when the descriptor or
 * the side-car does not suffice. Each result pairs a span with a holder that keeps the spanned
 * memory alive, so the two must be kept together. An empty optional sends the caller to an
 * ordinary scan, while a present result with no ids is a final answer of no nodes.
 */
#include "storage/read/label_nodes_in_place.h"

#include <algorithm>
#include <vector>

#include "core/profile.h"
#include "storage/read/node_scan_columns.h"
#include "storage/read/label_count_stats.h"
#include "storage/read/snapshot.h"
#include "storage/read/typed_scan_columns.h"

namespace velkor::storage {
namespace {

// A deleted node's record counts as well, because it can hide a row of the table.
bool mem_holds_nodes(const MemMap* mem) {
  if (mem == nullptr || mem->empty()) return false;
  auto it = mem->begin();  // nodes sort before edges
  return it.valid() && it.key().is_node();
}

// Every row, when the table's descriptor says each is live and carries
// one label alone, as the side-car's ids list them: no column decoded.
StorageResult<std::optional<NodesInPlace>> from_typed_ids(const Snapshot& snapshot, const SstDescriptor& table,
                                                           std::span<const std::string> labels) {
  using Out = std::optional<NodesInPlace>;
  const std::optional<uint32_t> sole = sole_label_of_every_row(table);
  if (!sole) return Out();
  const std::string* name = snapshot.label_dict().name(*sole);
  if (name == nullptr) return Out();  // read as the table's own label: the rows decide
  // One asked label other than the sole one is enough to settle on no nodes, without touching the
  // side-car. With no labels asked nothing differs, and the table's full id list is returned
  // below.
  if (std::any_of(labels.begin(), labels.end(), [&](const std::string& label) { return label != *name; })) {
    return Out(NodesInPlace());  // no row carries a label asked
  }
  std::optional<RowsInPlace> rows = every_row_in_place(snapshot, table);
  if (!rows) return Out();
  core::profile::record("label_nodes_in_place.typed_ids", 0);
  return Out(std::move(rows->ids));
}

}  // namespace

std::optional<RowsInPlace> every_row_in_place(const Snapshot& snapshot, const SstDescriptor& table) {
  const std::optional<uint32_t> sole = sole_label_of_every_row(table);
  if (!sole || snapshot.label_dict().name(*sole) == nullptr) return std::nullopt;
  std::optional<SharedBytes> ids = typed_table_ids(snapshot, table);
  // The bytes must hold exactly one id per row: 3 rows need 48 bytes. Any other length would make
  // the span below run past the buffer or miss rows.
  if (!ids || (*ids)->size() != table.row_count * sizeof(core::NodeId)) return std::nullopt;
  // An alignment of 1 lets the cast below work at any byte address.
  static_assert(sizeof(core::NodeId) == 16 && alignof(core::NodeId) == 1, "ids are read in place as written");
  RowsInPlace out;
  out.label = *sole;
  out.ids.ids = std::span<const core::NodeId>(reinterpret_cast<const core::NodeId*>((*ids)->data()), table.row_count);
  // Moved only after the span has been taken from it; the move hands over ownership and leaves the
  // bytes where they are.
  out.ids.holder = std::move(*ids);
  return out;
}

bool nodes_only_in_tables(const Snapshot& snapshot) {
  return !mem_holds_nodes(snapshot.view().memtable.get()) && !mem_holds_nodes(snapshot.view().staged_overlay.get());
}

bool every_row_carries(const Snapshot& snapshot, const SstDescriptor& table, std::span<const std::string> labels) {
  if (labels.empty()) return true;
  if (!table.label_index) return false;
  const std::vector<std::pair<uint32_t, uint64_t>>& counts = table.label_index->per_label_counts;
  // The index counts live rows only, so a count equal to the row count also shows that no row is a
  // tombstone. A name the dictionary does not know gives false.
  return std::all_of(labels.begin(), labels.end(), [&](const std::string& name) {
    const std::optional<uint32_t> label = snapshot.label_dict().lookup(name);
    return label && std::any_of(counts.begin(), counts.end(), [&](const std::pair<uint32_t, uint64_t>& entry) {
             return entry.first == *label && entry.second == table.row_count;
           });
  });
}

StorageResult<std::optional<NodesInPlace>> label_nodes_in_place(const Snapshot& snapshot,
                                                                std::span<const std::string> labels) {
  using Out = std::optional<NodesInPlace>;
  if (!nodes_only_in_tables(snapshot)) return Out();
  const std::vector<size_t> positions = snapshot.all_node_sst_positions();
  // With a second table an id could have versions in both, and neither list alone would tell which
  // one is current.
  if (positions.size() != 1) return Out();
  const SstDescriptor& table = snapshot.ssts()[positions.front()];
  VELKOR_ASSIGN_OR_RETURN(Out listed, from_typed_ids(snapshot, table, labels));
  // This also returns a present answer without ids; only an undecided one goes on to the scan
  // rows.
  if (listed) return listed;
  NodeTableSource source(snapshot, table);
  VELKOR_ASSIGN_OR_RETURN(NodeTableScan scan, node_table_scan(source, true, {}));
  std::shared_ptr<const NodeTableRows> rows = std::move(scan.rows);
  // The ids are handed out whole, so every row must qualify alike: a single tombstone or a row
  // with different labels would need filtering, and so a copy.
  if (rows == nullptr || !rows->with_ids || !rows->ascending || !rows->uniform_labels ||
      rows->live_rows != rows->size() || rows->ids.size() != rows->size()) {
    return Out();
  }
  // The rows' labels as a table row's are read: the dictionary's names of
  // its label ids, or the table's own label when none is known.
  const std::vector<std::string>& dictionary = snapshot.label_dict().names();
  std::vector<std::string> held;
  for (uint32_t id : rows->label_ids) {
    if (id < dictionary.size()) held.push_back(dictionary[id]);
  }
  // The table's own label steps in only when none of the rows' label ids has a name.
  if (held.empty() && !table.scope.empty()) held.push_back(table.scope);
  const bool carries = std::all_of(labels.begin(), labels.end(), [&](const std::string& label) {
    return std::find(held.begin(), held.end(), label) != held.end();
  });
  NodesInPlace out;
  // Rows holding Person and Worker, asked for Person and Robot, leave `ids` empty but still give
  // an answer. The span is taken before `rows` moves into the holder, which then keeps the ids
  // alive.
  if (carries) out.ids = std::span<const core::NodeId>(rows->ids);
  out.holder = std::move(rows);
  return Out(std::move(out));
}

}  // namespace velkor::storage
