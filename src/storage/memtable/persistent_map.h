// File: storage/memtable/persistent_map.h
//
// PersistentMap<K, V>: an ordered map whose copies share structure. Copying
// a map costs O(1) (one reference to the root); an insert into one copy
// never changes what another copy sees. The memtable uses it so that each
// commit can publish an immutable view for readers without copying the
// whole map: the commit pays O(log n) per inserted key, not O(n).
//
// Structure: an AVL tree of reference-counted nodes. An insert copies the
// nodes on its path that are shared with another copy (path copying) and
// changes nodes that only this map reaches in place, so a run of inserts
// between two copies allocates only for new keys.
//
// Ownership and lifetimes: nodes live as long as any map copy reaches them.
// An Iterator reads the nodes of the map it came from and is valid while
// that map object is alive and unchanged.
//
// Thread safety: distinct map objects may be used on distinct threads at
// the same time, also when they share nodes (shared nodes are never
// written); one map object must not be changed while another thread uses it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "storage/memtable/node_slab.h"

namespace velkor::storage {

template <class K, class V>
class PersistentMap {
  struct Node;

  // A counted reference to a node. The count lives in the node itself, so
  // a node is one allocation with no control block beside it (the memtable
  // holds millions of them). Counting follows std::shared_ptr: relaxed
  // increments, an acquire-release decrement before the delete.
  class NodePtr {
   public:
    NodePtr() = default;
    NodePtr(std::nullptr_t) {}  // NOLINT: a null reference converts implicitly
    // Takes the one reference a fresh node starts with.
    static NodePtr adopt(Node* fresh) {
      NodePtr out;
      out.p_ = fresh;
      return out;
    }
    NodePtr(const NodePtr& other) : p_(other.p_) {
      if (p_ != nullptr) p_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    NodePtr(NodePtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    NodePtr& operator=(NodePtr other) noexcept {
      std::swap(p_, other.p_);
      return *this;
    }
    ~NodePtr() { release(); }

    void reset() { NodePtr().swap_with(*this); }
    Node* get() const { return p_; }
    Node* operator->() const { return p_; }
    Node& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    long use_count() const { return p_ == nullptr ? 0 : static_cast<long>(p_->refs.load(std::memory_order_relaxed)); }

   private:
    void swap_with(NodePtr& other) noexcept { std::swap(p_, other.p_); }
    void release() {
      if (p_ != nullptr && p_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(p_);
    }
    Node* p_ = nullptr;
  };

  struct Node {
    Node() = default;
    // A copy starts with one reference and shares the children.
    Node(const Node& other)
        : height(other.height), left(other.left), right(other.right), key(other.key), value(other.value) {}
    Node& operator=(const Node&) = delete;

    std::atomic<uint32_t> refs{1};
    int height = 1;
    NodePtr left;
    NodePtr right;
    K key;
    V value;
    NodeSlab* slab = nullptr;  // where the node lives; null: on the heap (a copy always is)
  };
  static_assert(alignof(Node) <= 16);
  static NodePtr make_node() { return NodePtr::adopt(new Node()); }
  static void destroy(Node* node) {
    if (NodeSlab* slab = node->slab) {
      node->~Node();
      slab->drop();
    } else {
      delete node;
    }
  }

  // Makes the nodes of one large merge, slab after slab; each slab is
  // sized to what the merge still expects, at most NodeSlab::kBytes. Where
  // the system refuses a mapping, nodes come from the heap.
  class SlabNodes {
   public:
    explicit SlabNodes(size_t expected) : expected_(expected) {}
    SlabNodes(const SlabNodes&) = delete;
    SlabNodes& operator=(const SlabNodes&) = delete;
    // The slots never filled are given up; the slab then lives as long as
    // its nodes.
    ~SlabNodes() {
      if (slab_ != nullptr) slab_->drop(slab_->capacity() - used_);
    }

    NodePtr make() {
      if (slab_ == nullptr && !open()) return make_node();
      Node* node = new (slab_->slot(used_++)) Node();
      node->slab = slab_;
      // A full slab is left alone from here on: its nodes may all be freed
      // (and the slab with them) before the merge ends.
      if (used_ == slab_->capacity()) slab_ = nullptr;
      return NodePtr::adopt(node);
    }

   private:
    bool open() {
      const size_t capacity =
          std::clamp<size_t>(expected_ - std::min(expected_, made_), 1, NodeSlab::slots_per_slab(sizeof(Node)));
      slab_ = NodeSlab::make(sizeof(Node), capacity);
      if (slab_ == nullptr) return false;
      made_ += capacity;
      used_ = 0;
      return true;
    }

    size_t expected_;
    size_t made_ = 0;  // slots of the slabs opened so far
    NodeSlab* slab_ = nullptr;
    size_t used_ = 0;
  };

 public:
  // Merges of at least this many entries put their new nodes in slabs.
  static constexpr size_t kSlabMinEntries = size_t{1} << 16;

  PersistentMap() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    root_.reset();
    size_ = 0;
  }

  // Stores `value` under `key`; returns the value the key held before, or
  // nothing.
  std::optional<V> insert(K key, V value) {
    std::optional<V> previous;
    root_ = insert_at(std::move(root_), key, value, previous);
    if (!previous) ++size_;
    return previous;
  }

  // Replaces the map by its merge with `count` entries that `next(key,
  // value)` hands over one by one in ascending key order, no key twice; an
  // entry replaces the value of an equal key of the map. Builds a balanced
  // tree in O(n + count), against O(count log n) for as many inserts: the
  // better way for a batch that is large next to the map. Copies of the map
  // taken before keep what they had.
  template <class Next>
  void merge_sorted(size_t count, Next&& next) {
    size_t given = 0;
    merge_entries(count, [&](K& key, V& value) {
      if (given == count) return false;
      ++given;
      next(key, value);
      return true;
    });
  }

  // merge_sorted for a batch of unknown length: `next(key, value)` fills in
  // the next entry and returns true, or returns false once there is none.
  // `expected` (how many entries there may be) only sizes a list.
  //
  // Entries are pulled only as the merge reaches them, so a caller may free
  // what it handed over as it goes. Nodes this map alone holds are reused
  // (their entry moved into the new tree), shared ones are copied, and the
  // batch's nodes are allocated as the merge meets them: the tree's nodes
  // lie in memory in key order, which a full in-order walk (a flush) reads
  // front to back.
  template <class Next>
  void merge_entries(size_t expected, Next&& next) {
    std::vector<NodePtr> merged;
    merged.reserve(size_ + expected);
    std::optional<SlabNodes> slabs;
    if (expected >= kSlabMinEntries) slabs.emplace(expected);
    InorderDrain old(std::move(root_));
    size_ = 0;
    K key{};
    V value{};
    bool have = next(key, value);
    while (have || old.valid()) {
      if (have && (!old.valid() || !(old.peek().key < key))) {
        if (old.valid() && !(key < old.peek().key)) {
          // Replaces an equal key: its node takes the new value.
          NodePtr node = old.take();
          node->value = std::move(value);
          merged.push_back(std::move(node));
        } else {
          NodePtr node = slabs ? slabs->make() : make_node();
          node->key = std::move(key);
          node->value = std::move(value);
          merged.push_back(std::move(node));
        }
        key = K{};
        value = V{};
        have = next(key, value);
      } else {
        merged.push_back(old.take());
      }
    }
    size_ = merged.size();
    size_t at = 0;
    root_ = build_balanced(merged.size(), [&]() -> NodePtr { return std::move(merged[at++]); });
  }

  // Replaces an empty map by the entries that `fill(part, emit)` hands over
  // part by part, `parts` parts filled at once by `in_parts(parts, work)`
  // (which runs work(p) for every p in [0, parts) and returns once all are
  // done): part p calls emit(key, value) at most `bounds[p + 1] - bounds[p]`
  // times, its keys ascending, every key of a part below those of the next,
  // no key twice. Each part's nodes lie in slabs of its own in key order;
  // the tree is the balanced one merge_entries builds from the same
  // entries. REQUIRES: empty(); bounds ascending, bounds[0] == 0.
  template <class Fill, class InParts>
  void assign_sorted_parts(const std::vector<size_t>& bounds, Fill&& fill, InParts&& in_parts) {
    const size_t parts = bounds.size() - 1;
    // Part p fills slots [bounds[p], bounds[p] + made[p]); the gaps its
    // skipped keys leave are closed afterwards.
    std::vector<NodePtr> nodes(bounds.back());
    std::vector<size_t> made(parts, 0);
    in_parts(parts, [&](size_t p) {
      const size_t room = bounds[p + 1] - bounds[p];
      std::optional<SlabNodes> slabs;
      if (room >= kSlabMinEntries) slabs.emplace(room);
      size_t at = bounds[p];
      fill(p, [&](K&& key, V&& value) {
        NodePtr node = slabs ? slabs->make() : make_node();
        node->key = std::move(key);
        node->value = std::move(value);
        nodes[at++] = std::move(node);
      });
      made[p] = at - bounds[p];
    });
    size_t kept = 0;
    for (size_t p = 0; p < parts; ++p) {
      for (size_t i = bounds[p]; i < bounds[p] + made[p]; ++i) {
        if (i != kept) nodes[kept] = std::move(nodes[i]);
        ++kept;
      }
    }
    nodes.resize(kept);
    root_.reset();
    size_ = kept;
    size_t at = 0;
    root_ = build_balanced(kept, [&]() -> NodePtr { return std::move(nodes[at++]); });
  }

  // The value under `key`, or null. Valid while the map is unchanged.
  const V* find(const K& key) const {
    const Node* node = root_.get();
    while (node != nullptr) {
      if (key < node->key) {
        node = node->left.get();
      } else if (node->key < key) {
        node = node->right.get();
      } else {
        return &node->value;
      }
    }
    return nullptr;
  }

  // In-order iteration (ascending keys).
  class Iterator {
   public:
    bool valid() const { return !stack_.empty(); }
    const K& key() const { return stack_.back()->key; }
    const V& value() const { return stack_.back()->value; }
    void next() {
      const Node* node = stack_.back();
      stack_.pop_back();
      push_left(node->right.get());
    }

   private:
    friend class PersistentMap;
    explicit Iterator(const Node* root) {
      stack_.reserve(64);
      push_left(root);
    }
    void push_left(const Node* node) {
      for (; node != nullptr; node = node->left.get()) stack_.push_back(node);
    }
    std::vector<const Node*> stack_;
  };

  Iterator begin() const { return Iterator(root_.get()); }

  // The in-order iterator at the first key not less than `key` (invalid
  // when there is none): O(log n) to position, then O(1) amortised a step.
  Iterator lower_bound(const K& key) const {
    Iterator it(nullptr);
    // The stack holds exactly the ancestors whose left subtree holds the
    // position, as a walk from begin() would have left it.
    for (const Node* node = root_.get(); node != nullptr;) {
      if (node->key < key) {
        node = node->right.get();
      } else {
        it.stack_.push_back(node);
        node = node->left.get();
      }
    }
    return it;
  }

  // The keys of the tree's top `depth` levels, ascending: at most
  // 2^depth - 1 keys that cut the map into ranges of about equal size (the
  // tree is balanced), for walking it in parts at once.
  std::vector<K> split_keys(int depth) const {
    std::vector<K> out;
    collect_top(root_.get(), depth, out);
    return out;
  }

  // What take_parts hands over: a subtree, released when the part is
  // dropped (its nodes freed unless a copy of the map still reaches them).
  class Part {
   public:
    Part(Part&&) noexcept = default;
    Part& operator=(Part&&) noexcept = default;
    void drop() { root_.reset(); }
    // The same, handing each entry about to be freed to `release(key,
    // value)` first, which may take parts of it (a node a copy of the map
    // still reaches is not freed, so not handed over).
    template <class Release>
    void drop_each(Release&& release) {
      drop_subtree(std::move(root_), release);
    }

    // Calls fn(key, value) for the part's entries in ascending key order.
    template <class Fn>
    void for_each(Fn&& fn) const {
      for (Iterator it(root_.get()); it.valid(); it.next()) fn(it.key(), it.value());
    }
    // Empties the part in ascending key order: each entry goes to
    // read(key, value); then, where this map alone held its node, to
    // release(key, value), which may take parts of it, and the node is
    // freed (a node a copy of the map still reaches is only read).
    template <class Read, class Release>
    void drain_each(Read&& read, Release&& release) {
      drain_subtree(std::move(root_), read, release);
    }

   private:
    friend class PersistentMap;
    explicit Part(NodePtr root) : root_(std::move(root)) {}
    NodePtr root_;
  };

  // Empties the map and returns its entries as parts in ascending key
  // order, at most 2^(depth + 1) - 1 of them: the subtrees below the top
  // `depth` levels and, between them, each top node on its own. The parts
  // may be read and drained on threads of their own, so that a map is
  // turned into something else as its memory goes. A top node a copy of
  // the map still reaches is copied (the copy shares its children).
  std::vector<Part> take_ordered_parts(int depth) {
    std::vector<Part> out;
    split_ordered(std::move(root_), depth, out);
    size_ = 0;
    return out;
  }

  // Empties the map and returns its entries as the subtrees below its top
  // `depth` levels, at most 2^depth parts, so that freeing millions of
  // nodes can be spread over threads: each part may be dropped on a thread
  // of its own. The top nodes this map alone held are freed here; a node a
  // copy still reaches ends a part of its own, which only releases it.
  std::vector<Part> take_parts(int depth) {
    std::vector<Part> out;
    split_into(std::move(root_), depth, out);
    size_ = 0;
    return out;
  }

  // Calls fn(key, value) for every entry in ascending key order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (Iterator it = begin(); it.valid(); it.next()) fn(it.key(), it.value());
  }

 private:
  static int height(const NodePtr& node) { return node ? node->height : 0; }

  static void split_into(NodePtr node, int depth, std::vector<Part>& out) {
    if (!node) return;
    if (depth <= 0 || node.use_count() != 1) {
      out.push_back(Part(std::move(node)));
      return;
    }
    // Pairs with the release decrement of a copy dropped on another thread,
    // as in own().
    std::atomic_thread_fence(std::memory_order_acquire);
    split_into(std::move(node->left), depth - 1, out);
    split_into(std::move(node->right), depth - 1, out);
  }

  static void split_ordered(NodePtr node, int depth, std::vector<Part>& out) {
    if (!node) return;
    if (depth <= 0) {
      out.push_back(Part(std::move(node)));
      return;
    }
    node = own(std::move(node));
    NodePtr left = std::move(node->left);
    NodePtr right = std::move(node->right);
    node->height = 1;
    split_ordered(std::move(left), depth - 1, out);
    out.push_back(Part(std::move(node)));
    split_ordered(std::move(right), depth - 1, out);
  }

  // In key order, freeing each node this tree alone holds once its entry
  // is handed over; a shared subtree is only read. Left subtrees by
  // recursion, right ones in the loop.
  template <class Read, class Release>
  static void drain_subtree(NodePtr node, Read& read, Release& release) {
    while (node) {
      if (node.use_count() != 1) {
        for (Iterator it(node.get()); it.valid(); it.next()) read(it.key(), it.value());
        return;
      }
      // Pairs with the release decrement of a copy dropped on another
      // thread, as in own().
      std::atomic_thread_fence(std::memory_order_acquire);
      drain_subtree(std::move(node->left), read, release);
      read(std::as_const(node->key), std::as_const(node->value));
      release(node->key, node->value);
      node = std::move(node->right);  // frees the node, childless by now
    }
  }

  // Left subtrees by recursion (as deep as the tree is high), right ones
  // in the loop.
  template <class Release>
  static void drop_subtree(NodePtr node, Release& release) {
    while (node && node.use_count() == 1) {
      // Pairs with the release decrement of a copy dropped on another
      // thread, as in own().
      std::atomic_thread_fence(std::memory_order_acquire);
      drop_subtree(std::move(node->left), release);
      release(node->key, node->value);
      node = std::move(node->right);  // frees the node, childless by now
    }
  }

  static void collect_top(const Node* node, int depth, std::vector<K>& out) {
    if (node == nullptr || depth <= 0) return;
    collect_top(node->left.get(), depth - 1, out);
    out.push_back(node->key);
    collect_top(node->right.get(), depth - 1, out);
  }

  // `node` is reachable only through this map when its count is 1 and every
  // node above it was: it may then be changed in place. The acquire fence
  // pairs with the release decrement of a copy dropped on another thread, so
  // that thread's reads of the node happen before our writes.
  static NodePtr own(NodePtr node) {
    if (node.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      return node;
    }
    return NodePtr::adopt(new Node(*node));
  }

  static void update(Node& node) { node.height = 1 + std::max(height(node.left), height(node.right)); }

  // REQUIRES: node and node->left are owned (not shared).
  static NodePtr rotate_right(NodePtr node) {
    NodePtr pivot = own(std::move(node->left));
    node->left = std::move(pivot->right);
    update(*node);
    pivot->right = std::move(node);
    update(*pivot);
    return pivot;
  }

  static NodePtr rotate_left(NodePtr node) {
    NodePtr pivot = own(std::move(node->right));
    node->right = std::move(pivot->left);
    update(*node);
    pivot->left = std::move(node);
    update(*pivot);
    return pivot;
  }

  // REQUIRES: node is owned.
  static NodePtr rebalance(NodePtr node) {
    update(*node);
    int balance = height(node->left) - height(node->right);
    if (balance > 1) {
      if (height(node->left->left) < height(node->left->right)) {
        node->left = rotate_left(own(std::move(node->left)));
      }
      return rotate_right(std::move(node));
    }
    if (balance < -1) {
      if (height(node->right->right) < height(node->right->left)) {
        node->right = rotate_right(own(std::move(node->right)));
      }
      return rotate_left(std::move(node));
    }
    return node;
  }

  // Takes a tree apart in key order, one node at a time, each with no
  // children: a node only this tree held is handed over itself, a shared
  // one as a copy (the copy shares the children, which are then shared and
  // copied in turn), so a map that still holds the shared nodes is
  // unchanged.
  class InorderDrain {
   public:
    explicit InorderDrain(NodePtr root) {
      stack_.reserve(64);
      push_left(std::move(root));
    }
    bool valid() const { return !stack_.empty(); }
    const Node& peek() const { return *stack_.back(); }
    NodePtr take() {
      NodePtr node = std::move(stack_.back());
      stack_.pop_back();
      push_left(std::move(node->right));
      node->height = 1;
      return node;
    }

   private:
    void push_left(NodePtr node) {
      while (node) {
        node = own(std::move(node));
        NodePtr left = std::move(node->left);
        stack_.push_back(std::move(node));
        node = std::move(left);
      }
    }
    // Each node on the stack is owned and has no left child; its right
    // subtree is still attached.
    std::vector<NodePtr> stack_;
  };

  // A balanced tree of the next `count` nodes `take()` gives, in order.
  template <class Take>
  static NodePtr build_balanced(size_t count, Take&& take) {
    if (count == 0) return nullptr;
    const size_t left_count = count / 2;
    NodePtr left = build_balanced(left_count, take);
    NodePtr node = take();
    node->left = std::move(left);
    node->right = build_balanced(count - left_count - 1, take);
    update(*node);
    return node;
  }

  static NodePtr insert_at(NodePtr node, K& key, V& value, std::optional<V>& previous) {
    if (!node) {
      NodePtr fresh = make_node();
      fresh->key = std::move(key);
      fresh->value = std::move(value);
      return fresh;
    }
    node = own(std::move(node));
    if (key < node->key) {
      node->left = insert_at(std::move(node->left), key, value, previous);
    } else if (node->key < key) {
      node->right = insert_at(std::move(node->right), key, value, previous);
    } else {
      previous = std::exchange(node->value, std::move(value));
      return node;
    }
    return rebalance(std::move(node));
  }

  NodePtr root_;
  size_t size_ = 0;
};

}  // namespace velkor::storage
