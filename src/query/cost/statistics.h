// File: query/cost/statistics.h
//
// OptimizerStatistics: what the optimiser knows of the data, taken from the
// manifest of the statement's snapshot alone (schema, table descriptors and
// their recorded column statistics). Rows committed but not yet flushed are
// invisible here. Built once per manifest version, never changed after.
//
// Thread safety: build_statistics is pure; the record is immutable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "storage/manifest/manifest.h"
#include "storage/manifest/table_stats.h"
#include "storage/read/manifest_version_memo.h"
#include "storage/sst/hll_sketch.h"

namespace velkor::storage {
class Snapshot;
}  // namespace velkor::storage

namespace velkor::query::cost {

struct PropertyStatistics {
  std::optional<uint64_t> ndv;  // HyperLogLog estimate of distinct values
  std::optional<storage::StatScalar> min;
  std::optional<storage::StatScalar> max;
  uint64_t null_count = 0;
  uint64_t non_null_count = 0;
  bool unique = false;
  bool indexed = false;
};

struct LabelStatistics {
  uint64_t node_count = 0;
  std::map<std::string, PropertyStatistics> properties;
};

struct EdgeTypeStatistics {
  uint64_t edge_count = 0;
  double avg_out_degree = 0.0;
  double avg_in_degree = 0.0;
  // Sums over the nodes of products of their degrees: a walk that enters a
  // node by one of its relationships and leaves by another meets the node
  // in proportion to its degree, so on a skewed graph its mean degree says
  // little. out_square_sum and in_square_sum come from the tables' degree
  // histograms (each key's degree taken within its power-of-two bucket);
  // out_in_sum, which pairs each node's two degrees, is known only where
  // the tables' per-node degrees were read (add_walk_degrees).
  double out_square_sum = 0.0;
  double in_square_sum = 0.0;
  std::optional<double> out_in_sum;
};

struct OptimizerStatistics {
  std::map<std::string, LabelStatistics> labels;
  std::map<std::string, EdgeTypeStatistics> edge_types;
  uint64_t total_nodes = 0;
  // Whether add_walk_degrees looked at the tables' per-node degrees.
  bool walk_degrees_read = false;
};

OptimizerStatistics build_statistics(const storage::Manifest& manifest);

// Fills each edge type's out_in_sum (and its exact square sums) from the
// per-node degrees of its tables, where one table each way lists them with
// their degrees side-cars or keys (read_packed_node_degrees, the memtable's
// relationships left out): two sorted lists walked side by side, no
// relationship read. A type whose degrees cannot be read keeps the
// histograms' figures. Read errors leave the figures as they were.
void add_walk_degrees(OptimizerStatistics& statistics, const storage::Snapshot& snapshot);

// build_statistics of `manifest`, taken from `memo` when it holds those of
// the manifest's version and put there otherwise (a null memo keeps nothing):
// the statements of one version share one record. With `walk_snapshot`
// (a statement that walks two steps through a node) the record also has
// add_walk_degrees' figures, read once per version. `memo_version` keys
// the memo in place of the manifest's version (the oldest version with
// the same schema, tables and dictionaries, which share the figures).
std::shared_ptr<const OptimizerStatistics> memoised_statistics(const storage::Manifest& manifest,
                                                               storage::ManifestVersionMemo* memo,
                                                               const storage::Snapshot* walk_snapshot = nullptr,
                                                               std::optional<uint64_t> memo_version = std::nullopt);

// Working map of build_statistics: (label, property) -> sketch, absent once
// any entry of the pair lacked a usable sketch.
using SketchMap = std::map<std::pair<std::string, std::string>, std::optional<storage::HllSketch>>;

// Folds one entry's serialized sketch into the map, register by register.
void merge_hll_sketch(SketchMap& sketches, const std::string& label, const std::string& property,
                      const std::optional<std::vector<uint8_t>>& serialized);

// The distinct-count estimate of one sketch (linear counting for small
// counts, the raw estimate otherwise).
uint64_t hll_estimate(const storage::HllSketch& sketch);

// a < b for two statistics scalars of the same kind; false across kinds.
bool stat_scalar_less(const storage::StatScalar& a, const storage::StatScalar& b);

}  // namespace velkor::query::cost
