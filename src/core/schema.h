// File: core/schema.h
//
// The namespace schema: labels, edge types, their typed properties and the
// named uniqueness constraints, with the rules that go with them (the
// property-name rule, the default constraint name, constraint equivalence
// and lookup, adding a property to a label). One Schema is held in every
// manifest version; its JSON form is in core/schema_json.h.
//
// All names compare byte for byte (no case folding, no normalisation). The
// label and edge-type maps are ordered by the bytes of the name, so "B"
// sorts before "a". Values are plain and copy deeply.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"
#include "core/result.h"

namespace velkor::core {

struct DataType {
  // Stored values are never renumbered: the order is the JSON case order.
  enum class Kind : unsigned char {
    kBool = 0,
    kInt32 = 1,
    kInt64 = 2,
    kFloat32 = 3,
    kFloat64 = 4,
    kUtf8 = 5,
    kLargeUtf8 = 6,
    kBinary = 7,
    kDate32 = 8,
    kTimestampMicrosUtc = 9,
    kFloatVector = 10,
    kInt8Vector = 11,
    kJson = 12,
  };
  Kind kind = Kind::kBool;
  uint32_t dim = 0;  // kFloatVector and kInt8Vector only

  static DataType of(Kind kind) { return DataType{kind, 0}; }
  static DataType float_vector(uint32_t dim) { return DataType{Kind::kFloatVector, dim}; }
  static DataType int8_vector(uint32_t dim) { return DataType{Kind::kInt8Vector, dim}; }
  bool has_dim() const { return kind == Kind::kFloatVector || kind == Kind::kInt8Vector; }

  friend bool operator==(const DataType& a, const DataType& b) {
    return a.kind == b.kind && (!a.has_dim() || a.dim == b.dim);
  }
};

// The case name, e.g. "Utf8", "FloatVector".
std::string_view data_type_name(DataType::Kind kind);

struct PropertyDefRepr {
  std::string name;
  DataType data_type;
  bool nullable = false;
  bool unique = false;
  bool indexed = false;
  friend bool operator==(const PropertyDefRepr&, const PropertyDefRepr&) = default;
};

struct LabelDef {
  std::string name;
  std::vector<PropertyDefRepr> properties;
  friend bool operator==(const LabelDef&, const LabelDef&) = default;
};

struct EdgeTypeDef {
  std::string name;
  std::string src_label;
  std::string dst_label;
  std::vector<PropertyDefRepr> properties;
  friend bool operator==(const EdgeTypeDef&, const EdgeTypeDef&) = default;
};

enum class ConstraintKind : unsigned char { kUnique = 0 };

struct Constraint {
  std::string name;
  std::string label;
  std::vector<std::string> properties;
  ConstraintKind kind = ConstraintKind::kUnique;
  friend bool operator==(const Constraint&, const Constraint&) = default;
};

struct Schema {
  uint64_t version = 0;
  // std::string's operator< compares bytes as unsigned char: byte order.
  std::map<std::string, LabelDef> labels;
  std::map<std::string, EdgeTypeDef> edge_types;
  std::vector<Constraint> constraints;
  friend bool operator==(const Schema&, const Schema&) = default;
};

// Accepts any one-byte name; refuses the empty name and names that begin
// with "__" or "prop_" or equal "lsn", "tombstone" or "node_id" (the node
// tables' own columns), with a Schema error.
Result<void, CoreError> validate_property_name(std::string_view name);

// "uniq_<label>_<p1>_<p2>..." (nothing escaped).
std::string unique_constraint_name(std::string_view label, const std::vector<std::string>& properties);

// Same label and the same property names in any order (repeats count).
bool constraints_equivalent(const Constraint& constraint, std::string_view label,
                            const std::vector<std::string>& properties);

// The first constraint named `name`, or null.
const Constraint* find_constraint(const std::vector<Constraint>& constraints, std::string_view name);

// Adds the property to the label (creating the label), nullable, or ORs the
// flags into an existing definition, whose type and nullability stay. A new
// name must pass validate_property_name, and a property made unique or
// indexed the object naming rule (core/object_name_rule.h: its side-car
// index files are named after it); on failure nothing changes.
Result<void, CoreError> declare_property(std::map<std::string, LabelDef>& labels, std::string_view label,
                                         std::string_view property, DataType data_type, bool unique,
                                         bool indexed);

}  // namespace velkor::core
