/*
 * Walks expression trees to learn what a fused scan may leave out when it evaluates them. One
 * recursive walk serves one node variable or two: it gathers property names into a list per
 * variable and gives up at the first read that a few properties cannot satisfy. A second walk
 * looks for calls by function name, which tells whether a result may be kept for reuse. No state
 * is held between calls; the lists belong to the caller.
 */
#include "query/exec/walker/node_property_reads.h"

#include <algorithm>
#include <initializer_list>
#include <span>
#include <string_view>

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

namespace {

// The plain-property test over any number of variables, each gathering
// into its own list.
bool reads_plain_properties_among(const Expr& expr, std::span<const std::string* const> variables,
                                  std::span<std::vector<std::string>* const> names) {
  // Decided before the general walk, which would reach the base variable and refuse it. In `a.b.c`
  // the outer base is no variable, so only the inner `a.b` is settled here.
  if (const auto* property = expr.as<PropertyExpr>()) {
    if (const auto* base = property->base->as<VariableExpr>()) {
      if (property->key.text == "_id") return false;
      for (size_t v = 0; v < variables.size(); ++v) {
        if (base->name.text != *variables[v]) continue;
        std::vector<std::string>& gathered = *names[v];
        if (std::find(gathered.begin(), gathered.end(), property->key.text) == gathered.end()) {
          gathered.push_back(property->key.text);
        }
        return true;
      }
      return false;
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
  for_each_child(expr, [&](const Expr& child) {
    // A refusal stops the gathering but leaves the names already added, so the lists mean
    // something only when the result is true.
    plain = plain && reads_plain_properties_among(child, variables, names);
  });
  return plain;
}

bool calls_any(const Expr& expr, std::initializer_list<std::string_view> functions) {
  if (const auto* call = expr.as<FunctionCallExpr>(); call != nullptr && call->name.size() == 1) {
    std::string name = call->name.front().text;
    // Only ASCII letters are folded, `randomUUID` to `randomuuid`, so the names in `functions`
    // must be given in lower case.
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (std::string_view function : functions) {
      if (name == function) return true;
    }
  }
  bool found = false;
  for_each_child(expr, [&](const Expr& child) { found = found || calls_any(child, functions); });
  return found;
}

}  // namespace

bool reads_plain_properties(const Expr& expr, const std::string& variable, std::vector<std::string>& names) {
  const std::string* variables[] = {&variable};
  std::vector<std::string>* lists[] = {&names};
  return reads_plain_properties_among(expr, variables, lists);
}

bool reads_plain_properties_of(const Expr& expr, const std::string& first, const std::string& second,
                               std::vector<std::string>& first_names, std::vector<std::string>& second_names) {
  const std::string* variables[] = {&first, &second};
  std::vector<std::string>* lists[] = {&first_names, &second_names};
  return reads_plain_properties_among(expr, variables, lists);
}

bool reads_randomness(const Expr& expr) { return calls_any(expr, {"rand", "randomuuid"}); }

// Arguments are not looked at: `date('2024-01-01')` counts as a clock read too, which costs only
// the reuse of its result.
bool reads_clock(const Expr& expr) { return calls_any(expr, {"date", "datetime", "localdatetime", "timestamp"}); }

}  // namespace velkor::query::walker
