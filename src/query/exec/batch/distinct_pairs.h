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
// Each value met is given a code once (a table of the values, far fewer
// than the pairs as a rule); the pairs are then (group, code) words in one
// open-addressing table for all groups, eight bytes a pair, so a pair
// costs two probes and no allocation once its text (if any) is known.
//
// Thread safety: a plain value, used by one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/node_id.h"
#include "core/runtime_value.h"

namespace velkor::query::batch {

class DistinctPairs {
 public:
  // One pair, as the table holds it.
  struct Key {
    uint64_t a = 0;
    uint64_t b = 0;
    uint32_t group = 0;
    uint32_t tag = 0;  // the value's kind
  };

  // The pair's key (a text is given its code, a new one if need be).
  static Key int_key(uint32_t group, int64_t value);
  static Key float_key(uint32_t group, double value);
  static Key bool_key(uint32_t group, bool value);
  static Key node_key(uint32_t group, const core::NodeId& id);
  Key string_key(uint32_t group, std::string_view value);
  // Any value but null, by its kind.
  Key value_key_of(uint32_t group, const core::RuntimeValue& value);

  // Records the pair and says whether it was new.
  bool insert(const Key& key);
  // Records the pairs in order; fresh[k] says whether keys[k] was new (a
  // pair repeated within `keys` is new the first time only). The slots
  // are fetched ahead of their probes, so a large table costs about one
  // memory latency per batch rather than per pair.
  void insert_all(std::span<const Key> keys, std::vector<uint8_t>& fresh);

  // Shorthands of insert(x_key(...)).
  bool insert_int(uint32_t group, int64_t value) { return insert(int_key(group, value)); }
  bool insert_float(uint32_t group, double value) { return insert(float_key(group, value)); }
  bool insert_bool(uint32_t group, bool value) { return insert(bool_key(group, value)); }
  bool insert_string(uint32_t group, std::string_view value) { return insert(string_key(group, value)); }
  bool insert_node(uint32_t group, const core::NodeId& id) { return insert(node_key(group, id)); }
  bool insert_value(uint32_t group, const core::RuntimeValue& value) { return insert(value_key_of(group, value)); }

  // What the tables and the texts hold, in bytes.
  uint64_t bytes() const {
    return pairs_.size() * sizeof(uint64_t) + values_.size() * sizeof(ValueSlot) + text_bytes_;
  }

 private:
  enum Tag : uint32_t { kEmpty = 0, kInt, kFloat, kBool, kText, kNode, kKeyText };
  static constexpr uint64_t kNoPair = ~uint64_t{0};
  static constexpr uint32_t kNoValue = ~uint32_t{0};

  // A value met and its code; tag kEmpty marks a free slot.
  struct ValueSlot {
    uint64_t a = 0;
    uint64_t b = 0;
    uint32_t tag = kEmpty;
    uint32_t code = 0;
  };

  static size_t value_hash(const Key& key);
  // The code of the key's value (whose slot search starts at `at`), a new
  // one if it was not met yet.
  uint32_t value_code(const Key& key, size_t at);
  // Room for `more` values, then for `more` pairs, at a load of at most
  // one half.
  void reserve_values(size_t more);
  void reserve_pairs(size_t more);
  bool probe_pair(uint64_t pair, size_t at);
  // The code of `text` in `codes`, a new one if it was not met yet.
  uint32_t code_of(std::unordered_map<std::string_view, uint32_t>& codes, std::string_view text);

  // The values met, in an open-addressing table.
  std::vector<ValueSlot> values_;
  size_t value_count_ = 0;
  // The pairs: group in the high half, value code in the low.
  std::vector<uint64_t> pairs_;
  size_t pair_count_ = 0;
  std::vector<uint64_t> batch_pairs_;  // insert_all's pairs, reused
  std::vector<size_t> places_;         // and their slots (values', then pairs')
  // Texts met: their codes, the views into `texts_` (a deque keeps them
  // in place as it grows).
  std::unordered_map<std::string_view, uint32_t> text_codes_;
  std::unordered_map<std::string_view, uint32_t> key_codes_;
  std::deque<std::string> texts_;
  uint64_t text_bytes_ = 0;
};

}  // namespace velkor::query::batch
