/*
 * Finds where the elements of an UNWIND expression come from and records that one source. A list
 * already bound in the row or held as a parameter is only pointed to; a call of range keeps its
 * checked arguments; any other expression is evaluated into an owned value. The accessors in the
 * header then test the sources in the order range, pointer, value.
 */
#include "query/exec/unwind_elements.h"

#include <string_view>
#include <utility>
#include <vector>

namespace velkor::query {
namespace {

// Folds ASCII letters by hand, so RANGE and Range match whatever the locale. A name of several
// parts is not taken for range.
bool is_range_call(const FunctionCallExpr& call) {
  if (call.name.size() != 1) return false;
  const std::string& name = call.name[0].text;
  constexpr std::string_view kRange = "range";
  if (name.size() != kRange.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != kRange[i]) return false;
  }
  return true;
}

}  // namespace

core::Result<UnwindElements, EvalError> UnwindElements::of(const Expr& list, const Row& row, EvalContext& ctx) {
  UnwindElements elements;
  if (const auto* variable = list.as<VariableExpr>()) {
    auto it = row.find(variable->name.text);
    // A variable bound to something other than a list falls through to the general evaluation
    // below.
    if (it != row.end() && it->second.get_if<core::RuntimeList>() != nullptr) {
      elements.in_row_ = it->second.get_if<core::RuntimeList>();
      return elements;
    }
  }
  if (const auto* parameter = list.as<ParameterExpr>()) {
    // The statement's parameters outlive every loop over them.
    auto it = ctx.params().find(parameter->name);
    if (it != ctx.params().end() && it->second.get_if<core::RuntimeList>() != nullptr) {
      elements.in_row_ = it->second.get_if<core::RuntimeList>();
      return elements;
    }
  }
  const auto* call = list.as<FunctionCallExpr>();
  if (call == nullptr || !is_range_call(*call)) {
    VELKOR_ASSIGN_OR_RETURN(elements.value_, evaluate(list, row, ctx));
    return elements;
  }
  // The arguments in order, as a call evaluates them.
  std::vector<core::RuntimeValue> args;
  args.reserve(call->args.size());
  for (const Expr& arg : call->args) {
    VELKOR_ASSIGN_OR_RETURN(core::RuntimeValue value, evaluate(arg, row, ctx));
    args.push_back(std::move(value));
  }
  VELKOR_ASSIGN_OR_RETURN(elements.range_, range_arguments(args, list.span, ctx));
  return elements;
}

}  // namespace velkor::query
