// File: query/exec/batch/distinct_pairs.h
//
// DistinctPairs: the (group, value) pairs a DISTINCT aggregate has met, so
// that each group folds each value once. Two values are one exactly when
// their value keys (value_key.h) are equal: Integer 1 and Float 1.0 apart,
// -0.0 and 0.0 apart, every NaN one. No key text is made for the common
// kinds: a number, a boolean or a node id is held as two machine words, a
// text as the code of a dictionary of the texts met; only other values
// (lists, maps, relationships, dates...) are coded by their key text.
//
// The pairs live in one open-addressing table for all groups, so a value
// costs one probe and no allocation once its text (if any) is known.
//
// Thread safety: a plain value, used by one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/node_id.h"
#include "core/runtime_value.h"

namespace velkor::query::batch {

class DistinctPairs {
 public:
  // Each records the pair and says whether it was new.
  bool insert_int(uint32_t group, int64_t value);
  bool insert_float(uint32_t group, double value);
  bool insert_bool(uint32_t group, bool value);
  bool insert_string(uint32_t group, std::string_view value);
  bool insert_node(uint32_t group, const core::NodeId& id);
  // Any value but null, by its kind.
  bool insert_value(uint32_t group, const core::RuntimeValue& value);

  // What the table and the texts hold, in bytes.
  uint64_t bytes() const { return slots_.size() * sizeof(Slot) + text_bytes_; }

 private:
  enum Tag : uint32_t { kEmpty = 0, kInt, kFloat, kBool, kText, kNode, kKeyText };
  struct Slot {
    uint64_t a = 0;
    uint64_t b = 0;
    uint32_t group = 0;
    uint32_t tag = kEmpty;
  };

  bool insert(uint32_t group, Tag tag, uint64_t a, uint64_t b);
  void grow();
  // The code of `text` in `codes`, a new one if it was not met yet.
  uint32_t code_of(std::unordered_map<std::string_view, uint32_t>& codes, std::string_view text);

  std::vector<Slot> slots_;
  size_t used_ = 0;
  // Texts met: their codes, the views into `texts_` (a deque keeps them
  // in place as it grows).
  std::unordered_map<std::string_view, uint32_t> text_codes_;
  std::unordered_map<std::string_view, uint32_t> key_codes_;
  std::deque<std::string> texts_;
  uint64_t text_bytes_ = 0;
};

}  // namespace velkor::query::batch
