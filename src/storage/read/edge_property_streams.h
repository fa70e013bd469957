// File: storage/read/edge_property_streams.h
//
// EdgePropertyStreams: the decoded property streams of one edge table, one
// optional text per edge row in table order: the declared properties the
// table holds a stream for (in declaration order) and the overflow stream
// of undeclared properties. Immutable once built; shared between the
// stream memo and running lookups.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "storage/sst/edges/edge_properties.h"

namespace velkor::storage {

struct EdgePropertyStreams {
  std::vector<DeclaredStream> typed;
  std::optional<std::vector<std::optional<std::string>>> overflow;

  // The overflow text of `row`, when the table has one there.
  std::optional<std::string_view> overflow_at(uint64_t row) const {
    if (!overflow || row >= overflow->size() || !(*overflow)[row]) return std::nullopt;
    return std::string_view(*(*overflow)[row]);
  }
};

}  // namespace velkor::storage
