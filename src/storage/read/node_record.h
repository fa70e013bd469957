// File: storage/read/node_record.h
//
// NodeRecord: one node as every node read returns it: the newest visible
// version of the node, with its label names (byte order, no duplicates),
// its properties, the LSN of the mutation that wrote that version and the
// schema version recorded with it.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "core/node_id.h"
#include "core/property_value.h"

namespace velkor::storage {

struct NodeRecord {
  core::NodeId id;
  std::set<std::string> labels;
  core::PropertyMap properties;
  uint64_t lsn = 0;
  uint64_t schema_version = 0;

  // A node carries a label or two: compared in place, no key string made.
  bool has_label(std::string_view label) const {
    for (const std::string& held : labels) {
      if (held == label) return true;
    }
    return false;
  }
  friend bool operator==(const NodeRecord&, const NodeRecord&) = default;
};

}  // namespace velkor::storage
