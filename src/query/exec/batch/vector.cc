/*
 * Builds and reads the typed columns the batch executor passes between its steps. Both builders
 * from row values first look over the selected rows for one kind they share, then allocate a
 * column of that kind with every row null, and last fill in the selected rows that hold something.
 * Reading goes the other way, from a column slot back to a runtime value or a three-valued truth.
 * The kind decides which array is filled, so a reader must test it before touching the null bytes,
 * which only the four typed kinds have.
 */
#include "query/exec/batch/vector.h"

#include "query/exec/walker/run.h"

namespace velkor::query::batch {

core::RuntimeValue Vec::value_at(size_t i) const {
  switch (kind) {
    case VecKind::kNull: return core::RuntimeValue();
    case VecKind::kAny: return any[i];
    default: break;
  }
  // The kinds without null bytes have returned above, so this index is in range for a row of the
  // column.
  if (nulls[i] != 0) return core::RuntimeValue();
  switch (kind) {
    case VecKind::kInt: return core::RuntimeValue(ints[i]);
    case VecKind::kFloat: return core::RuntimeValue(floats[i]);
    case VecKind::kBool: return core::RuntimeValue(bools[i] != 0);
    case VecKind::kString: return core::RuntimeValue(std::string(strings[i]));
    default: return core::RuntimeValue();
  }
}

// A deque keeps its elements in place as it grows, so views handed out earlier stay valid. Copies
// of the Vec share the deque through the pointer and keep the texts alive too.
std::string_view Vec::own(std::string text) {
  if (!owned) owned = std::make_shared<std::deque<std::string>>();
  owned->push_back(std::move(text));
  return owned->back();
}

// Typed rows start with null byte 1, so a filler must clear the byte of each row it writes; a row
// it skips reads as null.
Vec make_vec(VecKind kind, size_t n) {
  Vec v;
  v.kind = kind;
  switch (kind) {
    case VecKind::kNull: break;
    case VecKind::kAny: v.any.resize(n); break;
    case VecKind::kInt: v.nulls.assign(n, 1); v.ints.resize(n); break;
    case VecKind::kFloat: v.nulls.assign(n, 1); v.floats.resize(n); break;
    case VecKind::kBool: v.nulls.assign(n, 1); v.bools.resize(n); break;
    case VecKind::kString: v.nulls.assign(n, 1); v.strings.resize(n); break;
  }
  return v;
}

Vec constant_vec(const core::RuntimeValue& value, size_t n) {
  Vec v;
  // The default kind already means null at every row, so no array is sized.
  if (value.is_null()) return v;
  if (const auto* i = value.get_if<int64_t>()) {
    v = make_vec(VecKind::kInt, n);
    v.ints.assign(n, *i);
  } else if (const auto* f = value.get_if<double>()) {
    v = make_vec(VecKind::kFloat, n);
    v.floats.assign(n, *f);
  } else if (const auto* b = value.get_if<bool>()) {
    v = make_vec(VecKind::kBool, n);
    v.bools.assign(n, *b ? 1 : 0);
  } else if (const auto* s = value.get_if<std::string>()) {
    v = make_vec(VecKind::kString, n);
    // One owned copy of the text serves all n rows, each holding the same view.
    std::string_view view = v.own(*s);
    v.strings.assign(n, view);
  } else {
    v = make_vec(VecKind::kAny, n);
    v.any.assign(n, value);
    // Returns before the null bytes are set, since this kind keeps nulls inside the values.
    return v;
  }
  v.nulls.assign(n, 0);
  return v;
}

namespace {

// The one typed kind every selected value has (nulls aside), else kAny;
// kNull when all are null.
template <class KindOf>
VecKind common_kind(std::span<const uint32_t> sel, KindOf kind_of) {
  VecKind kind = VecKind::kNull;
  for (uint32_t i : sel) {
    const VecKind k = kind_of(i);
    if (k == VecKind::kNull) continue;
    // Integers are not widened to floats: rows 1, null, 2.5 give kInt, skip, then kFloat, and the
    // mismatch ends in kAny.
    if (k == VecKind::kAny) return VecKind::kAny;
    if (kind == VecKind::kNull) {
      kind = k;
    } else if (kind != k) {
      return VecKind::kAny;
    }
  }
  return kind;
}

}  // namespace

Vec vec_from_values(std::vector<core::RuntimeValue> values, std::span<const uint32_t> sel) {
  const size_t n = values.size();
  // Unselected rows have no say: values 1, "x", 3 with rows 0 and 2 selected give kInt, null bytes
  // 0, 1, 0 and ints 1, 0, 3.
  const VecKind kind = common_kind(sel, [&](uint32_t i) {
    const core::RuntimeValue& v = values[i];
    if (v.is_null()) return VecKind::kNull;
    if (v.get_if<int64_t>()) return VecKind::kInt;
    if (v.get_if<double>()) return VecKind::kFloat;
    if (v.get_if<bool>()) return VecKind::kBool;
    if (v.get_if<std::string>()) return VecKind::kString;
    return VecKind::kAny;
  });
  Vec out = make_vec(kind, n);
  switch (kind) {
    case VecKind::kNull: return out;
    // The whole list is moved, unselected rows included, which saves a copy per value.
    case VecKind::kAny: out.any = std::move(values); return out;
    default: break;
  }
  for (uint32_t i : sel) {
    const core::RuntimeValue& v = values[i];
    if (v.is_null()) continue;
    out.nulls[i] = 0;
    switch (kind) {
      case VecKind::kInt: out.ints[i] = *v.get_if<int64_t>(); break;
      case VecKind::kFloat: out.floats[i] = *v.get_if<double>(); break;
      case VecKind::kBool: out.bools[i] = *v.get_if<bool>() ? 1 : 0; break;
      // The text is copied because `values` dies when this function returns; a view into it would
      // dangle.
      case VecKind::kString: out.strings[i] = out.own(*v.get_if<std::string>()); break;
      default: break;
    }
  }
  return out;
}

VecKind vec_kind_of(const core::PropertyValue& v) {
  using K = core::PropertyValue::Kind;
  switch (v.kind()) {
    case K::kNull: return VecKind::kNull;
    case K::kI64: return VecKind::kInt;
    case K::kF64: return VecKind::kFloat;
    case K::kBool: return VecKind::kBool;
    case K::kStr: return VecKind::kString;
    default: return VecKind::kAny;
  }
}

Vec vec_from_properties(std::span<const core::PropertyValue* const> values, std::span<const uint32_t> sel) {
  const size_t n = values.size();
  const VecKind kind = common_kind(sel, [&](uint32_t i) {
    const core::PropertyValue* v = values[i];
    return v == nullptr ? VecKind::kNull : vec_kind_of(*v);
  });
  Vec out = make_vec(kind, n);
  for (uint32_t i : sel) {
    const core::PropertyValue* v = values[i];
    // Skipped rows keep the null that make_vec gave them.
    if (v == nullptr || v->is_null()) continue;
    switch (kind) {
      case VecKind::kInt: out.nulls[i] = 0; out.ints[i] = *v->get_if<int64_t>(); break;
      case VecKind::kFloat: out.nulls[i] = 0; out.floats[i] = *v->get_if<double>(); break;
      case VecKind::kBool: out.nulls[i] = 0; out.bools[i] = *v->get_if<bool>() ? 1 : 0; break;
      // The view points into the stored property, with no copy, so the property values must
      // outlive the Vec.
      case VecKind::kString: out.nulls[i] = 0; out.strings[i] = *v->get_if<std::string>(); break;
      // No null byte is cleared here, because a kAny column has none and the write would be out of
      // bounds.
      case VecKind::kAny: out.any[i] = walker::runtime_from_property(*v); break;
      default: break;
    }
  }
  return out;
}

Truth truth_at(const Vec& v, size_t i) {
  if (v.kind == VecKind::kBool) {
    if (v.nulls[i] != 0) return Truth::kUnknown;
    return v.bools[i] != 0 ? Truth::kTrue : Truth::kFalse;
  }
  // A null or a value that is not a boolean falls through to unknown.
  if (v.kind == VecKind::kAny) {
    if (const bool* b = v.any[i].get_if<bool>()) return *b ? Truth::kTrue : Truth::kFalse;
  }
  return Truth::kUnknown;
}

}  // namespace velkor::query::batch
