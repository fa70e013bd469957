// File: storage/flush/sidecar_index.h
//
// The side-car index files beside a flushed node table: fixed-width
// little-endian, no header, magic, version or checksum; each object is
// exactly its encoded map:
//
//   unique-property index:  u64 n, then per key (ascending bytes):
//                           u64 len, key bytes, 16-byte node id
//   equality-property index: u64 n, then per key: u64 len, key bytes,
//                           u64 m, m node ids (ascending)
//   label index:            u64 n, then per label id (ascending):
//                           u32 id, u64 m, m node ids (ascending)
//
// Keys are the texts of Str property values, byte for byte. Encoders size
// the buffer exactly once. Pure functions; they cannot fail on these maps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"

namespace velkor::storage {

std::string encode_unique_property_index(const std::map<std::string, core::NodeId>& entries);
// The same from entries given as views (valid for the call), keys
// ascending and distinct: the bytes the map form gives for them.
struct UniqueEntryView {
  std::string_view key;
  core::NodeId id;
};
std::string encode_unique_property_index_views(std::span<const UniqueEntryView> entries);
// The same from `for_each(visit)`, which calls visit(key, id) for each
// entry in order; it is called twice (to size the object, then to write
// it). `count` is set to the number of entries.
using UniqueEntryVisit = std::function<void(std::string_view, const core::NodeId&)>;
std::string encode_unique_property_index_each(const std::function<void(const UniqueEntryVisit&)>& for_each,
                                              uint64_t& count);
std::string encode_equality_property_index(const std::map<std::string, std::vector<core::NodeId>>& entries);
std::string encode_label_index(const std::map<uint32_t, std::vector<core::NodeId>>& entries);

}  // namespace velkor::storage
