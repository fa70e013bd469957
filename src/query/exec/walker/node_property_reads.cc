#include "query/exec/walker/node_property_reads.h"

#include <algorithm>

#include "query/parser/expr_children.h"

namespace velkor::query::walker {

std::optional<std::string> plain_property(const Expr& expr, const std::string& variable) {
  const auto* property = expr.as<PropertyExpr>();
  if (property == nullptr) return std::nullopt;
  const auto* base = property->base->as<VariableExpr>();
  if (base == nullptr || base->name.text != variable) return std::nullopt;
  if (property->key.text == "_id") return std::nullopt;
  return property->key.text;
}

bool reads_plain_properties(const Expr& expr, const std::string& variable, std::vector<std::string>& names) {
  if (const auto* property = expr.as<PropertyExpr>()) {
    if (const auto* base = property->base->as<VariableExpr>()) {
      if (base->name.text != variable || property->key.text == "_id") return false;
      if (std::find(names.begin(), names.end(), property->key.text) == names.end()) names.push_back(property->key.text);
      return true;
    }
  }
  switch (expr.kind()) {
    case ExprKind::kVariable:
    case ExprKind::kExistsPattern:
    case ExprKind::kExistsSubquery:
    case ExprKind::kPatternComprehension:
    case ExprKind::kListComprehension:
    case ExprKind::kQuantifier:
    case ExprKind::kStar:
      return false;
    default:
      break;
  }
  bool plain = true;
  for_each_child(expr, [&](const Expr& child) { plain = plain && reads_plain_properties(child, variable, names); });
  return plain;
}

bool reads_clock(const Expr& expr) {
  if (const auto* call = expr.as<FunctionCallExpr>(); call != nullptr && call->name.size() == 1) {
    std::string name = call->name.front().text;
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (name == "date" || name == "datetime" || name == "localdatetime" || name == "timestamp") return true;
  }
  bool found = false;
  for_each_child(expr, [&](const Expr& child) { found = found || reads_clock(child); });
  return found;
}

}  // namespace velkor::query::walker
