// File: query/exec/expr_eval.h
//
// The expression evaluator: evaluate computes the value of one expression of
// the syntax tree against one Row and the statement's parameters. It reads
// no storage and never changes the row or the parameters. Semantics:
//   - Null and three-valued logic: AND, OR and XOR treat every non-Bool as
//     unknown; both operands are always evaluated (no short-circuit).
//     Comparisons, property access, indexing, string predicates and `=~` on
//     kinds they do not handle give Null.
//   - Integer `+ - *` and unary minus fail with "integer overflow in `{op}`"
//     instead of wrapping; `/` and `%` by the Integer 0 fail with "integer
//     division by zero"; INT64_MIN / -1 overflows, INT64_MIN % -1 is 0.
//   - `=~` matches the whole string (as if wrapped in "^(?:p)$") with RE2;
//     each distinct pattern is compiled once per EvalContext (one per
//     statement) within a memory budget.
//   - Lists that the evaluator or a function builds are refused beyond
//     EvalOptions::max_list_elements, and charged to the statement's
//     memory account while they are built (built_memory.h), so one
//     expression stops with the memory guard's error instead of taking
//     more than the guard allows.
//   - EXISTS and pattern comprehensions need storage: lowering normally
//     hoists them into plan operators; one that reaches the evaluator is
//     handed to the context's SubqueryHook, or refused when there is none.
//
// Thread safety: an EvalContext (its regex cache) belongs to one statement
// on one thread; evaluate itself keeps no state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.h"
#include "core/runtime_value.h"
#include "query/exec/exec_error.h"
#include "query/exec/row.h"
#include "query/parser/ast.h"

namespace re2 {
class RE2;
}

namespace velkor::query {

using EvalResult = core::Result<core::RuntimeValue, EvalError>;

inline constexpr uint64_t kDefaultMaxListElements = 10'000'000;
inline constexpr int64_t kDefaultRegexMaxMemory = 8 << 20;  // bytes per compiled pattern

struct EvalOptions {
  // The most elements a list built by `range`, `split`, list `+` or a
  // comprehension may hold.
  uint64_t max_list_elements = kDefaultMaxListElements;
  // RE2's memory budget for one compiled pattern.
  int64_t regex_max_memory = kDefaultRegexMaxMemory;
  // Microseconds since the epoch for date(), datetime() and timestamp();
  // empty means the system clock.
  std::function<int64_t()> clock_micros;
};

// Compiled `=~` patterns of one statement, keyed by the pattern as written;
// at most kMaxPatterns are kept at once.
class RegexCache {
 public:
  static constexpr size_t kMaxPatterns = 256;

  explicit RegexCache(int64_t max_memory = kDefaultRegexMaxMemory);
  ~RegexCache();
  RegexCache(const RegexCache&) = delete;
  RegexCache& operator=(const RegexCache&) = delete;
  RegexCache(RegexCache&&) noexcept;
  RegexCache& operator=(RegexCache&&) noexcept;

  // The compiled pattern (match it with RE2::FullMatch), or RE2's
  // description of why it was refused (a refusal is remembered too).
  core::Result<const re2::RE2*, std::string> compile(std::string_view pattern);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry;
  int64_t max_memory_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
};

class EvalContext;

// What the evaluator cannot do alone: forms that need a plan or the
// snapshot. The executor implements it; `row` holds every binding visible at
// the expression (comprehension variables included). A failure outside
// evaluation is returned as an EvalError whose `cause` holds the ExecError.
class SubqueryHook {
 public:
  virtual ~SubqueryHook() = default;
  // A pattern predicate, bare or inside EXISTS( ): Bool.
  virtual EvalResult exists_pattern(const Expr& expr, const ExistsPatternExpr& pattern,
                                    const Row& row, EvalContext& ctx) = 0;
  // EXISTS { patterns WHERE ... }: Bool.
  virtual EvalResult exists_subquery(const Expr& expr, const ExistsSubqueryExpr& subquery,
                                     const Row& row, EvalContext& ctx) = 0;
  // [pattern WHERE ... | projection]: List.
  virtual EvalResult pattern_comprehension(const Expr& expr,
                                           const PatternComprehensionExpr& comprehension,
                                           const Row& row, EvalContext& ctx) = 0;
};

// The per-statement state of evaluation. Holds references: `params` and the
// hook must outlive the context.
class EvalContext {
 public:
  explicit EvalContext(const Params& params, EvalOptions options = {},
                       SubqueryHook* hook = nullptr);

  const Params& params() const { return *params_; }
  const EvalOptions& options() const { return options_; }
  SubqueryHook* hook() const { return hook_; }
  void set_hook(SubqueryHook* hook) { hook_ = hook; }
  RegexCache& regex_cache() { return regex_cache_; }
  // The clock of the temporal functions.
  int64_t now_micros() const;

 private:
  const Params* params_;
  EvalOptions options_;
  SubqueryHook* hook_;
  RegexCache regex_cache_;
};

// The value of `expr` in `row`, or the first error met.
EvalResult evaluate(const Expr& expr, const Row& row, EvalContext& ctx);

// One-off evaluation with a context of its own (default options, no hook).
EvalResult evaluate(const Expr& expr, const Row& row, const Params& params);

// A Filter keeps a row only when its predicate is the Bool true.
inline bool is_true(const core::RuntimeValue& value) {
  const bool* b = value.get_if<bool>();
  return b != nullptr && *b;
}

}  // namespace velkor::query
