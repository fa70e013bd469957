// File: storage/sst/row_group_selection.h
//
// Statistics pruning of node tables: converts Parquet column-chunk
// statistics into predicate scalars (by the physical type and the declared
// DataType) and selects the row groups of a table that may hold a row
// matching every predicate. Never fails: missing or unusable statistics
// keep a row group.
//
// Pure functions over the file metadata; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/schema.h"
#include "storage/sst/property_predicate.h"

namespace parquet {
class FileMetaData;
class Statistics;
}  // namespace parquet

namespace velkor::storage {

enum class StatBound : unsigned char { kMin, kMax };

std::optional<PredicateScalar> statistic_to_scalar(const parquet::Statistics& statistics,
                                                   const core::DataType& type, StatBound bound);

// The index of the first leaf column whose own name is `name`, or -1.
int find_leaf_column(const parquet::FileMetaData& metadata, std::string_view name);

// The row groups (ascending) that may hold a row matching every predicate.
std::vector<int> select_row_groups(const parquet::FileMetaData& metadata,
                                   std::span<const core::PropertyDefRepr> properties,
                                   std::span<const PropertyPredicate> predicates);

}  // namespace velkor::storage
