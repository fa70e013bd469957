// File: storage/read/adjacency_degrees.h
//
// How many live partners each node has in one edge type and direction,
// read from the edge table's Keys and Offsets sections and its degrees
// side-car (sst/edges/edge_degrees_file.h), or, when the side-car is
// missing or does not match the table, from the Keys, Offsets and Partners
// sections by byte ranges (sst/edges/edge_sst_degrees.h), instead of
// building the adjacency block: a count that needs only degrees fetches
// neither the Lsn section, nor the partner-ranks side-car, nor builds the
// block. The result is kept in the byte cache beside the table's head
// (inside its one budget): the Keys section as read under "<table
// path>#edge-degree-keys", the degrees under "#edge-degrees" (or
// "#edge-degrees-decoded", laid out as the side-car, which is kept as
// read when it matches). Events "adjacency.degrees_sidecar_read" when
// the side-car answered, "adjacency.degrees_sidecar_ignored" when one was
// found but not used.
//
// Answered only when the degrees alone decide every node's live partners:
// exactly one table of that type and direction, no tombstone in it, and no
// edge of the type in the memtable or the staged overlay; nothing
// otherwise (the caller then builds the block). With `tables_only` the
// memtable's edges of the type do not refuse: the degrees are then the
// table's, and the caller weighs the memtable's edges itself
// (memtable_edges_of_type). With `decode_partners`
// the partners are decoded too, giving the nodes related to themselves,
// and a table that lists one pair twice is not answered.
//
// Errors: the store's error; corrupted "<edges>" for bytes failing a check.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "storage/read/edge_record.h"
#include "storage/sst/shared_bytes.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

struct NodeDegrees {
  std::vector<core::NodeId> nodes;  // ascending, each with at least one partner
  std::vector<uint32_t> degrees;
  uint64_t edge_count = 0;
  // With decode_partners: the ordinals (into `nodes`) of the nodes among
  // their own partners.
  std::vector<uint32_t> self_loops;
};

StorageResult<std::optional<NodeDegrees>> read_node_degrees(const Snapshot& snap, std::string_view edge_type,
                                                            EdgeDirection direction, bool decode_partners,
                                                            bool tables_only = false);

// Whether no edge of `edge_type` lies in the snapshot's memtable or staged
// overlay: the type's relationships are then as its tables list them.
bool edges_only_in_tables(const Snapshot& snap, std::string_view edge_type);

// An edge of the memtable: a put (a new edge, or new properties of one a
// table may hold) or a tombstone.
struct MemEdge {
  core::NodeId src;
  core::NodeId dst;
  bool put = false;
};

// The memtable's `edge_type` edges in key order (source, then destination).
std::vector<MemEdge> memtable_edges_of_type(const Snapshot& snap, std::string_view edge_type);

// The nodes a table lists (its Keys section, 16 bytes a node, ascending),
// read in place from the bytes the byte cache keeps (held while this
// lives).
class PackedNodeKeys {
 public:
  explicit PackedNodeKeys(SharedBytes keys);
  size_t size() const { return size_; }
  // The i-th node's id as one integer (ascending in i, as the ids).
  unsigned __int128 key(size_t i) const {
    const uint8_t* p = keys_ + i * 16;
    return static_cast<unsigned __int128>(big_endian(p)) << 64 | big_endian(p + 8);
  }
  core::NodeId node(size_t i) const { return core::NodeId::from_bytes(keys_ + i * 16); }
  // The i-th node's id as stored: 16 bytes, most significant first.
  const uint8_t* key_bytes(size_t i) const { return keys_ + i * 16; }

 protected:
  static uint64_t big_endian(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
  }

 private:
  SharedBytes keys_bytes_;
  size_t size_ = 0;
  const uint8_t* keys_ = nullptr;
};

// The same nodes with their degrees, read in place alike: no copy of a
// million ids per statement.
class PackedNodeDegrees : public PackedNodeKeys {
 public:
  // The table's Keys section, and its degrees laid out as its side-car
  // (sst/edges/edge_degrees_file.h), accepted before; the self-loops
  // listed only `with_self_loops`.
  PackedNodeDegrees(SharedBytes keys, SharedBytes degrees, bool with_self_loops);
  uint64_t edge_count() const { return edge_count_; }
  uint32_t degree(size_t i) const { return little_endian(degrees_ + i * 4); }
  size_t self_loop_count() const { return loops_; }
  uint32_t self_loop(size_t j) const { return little_endian(self_loops_ + j * 4); }

 private:
  static uint32_t little_endian(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  }
  SharedBytes bytes_;
  uint64_t edge_count_ = 0;
  size_t loops_ = 0;
  const uint8_t* degrees_ = nullptr;
  const uint8_t* self_loops_ = nullptr;
};

StorageResult<std::optional<PackedNodeDegrees>> read_packed_node_degrees(const Snapshot& snap,
                                                                         std::string_view edge_type,
                                                                         EdgeDirection direction,
                                                                         bool decode_partners,
                                                                         bool tables_only = false);

// The nodes of the table that read_packed_node_degrees(snap, edge_type,
// direction, false) would answer from, under the same conditions, reading
// its Keys section alone (kept in the byte cache as that reads it): for
// callers that need only which nodes have partners.
StorageResult<std::optional<PackedNodeKeys>> read_packed_node_keys(const Snapshot& snap, std::string_view edge_type,
                                                                   EdgeDirection direction, bool tables_only = false);

// Where `keys` lists `node` (a search of the ascending keys); nothing
// when it does not.
std::optional<size_t> key_position(const PackedNodeKeys& keys, const core::NodeId& node);

}  // namespace velkor::storage
