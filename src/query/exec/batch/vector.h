// File: query/exec/batch/vector.h
//
// The column batch of the batch executor: up to kBatchRows rows of one
// pipeline, a selection of the rows still alive (ascending positions), and
// one Vec per value the pipeline has worked out so far. A Vec is typed
// (Integers, Floats, Bools, Strings, each with a null byte per row) when
// every selected row holds that kind or nothing, and a list of runtime
// values otherwise (mixed kinds, lists, maps, dates...). Only the positions
// of the selection a Vec was made for are meaningful.
//
// Strings are views: into the scan's property values (held by the scan
// result), into the plan's literals and parameters (held by the run), or
// into the Vec's own `owned` texts.
//
// Thread safety: plain values, one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/property_value.h"
#include "core/runtime_value.h"

namespace velkor::query::batch {

inline constexpr size_t kBatchRows = 2048;

using Selection = std::vector<uint32_t>;

enum class VecKind : uint8_t { kNull, kInt, kFloat, kBool, kString, kAny };

struct Vec {
  VecKind kind = VecKind::kNull;  // kNull: every row null
  std::vector<uint8_t> nulls;     // typed kinds: 1 where the row holds null
  std::vector<int64_t> ints;
  std::vector<double> floats;
  std::vector<uint8_t> bools;
  std::vector<std::string_view> strings;
  std::vector<core::RuntimeValue> any;
  std::shared_ptr<std::deque<std::string>> owned;  // texts the views may point into
  // What the values made for this Vec hold, charged to the statement's
  // memory account while the Vec lives (made_charge.h).
  std::shared_ptr<void> charge;

  bool null_at(size_t i) const {
    switch (kind) {
      case VecKind::kNull: return true;
      case VecKind::kAny: return any[i].is_null();
      default: return nulls[i] != 0;
    }
  }
  // The row's value as the row executor holds it.
  core::RuntimeValue value_at(size_t i) const;
  // A text this Vec keeps alive, for a view to point into.
  std::string_view own(std::string text);
};

// The narrowest vector kind that holds the stored value `v`.
VecKind vec_kind_of(const core::PropertyValue& v);
// A Vec of `n` rows of the given kind, every row null (typed kinds) or
// Null (kAny).
Vec make_vec(VecKind kind, size_t n);
// The constant `value` at every one of `n` rows.
Vec constant_vec(const core::RuntimeValue& value, size_t n);
// Rows of `values` (one per row, any kind) as the narrowest Vec that holds
// them at the selected positions.
Vec vec_from_values(std::vector<core::RuntimeValue> values, std::span<const uint32_t> sel);
// The property values of the selected rows (null pointer: none), typed
// when they allow; `values[i]` is row i's.
Vec vec_from_properties(std::span<const core::PropertyValue* const> values, std::span<const uint32_t> sel);

// Three-valued truth of a row of a Vec (Bool true/false, else unknown).
enum class Truth : uint8_t { kFalse = 0, kTrue = 1, kUnknown = 2 };
Truth truth_at(const Vec& v, size_t i);

// Adds each row of `sel` whose value in `value` is not null to the
// aggregate state `state_of(row)` gives: integers and floats as they are,
// other kinds as runtime values.
template <class StateOf>
void add_to_states(const Vec& value, const Selection& sel, StateOf&& state_of) {
  switch (value.kind) {
    case VecKind::kNull: break;
    case VecKind::kInt:
      for (uint32_t i : sel) {
        if (value.nulls[i] == 0) state_of(i).add_integer(value.ints[i]);
      }
      break;
    case VecKind::kFloat:
      for (uint32_t i : sel) {
        if (value.nulls[i] == 0) state_of(i).add_float(value.floats[i]);
      }
      break;
    default:
      for (uint32_t i : sel) {
        if (!value.null_at(i)) state_of(i).add(value.value_at(i));
      }
      break;
  }
}

}  // namespace velkor::query::batch
