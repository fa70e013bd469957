// File: storage/read/placed_properties.h
//
// placed_properties: the named properties of nodes whose table rows are
// known (a filtered scan's placements, label_projected_scan.h), read at
// those rows from each table's typed side-car, in place in the chunks that
// hold them. A scan that keeps a small share of a large table then decodes
// neither the table's id column (to find the rows again by id) nor a whole
// column of texts.
//
//   auto nodes = scan_label_projected(snapshot, "Person", {}, nullptr, tests);
//   auto read = placed_properties(snapshot, nodes->placements, {"name"});
//   // read->value(0, k): the name of the k-th node, or null for none.
//
// None when the rows are not a small share of their table, or when a
// table's side-car gives no answer for a name (missing, damaged, a store
// failure, an untyped property): the caller then reads the nodes by id
// (partner_properties.h). A stored Null comes back as no value.
// Thread safety: as the snapshot's reads.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/property_value.h"
#include "storage/read/label_projected_scan.h"

namespace velkor::storage {

class Snapshot;

struct PlacedProperties {
  // values[i][k]: property i of placement k, null for none.
  std::vector<std::vector<const core::PropertyValue*>> values;
  const core::PropertyValue* value(size_t i, size_t k) const { return values[i][k]; }
  // What the pointers point into; kept as long as the result.
  std::vector<std::shared_ptr<const void>> holders;
};

std::optional<PlacedProperties> placed_properties(const Snapshot& snapshot,
                                                  std::span<const ProjectedNodes::Placement> placements,
                                                  std::span<const std::string> properties);

}  // namespace velkor::storage
