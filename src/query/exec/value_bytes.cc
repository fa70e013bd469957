/*
 * Estimates the memory of a runtime value by recursion: each level adds a fixed share for the
 * value itself, then the text, elements, entries or properties it owns. The public function starts
 * the walk at depth 0.
 */
#include "query/exec/value_bytes.h"

namespace velkor::query {
namespace {

constexpr uint64_t kEntryBytes = kValueEntryBytes;
constexpr uint64_t kLabelBytes = 80;  // one node of a label set, its string included

uint64_t estimate_value_bytes(const core::RuntimeValue& value, int depth) {
  using K = core::RuntimeValue::Kind;
  uint64_t bytes = kValueBytes;
  // Depths 0 to 4 are followed; a value at depth 5 counts kValueBytes alone, even when it is a
  // long string.
  if (depth > 4) return bytes;
  switch (value.kind()) {
    case K::kString:
      return bytes + value.get_if<std::string>()->size();
    case K::kBytes:
      return bytes + value.get_if<core::Bytes>()->data.size();
    case K::kVector:
      return bytes + 4 * value.get_if<std::vector<float>>()->size();
    case K::kList:
      for (const auto& item : *value.get_if<core::RuntimeList>()) bytes += estimate_value_bytes(item, depth + 1);
      return bytes;
    case K::kPath:
      for (const auto& item : value.get_if<core::Path>()->elements) bytes += estimate_value_bytes(item, depth + 1);
      return bytes;
    case K::kMap:
      // The one-entry map {ab: 1} counts kValueBytes for itself, 96 + 2 for the entry and its key,
      // and kValueBytes for the integer.
      for (const auto& [k, v] : *value.get_if<core::RuntimeMap>()) bytes += kEntryBytes + k.size() + estimate_value_bytes(v, depth + 1);
      return bytes;
    case K::kNode: {
      const core::NodeValue& node = *value.get_if<core::NodeValue>();
      for (const auto& [k, v] : node.properties) bytes += kEntryBytes + k.size() + estimate_value_bytes(v, depth + 1);
      // The first label in the 64; each further one is a node of its set.
      if (node.labels.size() > 1) bytes += (node.labels.size() - 1) * kLabelBytes;
      return bytes + 64;
    }
    case K::kRel:
      for (const auto& [k, v] : value.get_if<core::RelValue>()->properties) {
        bytes += kEntryBytes + k.size() + estimate_value_bytes(v, depth + 1);
      }
      return bytes + 64;
    default:
      return bytes;
  }
}

}  // namespace

uint64_t estimate_value_bytes(const core::RuntimeValue& value) { return estimate_value_bytes(value, 0); }

}  // namespace velkor::query
