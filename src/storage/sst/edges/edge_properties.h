// File: storage/sst/edges/edge_properties.h
//
// Rebuilds one edge's property map from the property streams of an edge
// table: the "__overflow_json" text (a property map in tagged JSON) is the
// start, then each declared stream's value at the row (one tagged JSON
// value) is inserted under its property name, replacing what was there.
//
// Errors: the Json case for an overflow text that does not parse; invariant
// "edge declared property '{}' decode at idx {}: {}" for a declared value.
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/property_value.h"
#include "storage/sst/edges/property_stream_rows.h"
#include "storage/storage_error.h"

namespace velkor::storage {

// One declared stream: the property name and one optional text per edge.
using DeclaredStream = std::pair<std::string, PropertyStreamRows>;

StorageResult<core::PropertyMap> decode_edge_properties(const std::optional<std::string_view>& overflow,
                                                        std::span<const DeclaredStream> streams,
                                                        uint64_t row);

}  // namespace velkor::storage
