// File: storage/read/edge_property_streams.h
//
// EdgePropertyStreams: the decoded property streams of one edge table, one
// optional text per edge row in table order, read in place from each
// stream's decompressed bytes: the declared properties the table holds a
// stream for (in declaration order) and the overflow stream of undeclared
// properties. Immutable once built; shared between the byte cache's
// edge_streams(), a snapshot's memo and running lookups, from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/sst/edges/edge_properties.h"

namespace velkor::storage {

struct EdgePropertyStreams {
  std::vector<DeclaredStream> typed;
  std::optional<PropertyStreamRows> overflow;

  // The overflow text of `row`, when the table has one there.
  std::optional<std::string_view> overflow_at(uint64_t row) const {
    return overflow ? overflow->at(row) : std::nullopt;
  }
  // Whether any stream is held.
  bool empty() const { return typed.empty() && !overflow; }
};

}  // namespace velkor::storage
