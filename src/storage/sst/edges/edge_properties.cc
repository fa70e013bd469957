/*
 * Builds the map in two layers, overflow first and declared streams second, so that a declared
 * value wins; the first text that fails to decode ends the call with an error and no partial map.
 */
#include "storage/sst/edges/edge_properties.h"

#include "core/tagged_json.h"

namespace velkor::storage {

StorageResult<core::PropertyMap> decode_edge_properties(const std::optional<std::string_view>& overflow,
                                                        std::span<const DeclaredStream> streams,
                                                        uint64_t row) {
  core::PropertyMap map;
  if (overflow) {
    auto decoded = core::decode_property_map_json_bytes(*overflow);
    if (!decoded.ok()) return core::Err(StorageError(std::move(decoded).error()));
    map = std::move(*decoded);
  }
  for (const auto& [name, values] : streams) {
    std::optional<std::string_view> text = values.at(row);
    // No text at this row leaves an overflow value of the same name in place.
    if (!text) continue;
    auto value = core::decode_value_json_bytes(*text);
    if (!value.ok()) {
      return core::Err(StorageError::invariant("edge declared property '" + name + "' decode at idx " +
                                               std::to_string(row) + ": " + value.error().to_string()));
    }
    // A plain insert would keep the overflow value instead of replacing it.
    map.insert_or_assign(name, std::move(*value));
  }
  return map;
}

}  // namespace velkor::storage
