/*
 * A column is built in two passes over the same callback: the first settles one kind for the
 * non-null values, turns away what cannot be represented and sums the string bytes, and the second
 * fills a heap-allocated ArrayHolder. The two Arrow structures then point into the holders and
 * carry them as private_data, so the buffers live until a release callback runs. A column turned
 * away in the first pass sets no Python exception. cell_at must give the same value for a row each
 * time it is asked, because the second pass dereferences values on the strength of the first.
 */
#include "python/arrow_c_data.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "arrow/c/abi.h"
#include "core/utf8.h"
#include "python/py_ref.h"

namespace velkor::python {
namespace {

constexpr int64_t kNullable = ARROW_FLAG_NULLABLE;

// Python's datetime spans the years 1 to 9999; values outside have no Python
// form, so such a column takes the path that reports them.
constexpr int32_t kFirstPythonDay = -719162;   // 0001-01-01
constexpr int32_t kLastPythonDay = 2932896;    // 9999-12-31
// The same limits in microseconds: -719162 * 86400 * 1000000, and one microsecond before day
// 2932897 begins.
constexpr int64_t kFirstPythonMicros = -62135596800000000;
constexpr int64_t kLastPythonMicros = 253402300799999999;

// Keeps the format text alive, since ArrowSchema holds only a pointer to its characters.
struct SchemaHolder {
  std::string format;
};

// Owns the memory of one array, including the pointer table that ArrowArray::buffers refers to.
struct ArrayHolder {
  std::vector<uint8_t> validity;
  std::vector<uint8_t> values;
  std::vector<int32_t> offsets;
  std::vector<const void*> buffers;
};

// A null release is how the C data interface marks a structure as released, so the callback must
// set it after freeing the holder.
void release_schema(ArrowSchema* schema) {
  delete static_cast<SchemaHolder*>(schema->private_data);
  schema->release = nullptr;
}

void release_array(ArrowArray* array) {
  delete static_cast<ArrayHolder*>(array->private_data);
  array->release = nullptr;
}

// kNull also stands for "no value seen yet" during the first pass; kind_of never yields it.
enum class ColumnKind { kNull, kBool, kInteger, kFloat, kString, kBytes, kDate, kDateTime };

std::optional<ColumnKind> kind_of(core::RuntimeValue::Kind kind) {
  using K = core::RuntimeValue::Kind;
  switch (kind) {
    case K::kBool: return ColumnKind::kBool;
    case K::kInteger: return ColumnKind::kInteger;
    case K::kFloat: return ColumnKind::kFloat;
    case K::kString: return ColumnKind::kString;
    case K::kBytes: return ColumnKind::kBytes;
    case K::kDate: return ColumnKind::kDate;
    case K::kDateTime: return ColumnKind::kDateTime;
    default: return std::nullopt;
  }
}

// Each format must agree with the buffer layout filled below: "tdD" goes with 4-byte days,
// "tsu:UTC" with 8-byte microseconds.
const char* format_of(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::kNull: return "n";
    case ColumnKind::kBool: return "b";
    case ColumnKind::kInteger: return "l";
    case ColumnKind::kFloat: return "g";
    case ColumnKind::kString: return "u";
    case ColumnKind::kBytes: return "z";
    case ColumnKind::kDate: return "tdD";
    case ColumnKind::kDateTime: return "tsu:UTC";
  }
  return "n";
}

// Going through memcpy keeps it well defined to store a wider type in a byte vector. With an
// 8-byte T, row 3 starts at byte 24.
template <class T>
void put_fixed(std::vector<uint8_t>& values, size_t row, T value) {
  std::memcpy(values.data() + row * sizeof(T), &value, sizeof(T));
}

const std::string* text_bytes(const core::RuntimeValue& value) {
  if (const auto* s = value.get_if<std::string>()) return s;
  return nullptr;
}

}  // namespace

PyObject* native_arrow_column(PyObject* pyarrow, size_t rows, const CellAt& cell_at) {
  // One pass decides the kind and the string bytes needed.
  ColumnKind kind = ColumnKind::kNull;
  uint64_t text_bytes_total = 0;
  size_t null_count = 0;
  for (size_t r = 0; r < rows; ++r) {
    const core::RuntimeValue& value = cell_at(r);
    if (value.is_null()) {
      ++null_count;
      continue;
    }
    std::optional<ColumnKind> this_kind = kind_of(value.kind());
    if (!this_kind) return nullptr;
    // The first non-null value fixes the kind and later ones must match it, so an Integer followed
    // by a Float gives the column up.
    if (kind == ColumnKind::kNull) {
      kind = *this_kind;
    } else if (kind != *this_kind) {
      return nullptr;
    }
    if (kind == ColumnKind::kString) {
      const std::string& s = *value.get_if<std::string>();
      if (!core::is_valid_utf8(s)) return nullptr;
      text_bytes_total += s.size();
    } else if (kind == ColumnKind::kBytes) {
      text_bytes_total += value.get_if<core::Bytes>()->data.size();
    } else if (kind == ColumnKind::kDate) {
      int32_t days = value.get_if<core::Date>()->days;
      if (days < kFirstPythonDay || days > kLastPythonDay) return nullptr;
    } else if (kind == ColumnKind::kDateTime) {
      int64_t micros = value.get_if<core::DateTime>()->micros;
      if (micros < kFirstPythonMicros || micros > kLastPythonMicros) return nullptr;
    }
  }
  // Offsets are int32 and the last one equals this total, so 2147483647 bytes still fit and one
  // more would overflow.
  if (text_bytes_total > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return nullptr;

  auto holder = std::make_unique<ArrayHolder>();
  auto schema_holder = std::make_unique<SchemaHolder>();
  schema_holder->format = format_of(kind);
  // Arrow lets an array without nulls omit its validity bitmap, so none is allocated then and its
  // buffer pointer stays null.
  const bool has_validity = kind != ColumnKind::kNull && null_count > 0;
  // One bit per row, rounded up to whole bytes: 9 rows take 2 bytes. All rows start as null and
  // set_valid marks the others.
  if (has_validity) holder->validity.assign((rows + 7) / 8, 0);
  auto set_valid = [&](size_t r) {
    // Arrow bitmaps count from the least significant bit, so row 9 is bit 1 of byte 1.
    if (has_validity) holder->validity[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
  };
  switch (kind) {
    case ColumnKind::kNull:
      break;
    case ColumnKind::kBool:
      holder->values.assign((rows + 7) / 8, 0);
      for (size_t r = 0; r < rows; ++r) {
        const core::RuntimeValue& v = cell_at(r);
        if (v.is_null()) continue;
        set_valid(r);
        if (*v.get_if<bool>()) holder->values[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
      }
      break;
    case ColumnKind::kInteger:
    case ColumnKind::kFloat:
    case ColumnKind::kDateTime:
      // The zero fill gives the slots of null rows a defined content, as the loop skips them.
      holder->values.assign(rows * 8, 0);
      for (size_t r = 0; r < rows; ++r) {
        const core::RuntimeValue& v = cell_at(r);
        if (v.is_null()) continue;
        set_valid(r);
        if (kind == ColumnKind::kInteger) put_fixed(holder->values, r, *v.get_if<int64_t>());
        else if (kind == ColumnKind::kFloat) put_fixed(holder->values, r, *v.get_if<double>());
        else put_fixed(holder->values, r, static_cast<int64_t>(v.get_if<core::DateTime>()->micros));
      }
      break;
    case ColumnKind::kDate:
      holder->values.assign(rows * 4, 0);
      for (size_t r = 0; r < rows; ++r) {
        const core::RuntimeValue& v = cell_at(r);
        if (v.is_null()) continue;
        set_valid(r);
        put_fixed(holder->values, r, static_cast<int32_t>(v.get_if<core::Date>()->days));
      }
      break;
    case ColumnKind::kString:
    case ColumnKind::kBytes: {
      // There is one more offset than rows: row r spans offsets[r] to offsets[r + 1]. The cells
      // "ab", null, "c" give offsets 0, 2, 2, 3 and the values "abc".
      holder->offsets.assign(rows + 1, 0);
      holder->values.reserve(text_bytes_total);
      for (size_t r = 0; r < rows; ++r) {
        const core::RuntimeValue& v = cell_at(r);
        if (!v.is_null()) {
          set_valid(r);
          // The column has a single kind by now, so a cell that is not a string must be Bytes.
          if (const std::string* s = text_bytes(v)) {
            holder->values.insert(holder->values.end(), s->begin(), s->end());
          } else {
            const std::vector<uint8_t>& b = v.get_if<core::Bytes>()->data;
            holder->values.insert(holder->values.end(), b.begin(), b.end());
          }
        }
        // Written for null rows too, which repeats the previous end and makes them zero bytes
        // long.
        holder->offsets[r + 1] = static_cast<int32_t>(holder->values.size());
      }
      break;
    }
  }

  // Buffers: validity first, then offsets (variable width) and values.
  const void* validity = has_validity ? holder->validity.data() : nullptr;
  if (kind == ColumnKind::kNull) {
    // The null layout has no buffers at all.
  } else if (kind == ColumnKind::kString || kind == ColumnKind::kBytes) {
    // A column of only empty strings leaves the vector empty, and its data() may be null; this
    // static byte gives the buffer a valid address that outlives the array.
    static const uint8_t kEmpty = 0;
    // The addresses are taken only after the vectors are filled, because growth would move their
    // storage.
    holder->buffers = {validity, holder->offsets.data(), holder->values.empty() ? &kEmpty : holder->values.data()};
  } else {
    static const uint8_t kEmpty = 0;
    holder->buffers = {validity, holder->values.empty() ? &kEmpty : holder->values.data()};
  }

  ArrowSchema schema{};
  schema.format = schema_holder->format.c_str();
  schema.name = "";
  // Declared nullable even when the column has no nulls.
  schema.flags = kNullable;
  schema.release = release_schema;
  // From here the release callback owns the holder, not the unique_ptr.
  schema.private_data = schema_holder.release();

  ArrowArray array{};
  array.length = static_cast<int64_t>(rows);
  array.null_count = static_cast<int64_t>(kind == ColumnKind::kNull ? rows : null_count);
  array.n_buffers = static_cast<int64_t>(holder->buffers.size());
  array.buffers = holder->buffers.empty() ? nullptr : holder->buffers.data();
  array.release = release_array;
  array.private_data = holder.release();

  // pyarrow takes both structures over (it calls their release callbacks);
  // on failure before it does, they are released here.
  PyRef array_class(PyObject_GetAttrString(pyarrow, "Array"));
  PyObject* result = nullptr;
  if (array_class) {
    result = PyObject_CallMethod(array_class.get(), "_import_from_c", "(KK)",
                                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&array)),
                                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&schema)));
  }
  // An importer that took a structure over leaves its release null, so this neither frees twice
  // nor leaks when the "Array" lookup failed.
  if (array.release != nullptr) array.release(&array);
  if (schema.release != nullptr) schema.release(&schema);
  // A null result without an exception would tell the caller that the column merely cannot be
  // built natively, so a failure here must set one.
  if (result == nullptr && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_RuntimeError, "pyarrow refused a natively built column");
  }
  return result;
}

}  // namespace velkor::python
