// File: query/exec/factor/multiway_join_node_memo.h
//
// NodeMemo: the nodes the multiway join has read under one label (or under
// any label), by id, a missing node remembered as nothing, so that a node
// met by many prefixes is read and converted once. Values live in a deque,
// so pointers to them stay valid while the memo grows.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime_value.h"
#include "core/id_index.h"

namespace velkor::query::walker {

class NodeMemo {
 public:
  explicit NodeMemo(std::optional<std::string> label) : label_(std::move(label)) {}

  const std::optional<std::string>& label() const { return label_; }

  // What the memo knows of an id: whether it was read, and the node found
  // (null when there is none).
  struct Entry {
    bool known = false;
    const core::NodeValue* node = nullptr;
  };

  Entry find(const core::NodeId& id) const {
    uint32_t position = index_.find(id);
    if (position == core::IdIndex::kMissing) return Entry{};
    return Entry{true, present_[position] ? &*values_[position] : nullptr};
  }

  // Remembers `node` for `id` (REQUIRES: find(id) is not known) and returns
  // the stored node, or null for none.
  const core::NodeValue* insert(const core::NodeId& id, std::optional<core::NodeValue> node) {
    const bool present = node.has_value();
    index_.insert(id, static_cast<uint32_t>(values_.size()));
    values_.push_back(std::move(node));
    present_.push_back(present ? 1 : 0);
    return present ? &*values_.back() : nullptr;
  }

 private:
  std::optional<std::string> label_;
  core::IdIndex index_;
  std::deque<std::optional<core::NodeValue>> values_;
  std::vector<uint8_t> present_;  // per position, read without touching the value
};

}  // namespace velkor::query::walker
