// File: query/exec/expr_eval.cc
#include "query/exec/expr_eval.h"

#include "core/rfc3339.h"

namespace velkor::query {

EvalContext::EvalContext(const Params& params, EvalOptions options, SubqueryHook* hook)
    : params_(&params), options_(std::move(options)), hook_(hook),
      regex_cache_(options_.regex_max_memory) {}

int64_t EvalContext::now_micros() const {
  if (options_.clock_micros) return options_.clock_micros();
  int64_t micros = core::utc_now().unix_micros();
  return micros < 0 ? 0 : micros;
}

EvalResult evaluate(const Expr& expr, const Row&, EvalContext&) {
  return core::Err(eval_error("expression evaluation is not implemented yet", expr.span));
}

EvalResult evaluate(const Expr& expr, const Row& row, const Params& params) {
  EvalContext ctx(params);
  return evaluate(expr, row, ctx);
}

}  // namespace velkor::query
