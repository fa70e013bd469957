#include "query/exec/batch/distinct_pairs.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "query/exec/value_key.h"

namespace velkor::query::batch {
namespace {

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

size_t DistinctPairs::hash(const Key& key) {
  return mix(key.a ^ mix(key.b + (static_cast<uint64_t>(key.group) << 8 | key.tag)));
}

bool DistinctPairs::insert(const Key& key) {
  reserve(1);
  return probe(key, hash(key) & (slots_.size() - 1));
}

void DistinctPairs::insert_all(std::span<const Key> keys, std::vector<uint8_t>& fresh) {
  reserve(keys.size());
  const size_t mask = slots_.size() - 1;
  places_.resize(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    places_[k] = hash(keys[k]) & mask;
    __builtin_prefetch(&slots_[places_[k]]);
  }
  fresh.resize(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) fresh[k] = probe(keys[k], places_[k]) ? 1 : 0;
}

bool DistinctPairs::probe(const Key& key, size_t at) {
  const size_t mask = slots_.size() - 1;
  while (true) {
    Key& slot = slots_[at];
    if (slot.tag == kEmpty) {
      slot = key;
      ++used_;
      return true;
    }
    if (slot.a == key.a && slot.b == key.b && slot.group == key.group && slot.tag == key.tag) return false;
    at = (at + 1) & mask;
  }
}

void DistinctPairs::reserve(size_t more) {
  if ((used_ + more) * 2 <= slots_.size()) return;
  size_t size = slots_.empty() ? 64 : slots_.size();
  while ((used_ + more) * 2 > size) size *= 2;
  std::vector<Key> old = std::move(slots_);
  slots_.assign(size, Key{});
  used_ = 0;
  const size_t mask = size - 1;
  for (const Key& slot : old) {
    if (slot.tag != kEmpty) probe(slot, hash(slot) & mask);
  }
}

uint32_t DistinctPairs::code_of(std::unordered_map<std::string_view, uint32_t>& codes, std::string_view text) {
  auto found = codes.find(text);
  if (found != codes.end()) return found->second;
  const std::string& kept = texts_.emplace_back(text);
  text_bytes_ += kept.size() + 48;
  const auto code = static_cast<uint32_t>(codes.size());
  codes.emplace(kept, code);
  return code;
}

}  // namespace velkor::query::batch
