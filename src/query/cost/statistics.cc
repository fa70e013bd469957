/*
 * Condenses a manifest into the figures the optimiser plans with. Schema entries are laid down
 * first, then every table adds its counts, bounds, sketches and degree totals, and only after the
 * last table are averages, non-null counts and distinct estimates derived from those sums. A
 * later, optional step replaces the degree sums guessed from histograms with ones computed from
 * per-node degrees. The memo function ties both steps together and lets statements of one version
 * share the outcome.
 */
#include "query/cost/statistics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "storage/read/adjacency_degrees.h"
#include "storage/read/row_aligned_degrees.h"
#include "storage/read/snapshot.h"

namespace velkor::query::cost {
namespace {

using storage::StatScalar;

// Unsigned addition wraps, and a wrapped sum is smaller than either operand; that is how overflow
// is noticed and pinned to the maximum.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

// Rows left after deletions: 100 rows with 30 tombstones give 70. If the table carries no matching
// kind-specific record, tombstones count as zero, and more tombstones than rows give 0 instead of
// wrapping to a huge number.
uint64_t live_rows(const storage::SstDescriptor& table) {
  uint64_t tombstones = 0;
  if (table.kind == storage::SstKind::kNodes) {
    if (const auto* nodes = std::get_if<storage::NodesStats>(&table.kind_specific)) tombstones = nodes->tombstone_count;
  } else if (const auto* edges = std::get_if<storage::EdgesStats>(&table.kind_specific)) {
    tombstones = edges->tombstone_count;
  }
  return table.row_count > tombstones ? table.row_count - tombstones : 0;
}

// An absent incoming bound leaves the held one alone, so a table without a recorded minimum does
// not erase what others supplied.
void smaller_into(std::optional<StatScalar>& held, const std::optional<StatScalar>& incoming) {
  if (!incoming) return;
  if (!held || !stat_scalar_less(*held, *incoming)) held = incoming;
}

void larger_into(std::optional<StatScalar>& held, const std::optional<StatScalar>& incoming) {
  if (!incoming) return;
  if (!held || stat_scalar_less(*held, *incoming)) held = incoming;
}

// Common shape for the two kinds of column statistics, so both go through apply_entry. It holds
// references, so it must not outlive the record it was made from; build_statistics only creates it
// as a call argument.
struct EntryView {
  uint64_t null_count;
  const std::optional<StatScalar>& min;
  const std::optional<StatScalar>& max;
  const std::optional<std::vector<uint8_t>>& ndv;
};

// Folds one table's figures for a property into the running record, creating the label or property
// if the schema did not list it. Distinct counts of separate tables cannot be added, since they
// may share values, so sketches are gathered separately and estimated once at the end.
void apply_entry(OptimizerStatistics& stats, SketchMap& sketches, const std::string& label,
                 const std::string& property, const EntryView& entry) {
  PropertyStatistics& target = stats.labels[label].properties[property];
  target.null_count = saturating_add(target.null_count, entry.null_count);
  smaller_into(target.min, entry.min);
  larger_into(target.max, entry.max);
  merge_hll_sketch(sketches, label, property, entry.ndv);
}

// An absent sketch and one that fails to decode give the same empty result, and merge_hll_sketch
// relies on that to treat them alike.
std::optional<storage::HllSketch> decode(const std::optional<std::vector<uint8_t>>& serialized) {
  if (!serialized) return std::nullopt;
  auto decoded = storage::hll_decode(
      std::string_view(reinterpret_cast<const char*>(serialized->data()), serialized->size()));
  if (!decoded.ok()) return std::nullopt;
  return std::move(decoded).value();
}

// Running totals over all tables of one edge type in one direction. The average degree is sum
// divided by keys, so it can be taken only after the last table.
struct DegreeTotals {
  uint64_t sum = 0;
  uint64_t keys = 0;
  double squares = 0.0;
};

// The sum of the squared degrees of a table's keys from its histogram:
// bucket k holds degrees in [2^k, 2^(k+1)), taken as spread evenly there
// (the mean square of an even spread over [a, b] is (a^2 + ab + b^2) / 3),
// the top bucket ending at the largest degree; then scaled so that the
// degrees the same way sum to the recorded sum.
double square_sum(const storage::DegreeHistogram& histogram) {
  // For example, 4 keys in bucket 1 span degrees 2 to 3, giving sum 10 and squares 4 * 19 / 3 =
  // 25.33. If the recorded sum is 11, the scale is 1.1 and the result is about 30.65.
  double sum = 0.0;
  double squares = 0.0;
  for (size_t k = 0; k < histogram.counts.size(); ++k) {
    if (histogram.counts[k] == 0) continue;
    const double low = std::ldexp(1.0, static_cast<int>(k));
    double high = std::ldexp(1.0, static_cast<int>(k) + 1) - 1.0;
    // With a largest degree of 5, bucket 2 ends at 5 instead of 7, while bucket 1 still ends at 3.
    // The lower limit keeps a bucket from ending before it starts, and a zero maximum leaves the
    // full width.
    if (histogram.max_degree != 0) high = std::clamp(static_cast<double>(histogram.max_degree), low, high);
    const double count = static_cast<double>(histogram.counts[k]);
    sum += count * (low + high) / 2.0;
    squares += count * (low * low + low * high + high * high) / 3.0;
  }
  // An empty histogram leaves here, before the division by `sum`.
  if (!(sum > 0)) return 0.0;
  const double scale = static_cast<double>(histogram.sum_degree) / sum;
  // Scaling each degree by a factor scales its square by that factor twice.
  return squares * scale * scale;
}

}  // namespace

// Kinds that differ compare as false in both directions, so a false result does not mean that a >=
// b.
bool stat_scalar_less(const StatScalar& a, const StatScalar& b) {
  if (a.type != b.type) return false;
  using T = StatScalar::Type;
  switch (a.type) {
    case T::kBool: return !a.flag && b.flag;
    case T::kInt32:
    case T::kDate32:
      return static_cast<int32_t>(a.integer) < static_cast<int32_t>(b.integer);
    case T::kInt64:
    case T::kTimestampMicrosUtc: return a.integer < b.integer;
    case T::kFloat32:
    case T::kFloat64: return a.real < b.real;
    case T::kUtf8:
    case T::kLargeUtf8: return a.text < b.text;
    case T::kBinary: return a.bytes < b.bytes;
  }
  return false;
}

// Keeps three states per pair: no key means nothing seen yet, a sketch means every entry so far
// was usable, and an empty optional means the pair is given up for good.
void merge_hll_sketch(SketchMap& sketches, const std::string& label, const std::string& property,
                      const std::optional<std::vector<uint8_t>>& serialized) {
  auto key = std::make_pair(label, property);
  auto it = sketches.find(key);
  if (it == sketches.end()) {
    // The first entry is stored even when decoding failed; that empty value is what stops later
    // sketches from passing for the whole column.
    sketches.emplace(std::move(key), decode(serialized));
    return;
  }
  if (!it->second) return;
  std::optional<storage::HllSketch> incoming = decode(serialized);
  // A missing or unreadable sketch, or one of another precision ("HLL merge
  // precision mismatch"), leaves the pair without an estimate.
  if (!incoming || incoming->precision != it->second->precision ||
      incoming->registers.size() != it->second->registers.size()) {
    it->second.reset();
    return;
  }
  std::vector<uint8_t>& held = it->second->registers;
  // The larger of each two registers gives the sketch of the combined values, so a value present
  // in several tables counts once.
  for (size_t i = 0; i < held.size(); ++i) held[i] = std::max(held[i], incoming->registers[i]);
}

uint64_t hll_estimate(const storage::HllSketch& sketch) {
  // `m` is the register count, and alpha is the standard HyperLogLog bias correction for that
  // size.
  const double m = static_cast<double>(sketch.registers.size());
  double alpha;
  switch (sketch.precision) {
    case 4: alpha = 0.673; break;
    case 5: alpha = 0.697; break;
    case 6: alpha = 0.709; break;
    default: alpha = 0.7213 / (1.0 + 1.079 / m); break;
  }
  // 2^-r for every register value, exactly as ldexp gives it: a sketch has
  // thousands of registers and planning estimates each sketch.
  static constexpr std::array<double, 256> kInversePowers = [] {
    std::array<double, 256> powers{};
    double p = 1.0;
    for (double& power : powers) {
      power = p;
      p /= 2.0;
    }
    return powers;
  }();
  double sum = 0.0;
  uint64_t zeros = 0;
  for (uint8_t r : sketch.registers) {
    sum += kInversePowers[r];
    if (r == 0) ++zeros;
  }
  double raw = alpha * m * m / sum;
  // With 16 registers at precision 4, eight at 0 and eight at 1, the sum is 12 and raw about 14.4,
  // below the limit of 40; linear counting then gives 16 * ln 2, which rounds to 11. Without a
  // zero register the logarithm would divide by zero, so raw is kept.
  double estimate = (raw <= 2.5 * m && zeros > 0) ? m * std::log(m / static_cast<double>(zeros)) : raw;
  estimate = std::round(estimate);
  // Written as a negation so that NaN is caught too: a sketch with no registers computes 0 / 0 and
  // ends as 0.
  if (!(estimate > 0)) return 0;
  // Converting a double of 2^64 or more to uint64_t is undefined, so such estimates are pinned
  // first.
  if (estimate >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(estimate);
}

OptimizerStatistics build_statistics(const storage::Manifest& manifest) {
  OptimizerStatistics stats;
  const core::Schema& schema = manifest.schema;
  for (const auto& [name, label] : schema.labels) {
    // Creates the entry even for a label without any rows, so lookups find it with zero counts.
    LabelStatistics& entry = stats.labels[name];
    for (const core::PropertyDefRepr& property : label.properties) {
      // If a label lists a property name twice, the first definition's flags stay.
      if (entry.properties.count(property.name) != 0) continue;
      PropertyStatistics created;
      created.unique = property.unique;
      created.indexed = property.indexed;
      entry.properties.emplace(property.name, std::move(created));
    }
  }
  // A unique constraint marks its single property unique as well.
  for (const core::Constraint& constraint : schema.constraints) {
    // Uniqueness over several properties together still lets each one repeat, so only constraints
    // on one property count.
    if (constraint.kind != core::ConstraintKind::kUnique || constraint.properties.size() != 1) continue;
    auto label = stats.labels.find(constraint.label);
    if (label == stats.labels.end()) continue;
    auto property = label->second.properties.find(constraint.properties[0]);
    if (property != label->second.properties.end()) property->second.unique = true;
  }
  for (const auto& [name, type] : schema.edge_types) stats.edge_types.try_emplace(name);

  const std::vector<std::string>& label_dict = manifest.label_dict.names();
  SketchMap sketches;
  std::map<std::string, DegreeTotals> forward;
  std::map<std::string, DegreeTotals> inverse;
  for (const storage::SstDescriptor& table : manifest.ssts) {
    switch (table.kind) {
      case storage::SstKind::kNodes: {
        uint64_t live = live_rows(table);
        stats.total_nodes = saturating_add(stats.total_nodes, live);
        // Prefers the recorded count of each label; without one, all live rows are credited to the
        // label named by the table's scope. Recorded counts are added as they stand while
        // total_nodes adds live rows, so the two need not agree.
        if (table.label_index && !table.label_index->per_label_counts.empty()) {
          for (const auto& [label_id, count] : table.label_index->per_label_counts) {
            // Ids index the manifest's label dictionary, and one beyond its end has no name to
            // file the count under.
            if (label_id >= label_dict.size()) continue;
            LabelStatistics& entry = stats.labels[label_dict[label_id]];
            entry.node_count = saturating_add(entry.node_count, count);
          }
        } else {
          LabelStatistics& entry = stats.labels[table.scope];
          entry.node_count = saturating_add(entry.node_count, live);
        }
        for (const storage::PerLabelPropertyStat& stat : table.per_label_property_stats) {
          if (stat.label_id >= label_dict.size()) continue;
          apply_entry(stats, sketches, label_dict[stat.label_id], stat.property,
                      EntryView{stat.null_count, stat.min, stat.max, stat.ndv_estimate});
        }
        for (const storage::PropertyColumnStats& stat : table.property_stats) {
          // Strips the prefix only at the start, so `prop_age` is filed under `age`, the same key
          // the schema entries use.
          std::string property = stat.name.rfind("prop_", 0) == 0 ? stat.name.substr(5) : stat.name;
          apply_entry(stats, sketches, table.scope, property,
                      EntryView{stat.null_count, stat.min, stat.max, stat.ndv_estimate});
        }
        break;
      }
      case storage::SstKind::kEdgesFwd:
      case storage::SstKind::kEdgesInv: {
        EdgeTypeStatistics& entry = stats.edge_types[table.scope];
        const auto* edges = std::get_if<storage::EdgesStats>(&table.kind_specific);
        DegreeTotals& totals = (table.kind == storage::SstKind::kEdgesFwd ? forward : inverse)[table.scope];
        // Only forward tables add to edge_count, so a relationship recorded in both directions is
        // counted once.
        if (table.kind == storage::SstKind::kEdgesFwd) entry.edge_count = saturating_add(entry.edge_count, live_rows(table));
        if (edges != nullptr) {
          totals.sum += edges->degree_histogram.sum_degree;
          totals.keys += edges->key_count;
          totals.squares += square_sum(edges->degree_histogram);
        }
        break;
      }
      case storage::SstKind::kVectorGraph:
      case storage::SstKind::kTextIndex:
        break;
    }
  }
  for (const auto& [type, totals] : forward) {
    // Types whose tables recorded no keys keep their zero defaults, which avoids a division by
    // zero. The average is over recorded keys: a sum of 30 over 12 keys gives 2.5.
    if (totals.keys == 0) continue;
    stats.edge_types[type].avg_out_degree = static_cast<double>(totals.sum) / static_cast<double>(totals.keys);
    stats.edge_types[type].out_square_sum = totals.squares;
  }
  for (const auto& [type, totals] : inverse) {
    if (totals.keys == 0) continue;
    stats.edge_types[type].avg_in_degree = static_cast<double>(totals.sum) / static_cast<double>(totals.keys);
    stats.edge_types[type].in_square_sum = totals.squares;
  }
  for (auto& [name, label] : stats.labels) {
    for (auto& [key, property] : label.properties) {
      // Has to wait until every table is in, because both counts grow along the way. 100 nodes
      // with 15 nulls give 85; more nulls than nodes give 0.
      property.non_null_count = label.node_count > property.null_count ? label.node_count - property.null_count : 0;
    }
  }
  for (const auto& [pair, sketch] : sketches) {
    // A pair that was given up keeps an empty ndv, and the selectivity code then uses its fixed
    // defaults.
    if (!sketch) continue;
    auto label = stats.labels.find(pair.first);
    if (label == stats.labels.end()) continue;
    auto property = label->second.properties.find(pair.second);
    if (property == label->second.properties.end()) continue;
    property->second.ndv = hll_estimate(*sketch);
  }
  return stats;
}

void add_walk_degrees(OptimizerStatistics& statistics, const storage::Snapshot& snapshot) {
  // Set before any read and kept even if all of them fail, so memoised_statistics does not repeat
  // the attempt for the same record.
  statistics.walk_degrees_read = true;
  for (auto& [type, entry] : statistics.edge_types) {
    // Laid out by the node table's rows (the flush's row-degrees side-cars
    // where it wrote them): two arrays of four bytes a node, no id read.
    auto out_rows = storage::row_aligned_degrees(snapshot, type, storage::EdgeDirection::kOut);
    // The incoming side is read only if the outgoing side succeeded; otherwise an empty result of
    // the same type takes its place and the test below fails.
    auto in_rows = out_rows.ok() && out_rows.value()
                       ? storage::row_aligned_degrees(snapshot, type, storage::EdgeDirection::kIn)
                       : decltype(out_rows)(std::nullopt);
    // Index r has to mean the same node in both arrays for the products to make sense, so arrays
    // of different length are not paired.
    if (in_rows.ok() && in_rows.value() && in_rows.value()->size() == out_rows.value()->size()) {
      const storage::RowAlignedDegrees& outs = *out_rows.value();
      const storage::RowAlignedDegrees& ins = *in_rows.value();
      double out_squares = 0.0;
      double in_squares = 0.0;
      double products = 0.0;
      for (size_t r = 0; r < outs.size(); ++r) {
        // A node with out-degree 3 and in-degree 2 adds 9, 4 and 6 to the three sums.
        const double o = outs.degree(r);
        const double i = ins.degree(r);
        out_squares += o * o;
        in_squares += i * i;
        products += o * i;
      }
      // Assigned, not added: these sums replace the histogram estimates from build_statistics.
      entry.out_square_sum = out_squares;
      entry.in_square_sum = in_squares;
      entry.out_in_sum = products;
      continue;
    }
    // Fallback where the row-aligned arrays cannot be used. Nothing is written to the entry until
    // both directions are read, so a failure on either side leaves its earlier figures intact.
    auto out = storage::read_packed_node_degrees(snapshot, type, storage::EdgeDirection::kOut, false, true);
    if (!out.ok() || !out.value()) continue;
    auto in = storage::read_packed_node_degrees(snapshot, type, storage::EdgeDirection::kIn, false, true);
    if (!in.ok() || !in.value()) continue;
    const storage::PackedNodeDegrees& sources = *out.value();
    const storage::PackedNodeDegrees& targets = *in.value();
    double out_squares = 0.0;
    double in_squares = 0.0;
    double products = 0.0;
    // Position in `targets`, carried across the outer loop so each list is walked once. This
    // depends on both lists being in ascending key order; otherwise matches would be skipped.
    size_t j = 0;
    for (size_t i = 0; i < sources.size(); ++i) {
      const double d = sources.degree(i);
      out_squares += d * d;
      const unsigned __int128 key = sources.key(i);
      while (j < targets.size() && targets.key(j) < key) ++j;
      // With sources 1 and 4 of degree 2 and 3, and targets 4 and 7 of degree 5 and 1, only key 4
      // matches and adds 15. Nodes with relationships in one direction only add nothing to the
      // products.
      if (j < targets.size() && targets.key(j) == key) products += d * targets.degree(j);
    }
    // A separate pass, because the walk above steps over targets without a matching source, and
    // their squares still belong in the sum.
    for (size_t k = 0; k < targets.size(); ++k) {
      const double d = targets.degree(k);
      in_squares += d * d;
    }
    entry.out_square_sum = out_squares;
    entry.in_square_sum = in_squares;
    entry.out_in_sum = products;
  }
}

std::shared_ptr<const OptimizerStatistics> memoised_statistics(const storage::Manifest& manifest,
                                                               storage::ManifestVersionMemo* memo,
                                                               const storage::Snapshot* walk_snapshot,
                                                               std::optional<uint64_t> memo_version) {
  const uint64_t version = memo_version.value_or(manifest.version);
  std::shared_ptr<const OptimizerStatistics> held;
  // The cast is unchecked, so a memo passed here must hold nothing but OptimizerStatistics under
  // the versions it is asked for.
  if (memo != nullptr) held = std::static_pointer_cast<const OptimizerStatistics>(memo->get(version));
  // A record without per-node degrees serves only callers that did not ask for them.
  if (held && (walk_snapshot == nullptr || held->walk_degrees_read)) return held;
  // Other statements may be reading the held record, so it is copied before add_walk_degrees
  // changes it. Starting from the copy also saves going through the manifest again.
  auto built = std::make_shared<OptimizerStatistics>(held ? *held : build_statistics(manifest));
  if (walk_snapshot != nullptr) add_walk_degrees(*built, *walk_snapshot);
  if (memo != nullptr) memo->put(version, built);
  return built;
}

}  // namespace velkor::query::cost
