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
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velkor::storage {

template <class K, class V>
class PersistentMap {
  struct Node;
  using NodePtr = std::shared_ptr<Node>;

  struct Node {
    K key;
    V value;
    NodePtr left;
    NodePtr right;
    int height = 1;
  };

 public:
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

  // Calls fn(key, value) for every entry in ascending key order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (Iterator it = begin(); it.valid(); it.next()) fn(it.key(), it.value());
  }

 private:
  static int height(const NodePtr& node) { return node ? node->height : 0; }

  // `node` is reachable only through this map when its count is 1 and every
  // node above it was: it may then be changed in place. The acquire fence
  // pairs with the release decrement of a copy dropped on another thread, so
  // that thread's reads of the node happen before our writes.
  static NodePtr own(NodePtr node) {
    if (node.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      return node;
    }
    return std::make_shared<Node>(*node);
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

  static NodePtr insert_at(NodePtr node, K& key, V& value, std::optional<V>& previous) {
    if (!node) {
      auto fresh = std::make_shared<Node>();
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
