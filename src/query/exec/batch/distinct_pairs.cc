/*
 * Records which (group, value) pairs have been met and tells for each insert whether the pair is
 * new. A value first becomes a Key of two words and a tag; value_code turns that into a small code
 * through the open-addressing table values_, and the code joined with the group is looked up in a
 * second such table, pairs_. Texts, and values without a key form of their own, get a dictionary
 * code from code_of first. Both tables must be grown by reserve_values and reserve_pairs before a
 * probe, since a probe stops only at a match or a free slot.
 */
#include "query/exec/batch/distinct_pairs.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "query/exec/value_key.h"

namespace velkor::query::batch {
namespace {

// Both multipliers are odd and each shift with xor can be undone, so different inputs always give
// different outputs. The low bits, which callers take as a slot, also come to depend on the high
// ones.
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

DistinctPairs::Key DistinctPairs::int_key(uint32_t group, int64_t value) {
  return Key{static_cast<uint64_t>(value), 0, group, kInt};
}

DistinctPairs::Key DistinctPairs::float_key(uint32_t group, double value) {
  // Every NaN shares one key; other doubles are apart by their bits (so
  // -0.0 is not 0.0), as their key texts are.
  if (std::isnan(value)) value = std::numeric_limits<double>::quiet_NaN();
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return Key{bits, 0, group, kFloat};
}

DistinctPairs::Key DistinctPairs::bool_key(uint32_t group, bool value) {
  return Key{value ? 1u : 0u, 0, group, kBool};
}

DistinctPairs::Key DistinctPairs::node_key(uint32_t group, const core::NodeId& id) {
  return Key{id.high(), id.low(), group, kNode};
}

DistinctPairs::Key DistinctPairs::string_key(uint32_t group, std::string_view value) {
  return Key{code_of(text_codes_, value), 0, group, kText};
}

DistinctPairs::Key DistinctPairs::value_key_of(uint32_t group, const core::RuntimeValue& value) {
  if (const auto* n = value.get_if<int64_t>()) return int_key(group, *n);
  if (const auto* d = value.get_if<double>()) return float_key(group, *d);
  if (const auto* b = value.get_if<bool>()) return bool_key(group, *b);
  if (const auto* s = value.get_if<std::string>()) return string_key(group, *s);
  if (const auto* node = value.get_if<core::NodeValue>()) return node_key(group, node->id);
  return Key{code_of(key_codes_, value_key(value)), 0, group, kKeyText};
}

// The group is left out, so a value has one slot and one code across all groups; reserve_values
// can therefore pass group 0 when it places a value again.
size_t DistinctPairs::value_hash(const Key& key) { return mix(key.a ^ mix(key.b + key.tag)); }

uint32_t DistinctPairs::value_code(const Key& key, size_t at) {
  const size_t mask = values_.size() - 1;
  for (;; at = (at + 1) & mask) {
    ValueSlot& slot = values_[at];
    if (slot.tag == kEmpty) {
      // Codes are handed out from 0 in the order values are met and move along with the slot, so
      // pairs already stored keep their meaning after values_ grows.
      slot = ValueSlot{key.a, key.b, key.tag, static_cast<uint32_t>(value_count_++)};
      return slot.code;
    }
    if (slot.a == key.a && slot.b == key.b && slot.tag == key.tag) return slot.code;
  }
}

// With 64 slots the 32nd value still fits (32 * 2 = 64); a 33rd needs 66 and doubles the table to
// 128. Sizes stay powers of two, which the masks rely on.
void DistinctPairs::reserve_values(size_t more) {
  if ((value_count_ + more) * 2 <= values_.size()) return;
  size_t size = values_.empty() ? 64 : values_.size();
  while ((value_count_ + more) * 2 > size) size *= 2;
  std::vector<ValueSlot> old = std::move(values_);
  values_.assign(size, ValueSlot{});
  const size_t mask = size - 1;
  for (const ValueSlot& slot : old) {
    if (slot.tag == kEmpty) continue;
    size_t at = value_hash(Key{slot.a, slot.b, 0, slot.tag}) & mask;
    while (values_[at].tag != kEmpty) at = (at + 1) & mask;
    values_[at] = slot;
  }
}

bool DistinctPairs::insert(const Key& key) {
  reserve_values(1);
  reserve_pairs(1);
  const uint64_t pair =
      static_cast<uint64_t>(key.group) << 32 | value_code(key, value_hash(key) & (values_.size() - 1));
  return probe_pair(pair, mix(pair) & (pairs_.size() - 1));
}

void DistinctPairs::insert_all(std::span<const Key> keys, std::vector<uint8_t>& fresh) {
  reserve_values(keys.size());
  reserve_pairs(keys.size());
  // Three passes, each fetching ahead what the next one reads: the
  // values' slots, then the pairs' slots, then the pairs' probes.
  const size_t value_mask = values_.size() - 1;
  places_.resize(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    places_[k] = value_hash(keys[k]) & value_mask;
    __builtin_prefetch(&values_[places_[k]]);
  }
  const size_t pair_mask = pairs_.size() - 1;
  batch_pairs_.resize(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    batch_pairs_[k] = static_cast<uint64_t>(keys[k].group) << 32 | value_code(keys[k], places_[k]);
    places_[k] = mix(batch_pairs_[k]) & pair_mask;
    __builtin_prefetch(&pairs_[places_[k]]);
  }
  fresh.resize(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) fresh[k] = probe_pair(batch_pairs_[k], places_[k]) ? 1 : 0;
}

bool DistinctPairs::probe_pair(uint64_t pair, size_t at) {
  const size_t mask = pairs_.size() - 1;
  while (true) {
    uint64_t& slot = pairs_[at];
    if (slot == kNoPair) {
      slot = pair;
      ++pair_count_;
      return true;
    }
    if (slot == pair) return false;
    at = (at + 1) & mask;
  }
}

void DistinctPairs::reserve_pairs(size_t more) {
  if ((pair_count_ + more) * 2 <= pairs_.size()) return;
  size_t size = pairs_.empty() ? 64 : pairs_.size();
  while ((pair_count_ + more) * 2 > size) size *= 2;
  std::vector<uint64_t> old = std::move(pairs_);
  pairs_.assign(size, kNoPair);
  // probe_pair counts each pair again as it is put back.
  pair_count_ = 0;
  const size_t mask = size - 1;
  for (uint64_t pair : old) {
    if (pair != kNoPair) probe_pair(pair, mix(pair) & mask);
  }
}

uint32_t DistinctPairs::code_of(std::unordered_map<std::string_view, uint32_t>& codes, std::string_view text) {
  auto found = codes.find(text);
  if (found != codes.end()) return found->second;
  // The map's key must view this kept copy: `text` may belong to a caller's temporary, as the key
  // text in value_key_of does.
  const std::string& kept = texts_.emplace_back(text);
  text_bytes_ += kept.size() + 48;
  const auto code = static_cast<uint32_t>(codes.size());
  codes.emplace(kept, code);
  return code;
}

}  // namespace velkor::query::batch
