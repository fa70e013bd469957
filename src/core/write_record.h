// File: core/write_record.h
//
// The write records of staged upserts: the bytes of WAL entries and of
// memtable puts. The entry's key (node id, or edge type/source/destination)
// and its LSN live beside the record, never inside it.
//
//   node: {"properties":{"age":36,"name":"Ada"},"schema_version":2,"labels":[0,3]}
//   edge: {"properties":{"age":36,"name":"Ada"},"schema_version":2}
//
// `properties` is the property map in the tagged JSON form
// (core/tagged_json.h); `labels` are label-dictionary ids in the writer's
// order (neither checked against the dictionary nor deduplicated).
//
// Encoding is compact and a function of the record. It refuses (CoreError
// kind Type, naming the property) a value whose text could not be read
// back: text or a name that is not UTF-8, a non-finite Vec element or
// VecI8 scale, or nesting beyond the reader's limit (the record and its
// property map take two of the 127 levels), so a logged record never
// becomes unreadable.
//
// Decoding reads raw bytes (every string must be UTF-8): an object by key
// (any order, unknown members skipped, a repeated member fails with
// "duplicate field `labels`", missing members default to empty properties,
// version 0, no labels) or an array by position (missing trailing elements
// default, one too many fails); other values fail with "invalid type: ...,
// expected struct NodeWriteRecord" (EdgeWriteRecord); schema_version must
// be an integer in [0, 2^64), each label in [0, 2^32). Errors are the
// JsonError of the first failure (storage wraps it in its Json case).
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"
#include "core/json_error.h"
#include "core/property_value.h"
#include "core/result.h"

namespace velkor::core {

struct NodeWriteRecord {
  PropertyMap properties;
  uint64_t schema_version = 0;
  std::vector<uint32_t> labels;
  friend bool operator==(const NodeWriteRecord&, const NodeWriteRecord&) = default;
};

struct EdgeWriteRecord {
  PropertyMap properties;
  uint64_t schema_version = 0;
  friend bool operator==(const EdgeWriteRecord&, const EdgeWriteRecord&) = default;
};

Result<std::string, CoreError> encode_node_json(const NodeWriteRecord& record);
Result<std::string, CoreError> encode_edge_json(const EdgeWriteRecord& record);

Result<NodeWriteRecord, JsonError> decode_node_json(std::string_view bytes);
Result<EdgeWriteRecord, JsonError> decode_edge_json(std::string_view bytes);

// Decodes only what a scan reads of a node record: its labels, schema
// version and the properties named in `names`; the other properties are
// read as well-formed JSON and dropped, never built. `out` is overwritten
// (its buffers reused). The same errors as decode_node_json for the parts
// it builds.
Result<void, JsonError> decode_node_json_projected(std::string_view bytes, std::span<const std::string> names,
                                                   NodeWriteRecord& out);

// The label dictionary's name -> id map, ordered by the names' bytes.
using LabelIds = std::map<std::string, uint32_t, std::less<>>;

// True when `name` is in the dictionary and its id occurs in `ids`. A name
// the dictionary lacks is never contained, whatever the ids. Allocates
// nothing.
bool labels_contain(std::span<const uint32_t> ids, const LabelIds& dictionary, std::string_view name);

}  // namespace velkor::core
