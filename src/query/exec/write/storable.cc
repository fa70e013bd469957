/*
 * Turns computed values into their stored form and works out the property maps that writes stage.
 * One recursive conversion does the work, and the public functions around it differ in how they
 * word a refusal. The remaining helpers merge property updates and look up NOT NULL declarations.
 * They keep no state, so callers may use them in any order.
 */
#include "query/exec/write/storable.h"

#include "query/exec/value_semantics.h"
#include "query/parser/expr_printer.h"

namespace velkor::query::write {
namespace {

// Converts `value`, or sets `refused` to the type of the first value that
// cannot be stored.
std::optional<core::PropertyValue> convert(const core::RuntimeValue& value, const char*& refused) {
  using K = core::RuntimeValue::Kind;
  // Kinds that can be stored return from inside the switch; those that break out reach the refusal
  // below. Lists and maps recurse and stop at the first refused element, so `refused` names the
  // innermost value: for {a: 1, b: {c: node}} it is the node's type and not the map's.
  switch (value.kind()) {
    case K::kNull: return core::PropertyValue();
    case K::kBool: return core::PropertyValue(*value.get_if<bool>());
    case K::kInteger: return core::PropertyValue(*value.get_if<int64_t>());
    case K::kFloat: return core::PropertyValue(*value.get_if<double>());
    case K::kString: return core::PropertyValue(*value.get_if<std::string>());
    case K::kBytes: return core::PropertyValue(*value.get_if<core::Bytes>());
    case K::kDate: return core::PropertyValue(*value.get_if<core::Date>());
    case K::kDateTime: return core::PropertyValue(*value.get_if<core::DateTime>());
    case K::kVector: return core::PropertyValue(*value.get_if<std::vector<float>>());
    case K::kList: {
      core::PropertyList list;
      for (const core::RuntimeValue& item : *value.get_if<core::RuntimeList>()) {
        auto converted = convert(item, refused);
        if (!converted) return std::nullopt;
        list.push_back(std::move(*converted));
      }
      return core::PropertyValue(std::move(list));
    }
    case K::kMap: {
      core::PropertyMap map;
      for (const auto& [key, item] : *value.get_if<core::RuntimeMap>()) {
        auto converted = convert(item, refused);
        if (!converted) return std::nullopt;
        // Entries arrive in key order, so the end is the right hint for each insert and spares a
        // search.
        map.emplace_hint(map.end(), key, std::move(*converted));
      }
      return core::PropertyValue(std::move(map));
    }
    case K::kNode:
    case K::kRel:
    // Its type name is also VECTOR, as for the storable float vector, so the message alone does
    // not tell the two apart.
    case K::kVector8:
    case K::kPath:
      break;
  }
  refused = type_name(value);
  return std::nullopt;
}

}  // namespace

core::Result<core::PropertyValue, std::string> check_storable_nested(const core::RuntimeValue& value,
                                                                     const Expr& expr) {
  const char* refused = "";
  auto converted = convert(value, refused);
  if (converted) return std::move(*converted);
  // The expression is printed only on failure, which keeps the usual path free of that cost.
  return core::Err("property value at `" + expr_text(expr) + "` is " + refused +
                   " \u2014 only scalars, lists, and string-keyed maps are storable");
}

core::Result<core::PropertyValue, std::string> to_storable_value(const core::RuntimeValue& value) {
  const char* refused = "";
  auto converted = convert(value, refused);
  if (converted) return std::move(*converted);
  return core::Err(std::string(refused) + " is not storable (only scalars, lists, and string-keyed maps round-trip)");
}

core::Result<core::PropertyMap, ExecError> convert_property_map(const core::RuntimeMap& properties) {
  core::PropertyMap out;
  for (const auto& [key, value] : properties) {
    auto converted = to_storable_value(value);
    if (!converted.ok()) {
      // One bad entry rejects the whole map; the entries converted so far are dropped with `out`.
      return core::Err(ExecError::runtime("property `" + key + "` cannot round-trip: " + converted.error()));
    }
    out.emplace_hint(out.end(), key, std::move(converted).value());
  }
  return out;
}

core::RuntimeMap apply_property_map(const core::RuntimeMap& current, bool replace,
                                    const std::vector<std::pair<std::string, core::RuntimeValue>>& updates) {
  core::RuntimeMap out = replace ? core::RuntimeMap() : current;
  // Updates apply in sequence, so a repeated name takes its last update: a = 1 followed by a =
  // null leaves no a. Nulls already in `current` are not touched unless an update names them.
  for (const auto& [name, value] : updates) {
    if (value.is_null()) {
      out.erase(name);
    } else {
      out.insert_or_assign(name, value);
    }
  }
  return out;
}

std::optional<std::string> find_not_null_label(const std::map<std::string, core::LabelDef>& declarations,
                                               const std::vector<std::string>& labels, std::string_view property) {
  // The order of `labels` decides which label is reported. Labels without a declaration are
  // skipped, and no labels at all gives nullopt.
  for (const std::string& label : labels) {
    auto def = declarations.find(label);
    if (def == declarations.end()) continue;
    for (const core::PropertyDefRepr& p : def->second.properties) {
      if (p.name == property && !p.nullable) return label;
    }
  }
  return std::nullopt;
}

}  // namespace velkor::query::write
