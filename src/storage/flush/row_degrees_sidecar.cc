/*
 * Counts, for each row of a node table, the edge rows whose key is that node's id, by merging two
 * id-sorted lists in one pass. flush_node_rows copies out the ids and live flags, SharedNodeRows
 * lends that copy to several counts, and row_degrees_bytes hands the resulting degrees to the
 * encoder.
 */
#include "storage/flush/row_degrees_sidecar.h"

#include <cstring>
#include <limits>

#include "storage/sst/edges/row_degrees_file.h"

namespace velkor::storage {
namespace {

int compare_ids(const IdBytes& a, const IdBytes& b) { return std::memcmp(a.data(), b.data(), a.size()); }

}  // namespace

FlushNodeRows flush_node_rows(std::span<const NodeSstRecord> nodes) {
  FlushNodeRows out;
  out.ids.reserve(nodes.size());
  out.live.reserve(nodes.size());
  for (const NodeSstRecord& node : nodes) {
    out.ids.push_back(node.id);
    out.live.push_back(node.record ? 1 : 0);
  }
  return out;
}

std::optional<RowStepCounts> count_row_degrees(std::span<const EdgeSstRow> rows, const FlushNodeRows& nodes) {
  RowStepCounts out;
  out.degrees.assign(nodes.ids.size(), 0);
  const size_t n = nodes.ids.size();
  size_t r = 0;
  size_t start = 0;
  while (start < rows.size()) {
    // The rows [start, end) share a key.
    size_t end = start;
    while (end < rows.size() && compare_ids(rows[end].key, rows[start].key) == 0) {
      if (rows[end].tombstone) return std::nullopt;
      ++end;
    }
    // The key after a run must be greater: r only moves forward, so a smaller key could miss its
    // node row.
    if (end < rows.size() && compare_ids(rows[end].key, rows[start].key) < 0) return std::nullopt;
    if (end - start > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    while (r < n && compare_ids(nodes.ids[r], rows[start].key) < 0) ++r;
    if (r < n && compare_ids(nodes.ids[r], rows[start].key) == 0 && nodes.live[r] != 0) {
      // With live ids 1, 3, 5 and keys 1, 1, 4, 5 the degrees are 2, 0, 1 and keys_not_live is 1.
      out.degrees[r] = static_cast<uint32_t>(end - start);
    } else {
      ++out.keys_not_live;
    }
    start = end;
  }
  return out;
}

std::optional<RowStepCounts> SharedNodeRows::count(std::span<const EdgeSstRow> rows) {
  std::optional<RowStepCounts> out = count_row_degrees(rows, rows_);
  // Each call counts before it decrements, so the one that sees 1 knows no other expected count
  // still reads rows_.
  if (pending_.fetch_sub(1) == 1) rows_ = FlushNodeRows{};
  return out;
}

std::string row_degrees_bytes(const RowStepCounts& counts, uint64_t partner_strays, const EdgeDegreesBinding& table,
                              const std::string& node_table_path) {
  return encode_row_degrees(table, node_table_path, partner_strays, counts.degrees);
}

}  // namespace velkor::storage
