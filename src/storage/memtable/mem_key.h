// File: storage/memtable/mem_key.h
//
// MemKey: the identity of one mutation target, a node (by id) or an edge
// (by type, source and destination). Keys are totally ordered, and that
// order is the iteration order of the memtable, of its snapshot file and of
// a flush:
//   every node key before every edge key;
//   node keys by the 16 id bytes, unsigned;
//   edge keys by the type name's bytes (a proper prefix first), then the
//   source id, then the destination id.
// Edge keys hold their type as an EdgeTypeName: keys made from one name
// share its text, which keeps a key at 48 bytes.
//
// Thread safety: a plain value.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/node_id.h"
#include "storage/memtable/edge_type_name.h"

namespace velkor::storage {

struct MemKey {
  // Numbered as the variant index of the key's binary encoding.
  enum class Kind : uint8_t { kNode = 0, kEdge = 1 };

  Kind kind = Kind::kNode;
  core::NodeId id;        // the node, or the edge's source
  core::NodeId dst;       // edges only
  EdgeTypeName edge_type;  // edges only

  static MemKey node(const core::NodeId& node_id) { return MemKey{Kind::kNode, node_id, {}, {}}; }
  // A string converts to a name of its own; pass one EdgeTypeName to share it.
  static MemKey edge(EdgeTypeName type, const core::NodeId& src, const core::NodeId& dst) {
    return MemKey{Kind::kEdge, src, dst, std::move(type)};
  }

  bool is_node() const { return kind == Kind::kNode; }
  bool is_edge() const { return kind == Kind::kEdge; }
  const core::NodeId& src() const { return id; }

  friend bool operator==(const MemKey&, const MemKey&) = default;
  friend void swap(MemKey& a, MemKey& b) noexcept {
    std::swap(a.kind, b.kind);
    std::swap(a.id, b.id);
    std::swap(a.dst, b.dst);
    swap(a.edge_type, b.edge_type);
  }
  friend std::strong_ordering operator<=>(const MemKey& a, const MemKey& b) {
    if (a.kind != b.kind) return a.kind <=> b.kind;
    if (a.kind == Kind::kNode) return compare_ids(a.id, b.id);
    if (auto t = a.edge_type <=> b.edge_type; t != 0) return t;
    if (auto s = compare_ids(a.id, b.id); s != 0) return s;
    return compare_ids(a.dst, b.dst);
  }

 private:
  // NodeId's order compares two big-endian words; this is the memtable's
  // hottest comparison, and a large commit sorts its batch with it.
  static std::strong_ordering compare_ids(const core::NodeId& a, const core::NodeId& b) { return a <=> b; }
};

static_assert(sizeof(MemKey) == 48, "a memtable key: kind, two ids and one pointer");

}  // namespace velkor::storage
