// File: storage/read/label_count_stats.h
//
// The number of live nodes of a label worked out from the manifest alone:
// the sum of the node tables' per-label counts (their label index
// descriptors), for a `MATCH (n:L) RETURN count(*)` that then reads no
// table. A per-label count is the number of rows of one table that carry
// the label and are no tombstone, and a table holds at most one row per
// id; so the sum is exact only when no id has versions in two places:
// nothing of any node in memory (memtable or staged writes) and node
// tables whose key ranges do not overlap. The caller checks memory; this
// checks the rest and answers nothing whenever the sum might not be exact:
// overlapping tables, a table with live rows but no per-label counts,
// counts that disagree with the table's row counts, a table carrying a
// scope of its own (whose rows without a known label count as that label),
// or a label name the dictionary holds under more than one id.
//
// Thread safety: a pure function of immutable inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/name_interner.h"
#include "storage/manifest/sst_descriptor.h"

namespace velkor::storage {

// Whether the key ranges of the node tables with rows are pairwise
// disjoint; `order` gets their positions in `tables` by ascending key,
// then those of the tables without rows.
bool node_key_ranges_disjoint(std::span<const SstDescriptor> tables, std::span<const size_t> positions,
                              std::vector<size_t>& order);

// The one label id every row of a node table carries, when its
// descriptor proves that no row is a tombstone and every row carries that
// label and no other (the table's label index counts every label of every
// live row); none otherwise. A scan then need not read the table's
// tombstone and label columns.
std::optional<uint32_t> sole_label_of_every_row(const SstDescriptor& table);

// REQUIRES: nothing of any node in memory.
std::optional<uint64_t> label_count_from_stats(std::span<const SstDescriptor> tables,
                                               std::span<const size_t> positions,
                                               const core::NameInterner& dictionary, std::string_view label);
// The same for a caller that has found the ranges disjoint already:
// `order` as node_key_ranges_disjoint gave it on returning true.
std::optional<uint64_t> label_count_from_disjoint_stats(std::span<const SstDescriptor> tables,
                                                        std::span<const size_t> order,
                                                        const core::NameInterner& dictionary, std::string_view label);

}  // namespace velkor::storage
