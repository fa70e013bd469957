/*
 * Reads the asked properties of placed rows directly from their tables, with one typed_row_values
 * call per table. The result is a grid of pointers, by property and then by placement, into value
 * vectors that `holders` keeps alive. If any table fails a condition the whole request gives
 * nullopt, never a partial grid.
 */
#include "storage/read/placed_properties.h"

#include <map>

#include "core/profile.h"
#include "storage/read/snapshot.h"
#include "storage/read/typed_scan_columns.h"

namespace velkor::storage {
namespace {

// Rows under 1/kFewRowsShare of a table are read in place; more are
// cheaper from the cached coded columns that a read by id keeps.
constexpr uint64_t kFewRowsShare = 8;

}  // namespace

std::optional<PlacedProperties> placed_properties(const Snapshot& snapshot,
                                                  std::span<const ProjectedNodes::Placement> placements,
                                                  std::span<const std::string> properties) {
  std::map<size_t, std::vector<size_t>> by_table;  // per table position, the placements it holds
  for (size_t k = 0; k < placements.size(); ++k) by_table[placements[k].table].push_back(k);
  PlacedProperties out;
  out.values.assign(properties.size(), std::vector<const core::PropertyValue*>(placements.size(), nullptr));
  for (const auto& [position, places] : by_table) {
    if (position >= snapshot.ssts().size()) return std::nullopt;
    const SstDescriptor& table = snapshot.ssts()[position];
    // In a table of 800 rows, 99 places are read here (792 < 800) while 100 are refused.
    if (places.size() * kFewRowsShare >= table.row_count) return std::nullopt;
    std::vector<uint32_t> rows;
    rows.reserve(places.size());
    for (size_t k : places) rows.push_back(placements[k].row);
    TypedValuesAt read = typed_row_values(snapshot, table, properties, rows);
    for (size_t i = 0; i < properties.size(); ++i) {
      if (!read[i] || read[i]->size() != rows.size()) return std::nullopt;
      // The grid points into this vector's elements, so it must not be resized once pointers are
      // taken.
      auto held = std::make_shared<std::vector<std::optional<core::PropertyValue>>>(std::move(*read[i]));
      for (size_t j = 0; j < places.size(); ++j) {
        const std::optional<core::PropertyValue>& value = (*held)[j];
        // A missing value and a stored null both leave nullptr; places[j] restores the caller's
        // order.
        if (value && !value->is_null()) out.values[i][places[j]] = &*value;
      }
      out.holders.push_back(std::move(held));
    }
  }
  core::profile::record("storage::placed_properties.read", 0);
  return out;
}

}  // namespace velkor::storage
