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

#include <string.h>  // memrchr (GNU)
#include <optional>
#include <string_view>

namespace velkor::storage {

inline std::optional<std::string_view> canonical_property_text(std::string_view record) {
  constexpr std::string_view kHead = "{\"properties\":";
  constexpr std::string_view kVersion = ",\"schema_version\":";
  if (!record.starts_with(kHead)) return std::nullopt;
  // The version's key is the last text of its form: the commas are tried
  // from the end (a record has few after its map; rfind would compare at
  // every byte).
  size_t end = record.size();
  while (true) {
    const void* comma = end == 0 ? nullptr : ::memrchr(record.data(), ',', end);
    if (comma == nullptr) return std::nullopt;
    end = static_cast<size_t>(static_cast<const char*>(comma) - record.data());
    if (record.substr(end).starts_with(kVersion)) break;
  }
  if (end < kHead.size()) return std::nullopt;
  return record.substr(kHead.size(), end - kHead.size());
}

}  // namespace velkor::storage
