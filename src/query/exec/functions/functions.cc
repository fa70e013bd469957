// File: query/exec/functions/functions.cc
//
// The dispatch table: every family's entries, looked up by exact name.
#include "query/exec/functions/functions.h"

#include <unordered_map>

#include "query/exec/functions/function_support.h"

namespace velkor::query {

namespace {

using functions::Function;

// Built on the first call and shared afterwards; initialisation of a function-local static is
// thread-safe. The keys are views, so the names in the entries must outlive the table, as string
// literals do.
const std::unordered_map<std::string_view, Function>& function_table() {
  static const std::unordered_map<std::string_view, Function> table = [] {
    std::unordered_map<std::string_view, Function> t;
    for (auto family : {functions::math_functions, functions::string_functions,
                        functions::conversion_functions, functions::list_functions,
                        functions::graph_functions, functions::temporal_functions,
                        functions::vector_functions, functions::scoring_functions}) {
      // emplace keeps the first entry for a name, so on a duplicate the earlier family in the list
      // wins.
      for (const auto& entry : family()) t.emplace(entry.name, entry.fn);
    }
    return t;
  }();
  return table;
}

}  // namespace

EvalResult call_function(std::string_view name, std::vector<core::RuntimeValue>& args,
                         const Span& span, EvalContext& ctx) {
  const auto& table = function_table();
  auto it = table.find(name);
  if (it == table.end()) {
    EvalError e = eval_error("function `" + std::string(name) + "` is not supported in v0", span);
    // The flag lets a caller tell an unknown name from a failure inside a known function.
    e.unsupported = true;
    return core::Err(std::move(e));
  }
  // The call record refers to the caller's `args`, so a function that changes them changes the
  // caller's vector.
  functions::Call call{name, args, span, ctx};
  return it->second(call);
}

// Asks the same table as call_function, so the two agree on which names exist.
bool is_builtin_function(std::string_view name) { return function_table().count(name) != 0; }

}  // namespace velkor::query
