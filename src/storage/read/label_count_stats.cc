/*
 * Works out from table descriptors alone how many live nodes carry a label, or reports that they
 * cannot tell. Tables are first ordered by smallest key and neighbours compared, so that no id can
 * lie in two of them; then the per-label counts are added up, each table's numbers being
 * cross-checked before use. A separate check recognises a table whose rows are all live under one
 * shared label. Throughout, an empty optional means undecided, which is not the same as a count of
 * zero.
 */
#include "storage/read/label_count_stats.h"

#include <algorithm>
#include <variant>

namespace velkor::storage {

bool node_key_ranges_disjoint(std::span<const SstDescriptor> tables, std::span<const size_t> positions,
                              std::vector<size_t>& order) {
  order.clear();
  std::vector<size_t> empty;
  // Tables without rows stay out of the comparison, so whatever their key fields hold cannot cause
  // a refusal.
  for (size_t position : positions) (tables[position].row_count > 0 ? order : empty).push_back(position);
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return tables[a].min_key < tables[b].min_key; });
  for (size_t i = 0; i < order.size(); ++i) {
    const SstDescriptor& table = tables[order[i]];
    if (table.max_key < table.min_key) return false;
    // In min_key order, comparing neighbours is enough to prove all pairs disjoint. The test is
    // strict: ranges 1 to 9 and 9 to 20 share key 9 and are refused.
    if (i > 0 && !(tables[order[i - 1]].max_key < table.min_key)) return false;
  }
  order.insert(order.end(), empty.begin(), empty.end());
  return true;
}

std::optional<uint32_t> sole_label_of_every_row(const SstDescriptor& table) {
  if (table.kind != SstKind::kNodes || table.row_count == 0) return std::nullopt;
  const auto* nodes = std::get_if<NodesStats>(&table.kind_specific);
  if (nodes == nullptr || nodes->tombstone_count != 0 || !table.label_index) return std::nullopt;
  const LabelIndexDescriptor& index = *table.label_index;
  if (index.label_count != 1 || index.per_label_counts.size() != 1 || index.posting_count != table.row_count) {
    return std::nullopt;
  }
  const auto& [id, count] = index.per_label_counts.front();
  if (count != table.row_count) return std::nullopt;
  return id;
}

std::optional<uint64_t> label_count_from_stats(std::span<const SstDescriptor> tables,
                                               std::span<const size_t> positions,
                                               const core::NameInterner& dictionary, std::string_view label) {
  std::vector<size_t> order;
  if (!node_key_ranges_disjoint(tables, positions, order)) return std::nullopt;
  return label_count_from_disjoint_stats(tables, order, dictionary, label);
}

std::optional<uint64_t> label_count_from_disjoint_stats(std::span<const SstDescriptor> tables,
                                                        std::span<const size_t> order,
                                                        const core::NameInterner& dictionary, std::string_view label) {
  std::optional<uint32_t> label_id;
  // The whole dictionary is walked, since stopping at the first match would miss a second id of
  // the same name. An unknown label leaves `label_id` empty and the total at 0, yet the tables are
  // still checked.
  for (uint32_t id = 0; id < dictionary.names().size(); ++id) {
    if (dictionary.names()[id] != label) continue;
    if (label_id) return std::nullopt;
    label_id = id;
  }
  uint64_t total = 0;
  for (size_t position : order) {
    const SstDescriptor& table = tables[position];
    if (!table.scope.empty()) return std::nullopt;
    if (table.row_count == 0) continue;
    const auto* nodes = std::get_if<NodesStats>(&table.kind_specific);
    // Checked before the unsigned subtraction below, which would otherwise wrap to a huge live
    // count.
    if (nodes == nullptr || nodes->tombstone_count > table.row_count) return std::nullopt;
    const uint64_t live = table.row_count - nodes->tombstone_count;
    if (live == 0) continue;
    // Our writer gives every table whose live rows carry a label an index;
    // without one the rows' labels are unknown here.
    if (!table.label_index) return std::nullopt;
    const LabelIndexDescriptor& index = *table.label_index;
    if (index.per_label_counts.size() != index.label_count) return std::nullopt;
    uint64_t postings = 0;
    uint64_t found = 0;
    for (const auto& [id, count] : index.per_label_counts) {
      // A label can count each live row once at most, and the second test catches the sum wrapping
      // around. The sum itself may exceed `live`, as a node can carry several labels: 4 live rows
      // with counts 4 and 2 give 6 postings.
      if (count > live || postings + count < postings) return std::nullopt;
      postings += count;
      if (label_id && id == *label_id) found += count;
    }
    if (postings != index.posting_count) return std::nullopt;
    total += found;
  }
  return total;
}

}  // namespace velkor::storage
