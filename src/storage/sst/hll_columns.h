// File: storage/sst/hll_columns.h
//
// Feeds the node-table columns of one record batch into the writer's
// HyperLogLog sketches: for each declared property with a sketch in the map
// and a column "prop_<name>" of the expected Arrow type, every non-null
// value's bytes are hashed (XXH3-64) into the sketch. Bool hashes one byte;
// integers, dates, timestamps and floats their little-endian bytes (every
// NaN as the one quiet NaN); texts and binaries their bytes. Vector and Json
// properties, missing sketches and columns of another type are passed over.
//
// Cannot fail. Not thread-safe on the same sketch map.
#pragma once

#include <map>
#include <span>
#include <string>

#include <arrow/type_fwd.h>

#include "core/schema.h"
#include "storage/sst/hll_sketch.h"

namespace velkor::storage {

using HllSketchMap = std::map<std::string, HllSketch, std::less<>>;

void hll_update_columns(std::span<const core::PropertyDefRepr> properties, HllSketchMap& sketches,
                        const arrow::RecordBatch& batch);

// Whether a property of `type` gets a sketch (the ten scalar kinds).
bool hll_sketches_type(const core::DataType& type);

}  // namespace velkor::storage
