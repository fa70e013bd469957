/*
 * Numbers node ids in the order they are met and turns the added edges into a
 * compressed-sparse-row copy. The builder sends every end through position(), which keeps the hash
 * map and the id list in step, and appends the edge to three parallel arrays. finish() then sorts
 * those arrays by source into the copy and hands over the id list. The map's lookups rely on a
 * power-of-two table with free slots left in it.
 */
#include "graph/graph_copy.h"

#include <cstring>
#include <utility>

namespace velkor::graph {

PositionMap::PositionMap(std::span<const core::NodeId> ids) {
  // Sized up front so that inserting the ids does not grow the table: 5000 ids need 10000 slots,
  // which rounds up to 16384. A repeated id keeps the position of its first occurrence.
  size_t capacity = 16;
  while (capacity < ids.size() * 2) capacity *= 2;
  slots_.resize(capacity);
  for (size_t i = 0; i < ids.size(); ++i) find_or_insert(ids[i], static_cast<Pos>(i));
}

PositionMap::Key PositionMap::key_of(const core::NodeId& id) {
  Key key;
  std::memcpy(&key.a, id.data(), 8);
  std::memcpy(&key.b, id.data() + 8, 8);
  return key;
}

uint64_t PositionMap::hash(const Key& key) {
  // Ids are mostly random or time-ordered UUIDs: mix both halves so that
  // ids differing only in some bytes spread out.
  uint64_t x = key.a * 0x9E3779B97F4A7C15ull ^ key.b;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return x;
}

void PositionMap::prefetch(const core::NodeId& id) const {
  if (slots_.empty()) return;
  __builtin_prefetch(&slots_[hash(key_of(id)) & (slots_.size() - 1)]);
}

// Counts one id more than asked, as the insert check does: reserve(8) needs 18 slots and so ends
// at 32.
void PositionMap::reserve(size_t count) {
  while ((count + 1) * 2 > slots_.size()) grow();
}

void PositionMap::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
  const uint64_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.pos == kEmpty) continue;
    // The wider mask changes home slots, so entries are placed afresh. Keys in the old table are
    // distinct, so looking for a free slot is enough.
    uint64_t i = hash(s.key) & mask;
    while (slots_[i].pos != kEmpty) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

// `next` must not be ~Pos{0}, since a slot holding that value reads as empty.
std::pair<Pos, bool> PositionMap::find_or_insert(const core::NodeId& id, Pos next) {
  // Growing before the probe keeps at least half the slots free, which is what ends the probe
  // loops. It also gives an empty map its first 16 slots; the ninth id moves it to 32.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const uint64_t mask = slots_.size() - 1;
  const Key key = key_of(id);
  uint64_t i = hash(key) & mask;
  while (slots_[i].pos != kEmpty) {
    if (slots_[i].key == key) return {slots_[i].pos, false};
    i = (i + 1) & mask;
  }
  slots_[i] = Slot{key, next};
  ++size_;
  return {next, true};
}

std::optional<Pos> PositionMap::find(const core::NodeId& id) const {
  // With no slots the mask would wrap to all ones and index outside the table.
  if (slots_.empty()) return std::nullopt;
  const uint64_t mask = slots_.size() - 1;
  const Key key = key_of(id);
  uint64_t i = hash(key) & mask;
  while (slots_[i].pos != kEmpty) {
    if (slots_[i].key == key) return slots_[i].pos;
    i = (i + 1) & mask;
  }
  return std::nullopt;
}

std::optional<Pos> GraphCopyBuilder::position(const core::NodeId& id) {
  constexpr size_t kMaxNodes = ~Pos{0} - 1;
  // A full builder still resolves ids it knows, so edges between existing nodes can be added.
  if (nodes_.size() >= kMaxNodes) {
    std::optional<Pos> known = positions_.find(id);
    return known;
  }
  // The next position is the list's current size, so nodes_[pos] is the id just inserted.
  auto [pos, inserted] = positions_.find_or_insert(id, static_cast<Pos>(nodes_.size()));
  if (inserted) nodes_.push_back(id);
  return pos;
}

bool GraphCopyBuilder::add_node(const core::NodeId& id) { return position(id).has_value(); }

bool GraphCopyBuilder::add_edge(const core::NodeId& src, const core::NodeId& dst, double weight) {
  std::optional<Pos> s = position(src);
  if (!s) return false;
  std::optional<Pos> t = position(dst);
  if (!t) return false;
  edge_sources_.push_back(*s);
  edge_targets_.push_back(*t);
  edge_weights_.push_back(weight);
  return true;
}

bool GraphCopyBuilder::add_edges(const core::NodeId& src, std::span<const core::NodeId> dsts,
                                 std::span<const double> weights) {
  // The source joins as a node even when `dsts` is empty.
  std::optional<Pos> s = position(src);
  if (!s) return false;
  // Lookups of random ids miss the cache: fetch a few slots ahead.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < dsts.size() && i < kAhead; ++i) positions_.prefetch(dsts[i]);
  for (size_t i = 0; i < dsts.size(); ++i) {
    // Together with the loop above, this keeps the lookups eight ids ahead.
    if (i + kAhead < dsts.size()) positions_.prefetch(dsts[i + kAhead]);
    std::optional<Pos> t = position(dsts[i]);
    if (!t) return false;
    edge_sources_.push_back(*s);
    edge_targets_.push_back(*t);
    // `weights` must be empty or at least as long as `dsts`.
    edge_weights_.push_back(weights.empty() ? 1.0 : weights[i]);
  }
  return true;
}

uint64_t GraphCopyBuilder::estimated_bytes() const {
  // Builder: ids, map, three edge arrays; the finished copy adds offsets
  // and a second target and weight array while it is sorted.
  return nodes_.capacity() * (sizeof(core::NodeId) + sizeof(uint64_t)) + positions_.memory_bytes() +
         edge_sources_.capacity() * (2 * sizeof(Pos) + sizeof(double)) +
         edge_targets_.size() * (sizeof(Pos) + sizeof(double));
}

GraphCopy GraphCopyBuilder::finish() && {
  GraphCopy g;
  const size_t n = nodes_.size();
  const size_t m = edge_targets_.size();
  g.offsets.assign(n + 1, 0);
  // Sources 0, 2, 0 over three nodes count to 0, 2, 0, 1, which sum to the starts 0, 2, 2, 3.
  for (Pos s : edge_sources_) ++g.offsets[s + 1];
  for (size_t i = 0; i < n; ++i) g.offsets[i + 1] += g.offsets[i];
  g.targets.resize(m);
  g.weights.resize(m);
  // A stable counting sort by source keeps every out-list in added order.
  std::vector<uint64_t> fill(g.offsets.begin(), g.offsets.end() - 1);
  for (size_t e = 0; e < m; ++e) {
    uint64_t at = fill[edge_sources_[e]]++;
    g.targets[at] = edge_targets_[e];
    g.weights[at] = edge_weights_[e];
  }
  // Swapping with an empty vector releases the storage, which clear() would keep.
  std::vector<Pos>().swap(edge_sources_);
  std::vector<Pos>().swap(edge_targets_);
  std::vector<double>().swap(edge_weights_);
  g.nodes = std::move(nodes_);
  return g;
}

}  // namespace velkor::graph
