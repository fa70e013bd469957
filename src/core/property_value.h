// File: core/property_value.h
//
// PropertyValue: the stored value of one property of a node or an edge, and
// PropertyMap, the ordered map of property name to value that every node and
// edge carries. Values own their whole payload; copying copies deeply.
//
// Map keys are ordered by their UTF-8 bytes compared as unsigned values,
// which is std::string's own order (char_traits<char> compares as unsigned
// char), so iteration order is the order every writer emits.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace velkor::core {

// A quantised vector: element i stands for codes[i] * scale.
struct VecI8 {
  std::vector<int8_t> codes;
  float scale = 0.0f;
  friend bool operator==(const VecI8&, const VecI8&) = default;
};

struct Bytes {
  std::vector<uint8_t> data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// Days since 1970-01-01.
struct Date {
  int32_t days = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

// Microseconds since 1970-01-01T00:00:00 UTC.
struct DateTime {
  int64_t micros = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct PropertyValue;
using PropertyList = std::vector<PropertyValue>;
using PropertyMap = std::map<std::string, PropertyValue, std::less<>>;

struct PropertyValue {
  // The alternatives in their fixed order; Kind numbers the index.
  using Variant = std::variant<std::monostate,      // Null
                               bool,                // Bool
                               int64_t,             // I64
                               double,              // F64
                               std::string,         // Str
                               Bytes,               // Bytes
                               std::vector<float>,  // Vec
                               VecI8,               // VecI8
                               Date,                // Date
                               DateTime,            // DateTime
                               PropertyList,        // List
                               PropertyMap>;        // Map
  enum class Kind : unsigned char {
    kNull = 0, kBool, kI64, kF64, kStr, kBytes, kVec, kVecI8, kDate, kDateTime, kList, kMap
  };

  Variant value;

  PropertyValue() = default;
  template <class T,
            std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                 !std::is_same_v<std::decay_t<T>, PropertyValue>,
                             int> = 0>
  PropertyValue(T&& v) : value(std::forward<T>(v)) {}
  // Literals would otherwise pick bool or be ambiguous.
  PropertyValue(int v) : value(int64_t{v}) {}
  PropertyValue(const char* s) : value(std::string(s)) {}

  Kind kind() const { return static_cast<Kind>(value.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }
  template <class T>
  T* get_if() { return std::get_if<T>(&value); }

  // Structural equality; an F64 NaN never equals anything, as in IEEE 754.
  friend bool operator==(const PropertyValue& a, const PropertyValue& b) {
    return a.value == b.value;
  }
};

// The alternative's name as the printed forms use it: "Null", "Bool", "I64",
// "F64", "Str", "Bytes", "Vec", "VecI8", "Date", "DateTime", "List", "Map".
const char* property_kind_name(PropertyValue::Kind kind);

}  // namespace velkor::core
