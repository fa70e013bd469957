// File: core/runtime_value.h
//
// RuntimeValue: the value the query engine computes with, one of fifteen
// alternatives (Null, Bool, Integer, Float, String, List, Map, Node, Rel,
// Date, DateTime, Bytes, Vector, Vector8, Path), with NodeValue and RelValue,
// the payloads of a node and a relationship. Values own their whole payload;
// copying copies deeply.
//
// This header is plain data: construction, access and structural equality.
// Ordering, comparison and evaluation belong to the query engine; the debug
// form is in core/value_debug.h.
//
// Maps and label sets are ordered by their keys' UTF-8 bytes compared as
// unsigned values (std::string's own order), the order every printer uses.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"

namespace velkor::core {

struct RuntimeValue;
using RuntimeList = std::vector<RuntimeValue>;
using RuntimeMap = std::map<std::string, RuntimeValue, std::less<>>;
using LabelSet = std::set<std::string, std::less<>>;

struct NodeValue {
  NodeId id;
  LabelSet labels;
  RuntimeMap properties;
  friend bool operator==(const NodeValue&, const NodeValue&) = default;
};

struct RelValue {
  std::string edge_type;
  NodeId src;
  NodeId dst;
  RuntimeMap properties;
  friend bool operator==(const RelValue&, const RelValue&) = default;
};

// A path: its nodes and relationships in order, as values.
struct Path {
  RuntimeList elements;
  friend bool operator==(const Path&, const Path&) = default;
};

struct RuntimeValue {
  // The alternatives in their fixed order; Kind numbers the index. Date,
  // DateTime, Bytes and the quantised vector share their types with
  // PropertyValue.
  using Variant = std::variant<std::monostate,      // Null
                               bool,                // Bool
                               int64_t,             // Integer
                               double,              // Float
                               std::string,         // String
                               RuntimeList,         // List
                               RuntimeMap,          // Map
                               NodeValue,           // Node
                               RelValue,            // Rel
                               Date,                // Date: days since 1970-01-01
                               DateTime,            // DateTime: microseconds since the epoch, UTC
                               Bytes,               // Bytes
                               std::vector<float>,  // Vector
                               VecI8,               // Vector8: element = code x scale
                               Path>;               // Path
  enum class Kind : unsigned char {
    kNull = 0, kBool, kInteger, kFloat, kString, kList, kMap, kNode, kRel, kDate, kDateTime,
    kBytes, kVector, kVector8, kPath
  };

  Variant value;

  RuntimeValue() = default;
  template <class T,
            std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                 !std::is_same_v<std::decay_t<T>, RuntimeValue>,
                             int> = 0>
  RuntimeValue(T&& v) : value(std::forward<T>(v)) {}
  // Literals would otherwise pick bool or be ambiguous.
  RuntimeValue(int v) : value(int64_t{v}) {}
  RuntimeValue(const char* s) : value(std::string(s)) {}

  Kind kind() const { return static_cast<Kind>(value.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }
  template <class T>
  T* get_if() { return std::get_if<T>(&value); }

  // Structural equality; a Float NaN never equals anything, as in IEEE 754.
  // (Cypher's equality is the query engine's.)
  friend bool operator==(const RuntimeValue& a, const RuntimeValue& b) { return a.value == b.value; }
};

// The alternative's name as the debug form writes it: "Null", "Bool",
// "Integer", "Float", "String", "List", "Map", "Node", "Rel", "Date",
// "DateTime", "Bytes", "Vector", "Vector8", "Path".
const char* runtime_kind_name(RuntimeValue::Kind kind);

// The type name that messages use: NULL, BOOLEAN, INTEGER, FLOAT, STRING,
// LIST, MAP, NODE, RELATIONSHIP, DATE, DATETIME, BYTES, VECTOR (for both
// vector kinds), PATH.
const char* runtime_type_name(RuntimeValue::Kind kind);

}  // namespace velkor::core
