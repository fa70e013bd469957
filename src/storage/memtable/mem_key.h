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
//
// Thread safety: a plain value.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/node_id.h"

namespace velkor::storage {

struct MemKey {
  // Numbered as the variant index of the key's binary encoding.
  enum class Kind : uint8_t { kNode = 0, kEdge = 1 };

  Kind kind = Kind::kNode;
  core::NodeId id;        // the node, or the edge's source
  core::NodeId dst;       // edges only
  std::string edge_type;  // edges only

  static MemKey node(const core::NodeId& node_id) { return MemKey{Kind::kNode, node_id, {}, {}}; }
  static MemKey edge(std::string type, const core::NodeId& src, const core::NodeId& dst) {
    return MemKey{Kind::kEdge, src, dst, std::move(type)};
  }

  bool is_node() const { return kind == Kind::kNode; }
  bool is_edge() const { return kind == Kind::kEdge; }
  const core::NodeId& src() const { return id; }

  friend bool operator==(const MemKey&, const MemKey&) = default;
  friend std::strong_ordering operator<=>(const MemKey& a, const MemKey& b) {
    if (a.kind != b.kind) return a.kind <=> b.kind;
    if (a.kind == Kind::kNode) return compare_ids(a.id, b.id);
    // char_traits<char>::compare orders bytes as unsigned char.
    int c = std::string_view(a.edge_type).compare(b.edge_type);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    if (auto s = compare_ids(a.id, b.id); s != 0) return s;
    return compare_ids(a.dst, b.dst);
  }

 private:
  // memcmp orders bytes as unsigned char, as NodeId's order does; it is the
  // memtable's hottest comparison.
  static std::strong_ordering compare_ids(const core::NodeId& a, const core::NodeId& b) {
    int c = std::memcmp(a.data(), b.data(), core::NodeId::kSize);
    return c == 0 ? std::strong_ordering::equal : c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
};

}  // namespace velkor::storage
