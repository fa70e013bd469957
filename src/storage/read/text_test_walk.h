// File: storage/read/text_test_walk.h
//
// A text test (ColumnTest::text) of every row of a node table, worked out
// over its side-car's chunks of that property as they are read
// (walk_typed_column): each text tested where it lies in the chunk, a
// coded column's dictionary entries once each, and no column of values
// (no dictionary of strings) built. For a scan that tests a property it
// does not otherwise read: the coded column it would build for the test
// alone is most of a cold scan of a column of distinct texts.
//
// Thread safety: the chunks are tested on the scan threads, each writing
// its own rows; the test's matcher is called from them at once.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "storage/manifest/sst_descriptor.h"
#include "storage/read/column_predicates.h"

namespace velkor::storage {

class Snapshot;

// Per row of `table`, 1 where the row holds a text that `test` (a text
// test) passes, else 0; empty when the side-car knows no row to hold the
// property (none passes). None where the side-car gives no answer for it:
// the caller reads the column.
std::optional<std::vector<uint8_t>> text_test_walk(const Snapshot& snapshot, const SstDescriptor& table,
                                                   const ColumnTest& test);

}  // namespace velkor::storage
