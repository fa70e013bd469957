/*
 * Names data types, checks property names, builds and compares uniqueness constraints, and adds
 * properties to labels. declare_property is the one function that changes its arguments, and it
 * edits the caller's label map after its checks have passed. The others read what they are given
 * and return a result.
 */
#include "core/schema.h"

#include <algorithm>

#include "core/object_name_rule.h"

namespace velkor::core {

std::string_view data_type_name(DataType::Kind kind) {
  switch (kind) {
    case DataType::Kind::kBool: return "Bool";
    case DataType::Kind::kInt32: return "Int32";
    case DataType::Kind::kInt64: return "Int64";
    case DataType::Kind::kFloat32: return "Float32";
    case DataType::Kind::kFloat64: return "Float64";
    case DataType::Kind::kUtf8: return "Utf8";
    case DataType::Kind::kLargeUtf8: return "LargeUtf8";
    case DataType::Kind::kBinary: return "Binary";
    case DataType::Kind::kDate32: return "Date32";
    case DataType::Kind::kTimestampMicrosUtc: return "TimestampMicrosUtc";
    case DataType::Kind::kFloatVector: return "FloatVector";
    case DataType::Kind::kInt8Vector: return "Int8Vector";
    case DataType::Kind::kJson: return "Json";
  }
  // Reached when kind holds a number outside the enumerators. With no default case, a compiler can
  // warn about an enumerator left out above.
  return "";
}

Result<void, CoreError> validate_property_name(std::string_view name) {
  // No refusal below can match a single byte, so this returns before any message text is built.
  if (name.size() == 1) return {};
  if (name.empty()) return Err(CoreError::schema("property name must be non-empty"));
  const std::string quoted = "property name '" + std::string(name) + "'";
  if (name.starts_with("__")) return Err(CoreError::schema(quoted + " uses the reserved '__' prefix"));
  if (name.starts_with("prop_")) return Err(CoreError::schema(quoted + " uses the reserved 'prop_' prefix"));
  if (name == "lsn" || name == "tombstone" || name == "node_id") {
    return Err(CoreError::schema(quoted + " collides with an engine-managed column"));
  }
  return {};
}

std::string unique_constraint_name(std::string_view label, const std::vector<std::string>& properties) {
  std::string out = "uniq_";
  out.append(label).push_back('_');
  // Order counts here: {"a", "b"} on label L gives uniq_L_a_b and {"b", "a"} gives uniq_L_b_a,
  // although constraints_equivalent treats them as the same.
  for (size_t i = 0; i < properties.size(); ++i) {
    if (i) out.push_back('_');
    out += properties[i];
  }
  return out;
}

bool constraints_equivalent(const Constraint& constraint, std::string_view label,
                            const std::vector<std::string>& properties) {
  if (constraint.label != label) return false;
  // Sorting copies leaves both callers' lists in their own order.
  std::vector<std::string> a = constraint.properties;
  std::vector<std::string> b = properties;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

const Constraint* find_constraint(const std::vector<Constraint>& constraints, std::string_view name) {
  for (const Constraint& c : constraints) {
    // The pointer refers into the caller's vector and lasts until that vector reallocates or the
    // element moves.
    if (c.name == name) return &c;
  }
  return nullptr;
}

Result<void, CoreError> declare_property(std::map<std::string, LabelDef>& labels, std::string_view label,
                                         std::string_view property, DataType data_type, bool unique,
                                         bool indexed) {
  // Runs before the lookup, so it also covers an existing property that is about to gain a flag.
  if (unique || indexed) VELKOR_TRY(check_indexed_property_name(property));
  auto it = labels.find(std::string(label));
  if (it != labels.end()) {
    for (PropertyDefRepr& def : it->second.properties) {
      if (def.name == property) {
        // Flags can be turned on here but not off, and data_type is ignored for an existing
        // property.
        def.unique = def.unique || unique;
        def.indexed = def.indexed || indexed;
        return {};
      }
    }
  }
  VELKOR_TRY(validate_property_name(property));
  // The label is created after the last check, so a refused name leaves no empty label behind.
  if (it == labels.end()) it = labels.emplace(std::string(label), LabelDef{std::string(label), {}}).first;
  it->second.properties.push_back(PropertyDefRepr{std::string(property), data_type, true, unique, indexed});
  return {};
}

}  // namespace velkor::core
