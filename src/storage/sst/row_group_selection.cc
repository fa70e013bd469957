// Adapter between Parquet statistics and predicate scalars.
#include "storage/sst/row_group_selection.h"

#include <map>

#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>

#include "storage/sst/node_sst_schema.h"
#include "core/utf8.h"

namespace velkor::storage {
namespace {

using K = core::DataType::Kind;

// The cast is unchecked, so Typed must match the physical type of `s`; the switch in
// statistic_to_scalar guarantees that. The result refers into `s` and must not outlive it.
template <class Typed>
const auto& bound_of(const parquet::Statistics& s, StatBound bound) {
  const auto& t = static_cast<const Typed&>(s);
  return bound == StatBound::kMin ? t.min() : t.max();
}

// Each early return leaves the bounds and the null count unset, which stats_may_match reads as
// unknown, not as an empty chunk.
ChunkStats chunk_stats(const parquet::FileMetaData& metadata, int row_group, int column,
                       const core::DataType* type, const std::string& property) {
  ChunkStats stats;
  stats.property = property;
  if (column < 0 || type == nullptr) return stats;
  auto chunk = metadata.RowGroup(row_group)->ColumnChunk(column);
  auto statistics = chunk->statistics();
  if (!statistics) return stats;
  stats.min = statistic_to_scalar(*statistics, *type, StatBound::kMin);
  stats.max = statistic_to_scalar(*statistics, *type, StatBound::kMax);
  // Read apart from the bounds, because a chunk may have a null count without a minimum and
  // maximum. An absent count must stay unset: taken as 0 it would let IS NULL prune the chunk.
  if (statistics->HasNullCount()) stats.null_count = static_cast<uint64_t>(statistics->null_count());
  return stats;
}

}  // namespace

std::optional<PredicateScalar> statistic_to_scalar(const parquet::Statistics& s,
                                                   const core::DataType& type, StatBound bound) {
  if (!s.HasMinMax()) return std::nullopt;
  using P = parquet::Type;
  // The physical type picks how the bound is read, the declared type picks the scalar's kind. A
  // stored INT32 of 3 becomes Int32 3 or Date 3, and compare_scalars does not order one against
  // the other. A pairing not listed gives no bound, so it cannot prune.
  switch (s.physical_type()) {
    case P::BOOLEAN:
      if (type.kind == K::kBool) return PredicateScalar::boolean(bound_of<parquet::BoolStatistics>(s, bound));
      return std::nullopt;
    case P::INT32: {
      int32_t v = bound_of<parquet::Int32Statistics>(s, bound);
      if (type.kind == K::kInt32) return PredicateScalar::int32(v);
      if (type.kind == K::kDate32) return PredicateScalar::date(v);
      return std::nullopt;
    }
    case P::INT64: {
      int64_t v = bound_of<parquet::Int64Statistics>(s, bound);
      if (type.kind == K::kInt64) return PredicateScalar::int64(v);
      if (type.kind == K::kTimestampMicrosUtc) return PredicateScalar::timestamp(v);
      return std::nullopt;
    }
    case P::FLOAT:
      if (type.kind == K::kFloat32) return PredicateScalar::float32(bound_of<parquet::FloatStatistics>(s, bound));
      return std::nullopt;
    case P::DOUBLE:
      if (type.kind == K::kFloat64) return PredicateScalar::float64(bound_of<parquet::DoubleStatistics>(s, bound));
      return std::nullopt;
    case P::BYTE_ARRAY: {
      const parquet::ByteArray& v = bound_of<parquet::ByteArrayStatistics>(s, bound);
      // A ByteArray is a pointer and a length into memory it does not own; the copy lets the
      // scalar outlive the statistics, which chunk_stats drops on return.
      std::string bytes(reinterpret_cast<const char*>(v.ptr), v.len);
      switch (type.kind) {
        case K::kUtf8:
          // A text bound that is not valid UTF-8, such as one cut inside a character, is treated
          // as missing.
          if (!core::is_valid_utf8(bytes)) return std::nullopt;
          return PredicateScalar::utf8(std::move(bytes));
        case K::kLargeUtf8:
          if (!core::is_valid_utf8(bytes)) return std::nullopt;
          return PredicateScalar::large_utf8(std::move(bytes));
        case K::kBinary:
        case K::kJson:
          return PredicateScalar::bytes(std::move(bytes));
        default:
          return std::nullopt;
      }
    }
    default:
      return std::nullopt;
  }
}

// Compares the leaf's own name, not its full path, so a nested leaf of the same name can match if
// it comes first.
int find_leaf_column(const parquet::FileMetaData& metadata, std::string_view name) {
  const parquet::SchemaDescriptor* schema = metadata.schema();
  for (int i = 0; i < schema->num_columns(); ++i) {
    if (schema->Column(i)->name() == name) return i;
  }
  return -1;
}

// Works in two passes: each distinct property is first resolved to its column and type, then each
// row group is tested against the predicates.
std::vector<int> select_row_groups(const parquet::FileMetaData& metadata,
                                   std::span<const core::PropertyDefRepr> properties,
                                   std::span<const PropertyPredicate> predicates) {
  std::vector<int> selected;
  const int groups = metadata.num_row_groups();
  if (predicates.empty()) {
    for (int g = 0; g < groups; ++g) selected.push_back(g);
    return selected;
  }
  struct Resolved {
    int column = -1;
    const core::DataType* type = nullptr;
  };
  std::map<std::string, Resolved, std::less<>> resolved;
  for (const PropertyPredicate& p : predicates) {
    // Two predicates on one property, such as x > 1 and x < 5, share one lookup.
    if (resolved.count(p.property)) continue;
    Resolved r;
    for (const auto& def : properties) {
      if (def.name == p.property) {
        // Points into the caller's `properties`, which must stay in place during the call.
        r.type = &def.data_type;
        r.column = find_leaf_column(metadata, property_column_name(def.name));
        break;
      }
    }
    if (r.column < 0) r.type = nullptr;
    resolved.emplace(p.property, r);
  }
  for (int g = 0; g < groups; ++g) {
    bool keep = true;
    for (const PropertyPredicate& p : predicates) {
      // The lookup cannot miss: the first pass stored an entry for each predicate's property, with
      // column -1 if it was not found.
      const Resolved& r = resolved.find(p.property)->second;
      // The predicates are joined by AND, so one that cannot match rules out the whole group and
      // the rest need no check.
      if (!stats_may_match(p, chunk_stats(metadata, g, r.column, r.type, p.property))) {
        keep = false;
        break;
      }
    }
    if (keep) selected.push_back(g);
  }
  return selected;
}

}  // namespace velkor::storage
