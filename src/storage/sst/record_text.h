// File: storage/sst/record_text.h
//
// canonical_property_text: the property map text inside the bytes of a
// node or edge write record that this process's record encoder wrote
// ({"properties":<map>,"schema_version":N...}, see core/write_record.h).
// That text is exactly what the encoder writes for the map again, so the
// table writers take it as the overflow text of a record whose properties
// all overflow, instead of decoding and encoding the record. Nothing when
// the bytes are not of that shape.
//
// Pure function; thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace velkor::storage {

inline std::optional<std::string_view> canonical_property_text(std::string_view record) {
  constexpr std::string_view kHead = "{\"properties\":";
  constexpr std::string_view kVersion = ",\"schema_version\":";
  if (!record.starts_with(kHead)) return std::nullopt;
  // Only digits, commas and brackets follow the version's key.
  const size_t end = record.rfind(kVersion);
  if (end == std::string_view::npos || end < kHead.size()) return std::nullopt;
  return record.substr(kHead.size(), end - kHead.size());
}

}  // namespace velkor::storage
