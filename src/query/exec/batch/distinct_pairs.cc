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

bool DistinctPairs::insert_int(uint32_t group, int64_t value) {
  return insert(group, kInt, static_cast<uint64_t>(value), 0);
}

bool DistinctPairs::insert_float(uint32_t group, double value) {
  // Every NaN shares one key; other doubles are apart by their bits (so
  // -0.0 is not 0.0), as their key texts are.
  if (std::isnan(value)) value = std::numeric_limits<double>::quiet_NaN();
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return insert(group, kFloat, bits, 0);
}

bool DistinctPairs::insert_bool(uint32_t group, bool value) { return insert(group, kBool, value ? 1 : 0, 0); }

bool DistinctPairs::insert_string(uint32_t group, std::string_view value) {
  return insert(group, kText, code_of(text_codes_, value), 0);
}

bool DistinctPairs::insert_node(uint32_t group, const core::NodeId& id) {
  return insert(group, kNode, id.high(), id.low());
}

bool DistinctPairs::insert_value(uint32_t group, const core::RuntimeValue& value) {
  if (const auto* n = value.get_if<int64_t>()) return insert_int(group, *n);
  if (const auto* d = value.get_if<double>()) return insert_float(group, *d);
  if (const auto* b = value.get_if<bool>()) return insert_bool(group, *b);
  if (const auto* s = value.get_if<std::string>()) return insert_string(group, *s);
  if (const auto* node = value.get_if<core::NodeValue>()) return insert_node(group, node->id);
  return insert(group, kKeyText, code_of(key_codes_, value_key(value)), 0);
}

bool DistinctPairs::insert(uint32_t group, Tag tag, uint64_t a, uint64_t b) {
  if ((used_ + 1) * 2 > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  size_t at = mix(a ^ mix(b + (static_cast<uint64_t>(group) << 8 | tag))) & mask;
  while (true) {
    Slot& slot = slots_[at];
    if (slot.tag == kEmpty) {
      slot = Slot{a, b, group, tag};
      ++used_;
      return true;
    }
    if (slot.a == a && slot.b == b && slot.group == group && slot.tag == tag) return false;
    at = (at + 1) & mask;
  }
}

void DistinctPairs::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
  used_ = 0;
  for (const Slot& slot : old) {
    if (slot.tag != kEmpty) insert(slot.group, static_cast<Tag>(slot.tag), slot.a, slot.b);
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
