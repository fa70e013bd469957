/*
 * Writes the key of row i straight onto the caller's string. A typed column picks its branch by
 * the Vec's kind, while a row of another kind is read from `any` and tested type by type. Both
 * ways end in the same small writers, so an int64 gives the same nine bytes from `ints` as from
 * `any`.
 */
#include "query/exec/batch/typed_key.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "query/exec/value_key.h"

namespace velkor::query::batch {

void append_typed_key(std::string& out, const Vec& v, uint32_t i) {
  auto word = [&](char tag, uint64_t bits) {
    out += tag;
    char bytes[8];
    std::memcpy(bytes, &bits, 8);
    out.append(bytes, 8);
  };
  auto text = [&](char tag, std::string_view s) {
    out += tag;
    const uint32_t size = static_cast<uint32_t>(s.size());
    char bytes[4];
    // The length stands before the bytes so that neighbouring texts can't run together: "a" then
    // "bc" writes lengths 1 and 2, "ab" then "c" writes 2 and 1.
    std::memcpy(bytes, &size, 4);
    out.append(bytes, 4);
    out.append(s);
  };
  auto float_word = [&](double d) {
    // Every NaN shares one key.
    if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    word('f', bits);
  };
  if (v.null_at(i)) {
    out += 'n';
    return;
  }
  switch (v.kind) {
    case VecKind::kInt: return word('i', static_cast<uint64_t>(v.ints[i]));
    case VecKind::kFloat: return float_word(v.floats[i]);
    case VecKind::kBool: return word('b', v.bools[i]);
    case VecKind::kString: return text('s', v.strings[i]);
    default: break;
  }
  const core::RuntimeValue& value = v.any[i];
  if (const auto* n = value.get_if<int64_t>()) return word('i', static_cast<uint64_t>(*n));
  if (const auto* d = value.get_if<double>()) return float_word(*d);
  if (const auto* b = value.get_if<bool>()) return word('b', *b ? 1 : 0);
  if (const auto* s = value.get_if<std::string>()) return text('s', *s);
  if (const auto* node = value.get_if<core::NodeValue>()) {
    out += 'N';
    out.append(reinterpret_cast<const char*>(node->id.data()), core::NodeId::kSize);
    return;
  }
  text('k', value_key(value));
}

}  // namespace velkor::query::batch
