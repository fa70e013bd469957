// File: query/exec/expr_eval.cc
//
// The evaluator walks the tree recursively (the parser bounds its height).
// Operands are looked at through references where they can be: a variable,
// a parameter or a property of one is read in place rather than copied, so
// `n.age > 30` copies neither the node nor the property. Comprehension and
// quantifier variables live in a chain of scopes over the row instead of a
// copy of the row per element.
#include "query/exec/expr_eval.h"

#include <re2/re2.h>

#include <cmath>
#include <utility>

#include "core/node_id.h"
#include "core/rfc3339.h"
#include "query/exec/arith.h"
#include "query/exec/built_memory.h"
#include "query/exec/functions/functions.h"
#include "query/exec/stop_poll.h"
#include "query/exec/value_bytes.h"
#include "query/exec/value_semantics.h"

namespace velkor::query {

using core::RuntimeValue;
using Kind = core::RuntimeValue::Kind;

// Only the address of `params` is kept, so the map must outlive the context. The regex limit is
// read from options_ because the parameter has been moved from by then; options_ therefore has to
// be declared before regex_cache_.
EvalContext::EvalContext(const Params& params, EvalOptions options, SubqueryHook* hook)
    : params_(&params), options_(std::move(options)), hook_(hook),
      regex_cache_(options_.regex_max_memory) {}

// A clock supplied in the options is returned as it is, negative values included; only the system
// time is clamped, so a moment before the epoch reads as 0.
int64_t EvalContext::now_micros() const {
  if (options_.clock_micros) return options_.clock_micros();
  int64_t micros = core::utc_now().unix_micros();
  return micros < 0 ? 0 : micros;
}

namespace {

// A value read in place (`ptr`) or computed (`owned`).
struct Ref {
  // Points into the row, the parameters or the list element a scope refers to, so it is good only
  // while those live. Null means the value is in `owned`, and a computed null is an `owned` null,
  // not a missing value.
  const RuntimeValue* ptr = nullptr;
  RuntimeValue owned;

  const RuntimeValue& get() const { return ptr != nullptr ? *ptr : owned; }
  // Copies when the value is read in place, since it belongs to someone else, and moves when it
  // was computed. It empties `owned`, so it can be called only on a Ref being given up.
  RuntimeValue take() && { return ptr != nullptr ? *ptr : std::move(owned); }
};

// A comprehension or quantifier variable bound over the row.
struct Scope {
  // Null for the outermost variable. Scopes are locals of the loops in comprehension() and
  // quantifier() and own nothing, so no pointer to one may be kept past its iteration.
  const Scope* parent;
  const std::string* name;
  const RuntimeValue* value;
};

// Names just the arithmetic operators, because its callers are the errors of arithmetic();
// comparisons and logic do not report through it.
const char* op_symbol(BinaryOp op) {
  switch (op) {
    case BinaryOp::kAdd: return "+";
    case BinaryOp::kSub: return "-";
    case BinaryOp::kMul: return "*";
    case BinaryOp::kDiv: return "/";
    case BinaryOp::kMod: return "%";
    case BinaryOp::kPow: return "^";
    default: return "?";
  }
}

EvalError type_error(BinaryOp op, const RuntimeValue& l, const RuntimeValue& r, const Span& span) {
  return eval_error(std::string("cannot apply `") + op_symbol(op) + "` between " + type_name(l) +
                        " and " + type_name(r),
                    span);
}

EvalError list_limit_error(uint64_t size, uint64_t limit, const Span& span) {
  return eval_error("list of " + std::to_string(size) + " elements exceeds the list size limit of " +
                        std::to_string(limit),
                    span);
}

// Three-valued logic: only Bools are known.
enum class Truth { kFalse, kTrue, kUnknown };
// A value of another type counts as unknown, like null, and is no error: `1 AND false` is false,
// `1 AND true` is null.
Truth truth(const RuntimeValue& v) {
  const bool* b = v.get_if<bool>();
  if (b == nullptr) return Truth::kUnknown;
  return *b ? Truth::kTrue : Truth::kFalse;
}

RuntimeValue from_truth(Truth t) {
  if (t == Truth::kUnknown) return RuntimeValue{};
  return RuntimeValue{t == Truth::kTrue};
}

// A float 0.0 does not count, so dividing by it goes on to floating-point division.
bool is_int_zero(const RuntimeValue& v) {
  const int64_t* i = v.get_if<int64_t>();
  return i != nullptr && *i == 0;
}

// Leaves `*out` untouched when it returns false. Integers beyond 2^53 in size may be rounded by
// the conversion.
bool as_double(const RuntimeValue& v, double* out) {
  if (const auto* i = v.get_if<int64_t>()) {
    *out = static_cast<double>(*i);
    return true;
  }
  if (const auto* f = v.get_if<double>()) {
    *out = *f;
    return true;
  }
  return false;
}

// Walks one expression against one row. Results travel in two ways: eval() and eval_owned() return
// an EvalResult, while eval_ref() fills a Ref and reports failure by returning false with the
// error parked in error_. After a false, the caller must either return false itself or return
// take_error() at once, since error_ has a single slot and take_error() moves it out.
class Evaluator {
 public:
  Evaluator(const Row& row, EvalContext& ctx) : row_(row), ctx_(ctx) {}

  EvalResult eval(const Expr& e, const Scope* scope) {
    // Depends on the order of ExprKind: a kind that eval_ref() handles itself must not come after
    // kProperty, or it would go to eval_owned() and fall into its default, which yields null.
    if (e.kind() > ExprKind::kProperty) return eval_owned(e, scope);
    Ref r;
    if (!eval_ref(e, scope, r)) return take_error();
    return std::move(r).take();
  }

  // Literals, variables, parameters and property chains are read in place;
  // every other kind is computed by eval_owned.
  // Sets `out`, or keeps the error for take_error() and returns false.
  bool eval_ref(const Expr& e, const Scope* scope, Ref& out);
  EvalResult eval_owned(const Expr& e, const Scope* scope);

 private:
  bool variable(const Expr& e, const VariableExpr& v, const Scope* scope, Ref& out);
  bool property(const PropertyExpr& p, const Scope* scope, Ref& out);
  // Returns false so that a bool method can end with `return fail(...)`.
  bool fail(EvalError error) {
    error_ = std::move(error);
    return false;
  }
  core::Err<EvalError> take_error() { return core::Err(std::move(error_)); }
  EvalResult index(const IndexExpr& x, const Scope* scope);
  EvalResult slice(const SliceExpr& x, const Scope* scope);
  EvalResult unary(const Expr& e, const UnaryExpr& u, const Scope* scope);
  EvalResult binary(const Expr& e, const BinaryExpr& b, const Scope* scope);
  EvalResult arithmetic(BinaryOp op, const RuntimeValue& l, const RuntimeValue& r, const Span& span);
  EvalResult regex_match(const RuntimeValue& l, const RuntimeValue& r, const Span& span);
  EvalResult in_list(const InExpr& x, const Scope* scope);
  EvalResult string_match(const StringMatchExpr& x, const Scope* scope);
  EvalResult call(const Expr& e, const FunctionCallExpr& f, const Scope* scope);
  EvalResult case_expr(const CaseExpr& c, const Scope* scope);
  EvalResult comprehension(const ListComprehensionExpr& c, const Scope* scope);
  EvalResult quantifier(const QuantifierExpr& q, const Scope* scope);
  Row scoped_row(const Scope* scope) const;

  const Row& row_;
  EvalContext& ctx_;
  EvalError error_;
};

bool Evaluator::eval_ref(const Expr& e, const Scope* scope, Ref& out) {
  switch (e.kind()) {
    case ExprKind::kLiteral: {
      const Literal& lit = e.as<LiteralExpr>()->value;
      // get() prefers `ptr`, so a pointer left over from earlier use of `out` would hide the
      // literal put in `owned`.
      out.ptr = nullptr;
      switch (lit.kind) {
        case LiteralKind::kInteger: out.owned = lit.integer; break;
        case LiteralKind::kFloat: out.owned = lit.number; break;
        case LiteralKind::kString: out.owned = lit.text; break;
        case LiteralKind::kBool: out.owned = lit.boolean; break;
        case LiteralKind::kNull: out.owned = RuntimeValue{}; break;
      }
      return true;
    }
    case ExprKind::kVariable:
      return variable(e, *e.as<VariableExpr>(), scope, out);
    case ExprKind::kParameter: {
      const std::string& name = e.as<ParameterExpr>()->name;
      auto it = ctx_.params().find(name);
      if (it == ctx_.params().end()) {
        // A parameter that was not given is an error, unlike a missing property, which reads as
        // null.
        return fail(eval_error("parameter `$" + name + "` not provided", e.span));
      }
      out.ptr = &it->second;
      return true;
    }
    case ExprKind::kProperty:
      return property(*e.as<PropertyExpr>(), scope, out);
    default:
      break;
  }
  // Computed kinds are wrapped in a Ref here, so operators can ask for every operand through
  // eval_ref() without knowing which ones are read in place.
  EvalResult v = eval_owned(e, scope);
  if (!v.ok()) return fail(std::move(v).error());
  out.ptr = nullptr;
  out.owned = std::move(v).value();
  return true;
}

// Handles the computed kinds; literals, variables, parameters and properties have no case here and
// would come out as null from the default. Children are therefore evaluated through eval() or
// eval_ref(), which pick the right route.
EvalResult Evaluator::eval_owned(const Expr& e, const Scope* scope) {
  switch (e.kind()) {
    case ExprKind::kIndex:
      return index(*e.as<IndexExpr>(), scope);
    case ExprKind::kSlice:
      return slice(*e.as<SliceExpr>(), scope);
    case ExprKind::kUnary:
      return unary(e, *e.as<UnaryExpr>(), scope);
    case ExprKind::kBinary:
      return binary(e, *e.as<BinaryExpr>(), scope);
    case ExprKind::kIn:
      return in_list(*e.as<InExpr>(), scope);
    case ExprKind::kStringMatch:
      return string_match(*e.as<StringMatchExpr>(), scope);
    case ExprKind::kIsNull: {
      const auto& x = *e.as<IsNullExpr>();
      Ref r;
      if (!eval_ref(*x.operand, scope, r)) return take_error();
      // Gives a Bool even for null: with a null operand, IS NULL compares true with false and
      // gives true, while IS NOT NULL compares true with true and gives false.
      return RuntimeValue{r.get().is_null() != x.negated};
    }
    case ExprKind::kFunctionCall:
      return call(e, *e.as<FunctionCallExpr>(), scope);
    case ExprKind::kCase:
      return case_expr(*e.as<CaseExpr>(), scope);
    case ExprKind::kExistsPattern:
      if (ctx_.hook() != nullptr) {
        // The hook takes a plain Row and cannot see the scope chain, so scoped_row() folds the
        // comprehension variables into a copy. Without it, a pattern inside a comprehension could
        // not refer to the loop variable.
        return ctx_.hook()->exists_pattern(e, *e.as<ExistsPatternExpr>(), scoped_row(scope), ctx_);
      }
      return core::Err(eval_error(
          "EXISTS pattern predicates require storage access \xE2\x80\x94 must be hoisted to a "
          "SemiApply operator before evaluate()",
          e.span));
    case ExprKind::kExistsSubquery:
      if (ctx_.hook() != nullptr) {
        return ctx_.hook()->exists_subquery(e, *e.as<ExistsSubqueryExpr>(), scoped_row(scope),
                                            ctx_);
      }
      return core::Err(eval_error(
          "EXISTS pattern predicates require storage access \xE2\x80\x94 must be hoisted to a "
          "SemiApply operator before evaluate()",
          e.span));
    case ExprKind::kList: {
      const auto& items = e.as<ListExpr>()->items;
      core::RuntimeList out;
      out.reserve(items.size());
      BuiltMemory built("list", e.span);
      for (const Expr& item : items) {
        EvalResult v = eval(item, scope);
        if (!v.ok()) return v;
        // The item already exists at this point; the charge decides whether it may join the list.
        // On refusal the partly built list is dropped and the error returned.
        if (auto refused = built.grow(estimate_value_bytes(v.value()))) return core::Err(std::move(*refused));
        out.push_back(std::move(v).value());
      }
      return RuntimeValue{std::move(out)};
    }
    case ExprKind::kMap: {
      core::RuntimeMap out;
      BuiltMemory built("map", e.span);
      for (const MapEntry& entry : e.as<MapExpr>()->entries) {
        EvalResult v = eval(*entry.value, scope);
        if (!v.ok()) return v;
        if (auto refused = built.grow(kValueEntryBytes + estimate_value_bytes(v.value()))) {
          return core::Err(std::move(*refused));
        }
        // The last of several equal keys wins: `{a: 1, a: 2}` gives a = 2. Both values have been
        // evaluated and charged by then, so an error in the first still surfaces.
        out.insert_or_assign(entry.key.text, std::move(v).value());
      }
      return RuntimeValue{std::move(out)};
    }
    case ExprKind::kListComprehension:
      return comprehension(*e.as<ListComprehensionExpr>(), scope);
    case ExprKind::kPatternComprehension:
      if (ctx_.hook() != nullptr) {
        return ctx_.hook()->pattern_comprehension(e, *e.as<PatternComprehensionExpr>(),
                                                  scoped_row(scope), ctx_);
      }
      return core::Err(eval_error(
          "pattern comprehension evaluation requires storage access \xE2\x80\x94 must be "
          "hoisted to a PatternList operator before evaluate()",
          e.span));
    case ExprKind::kQuantifier:
      return quantifier(*e.as<QuantifierExpr>(), scope);
    case ExprKind::kStar:
      return core::Err(eval_error("`*` is only valid inside `count(*)`", e.span));
    default:
      return RuntimeValue{};
  }
}

bool Evaluator::variable(const Expr& e, const VariableExpr& v, const Scope* scope, Ref& out) {
  // Goes from the innermost scope outwards and stops at the first match, so in `[x IN xs | x]` the
  // inner x hides a column x of the row. The row comes last, and a name found nowhere is an error,
  // not null.
  for (const Scope* s = scope; s != nullptr; s = s->parent) {
    if (*s->name == v.name.text) {
      out.ptr = s->value;
      return true;
    }
  }
  auto it = row_.find(v.name.text);
  if (it == row_.end()) return fail(eval_error("binding `" + v.name.text + "` not bound", e.span));
  out.ptr = &it->second;
  return true;
}

Row Evaluator::scoped_row(const Scope* scope) const {
  // Copies the whole row, which is why it serves only the hook calls; ordinary lookups go through
  // variable() and the chain.
  Row row = row_;
  // Inner scopes win: bind from the outermost inwards.
  std::vector<const Scope*> chain;
  for (const Scope* s = scope; s != nullptr; s = s->parent) chain.push_back(s);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    row_bind(row, *(*it)->name, *(*it)->value);
  }
  return row;
}

bool Evaluator::property(const PropertyExpr& p, const Scope* scope, Ref& out) {
  Ref base;
  // The base may be a property itself, so `a.b.c` recurses down to `a` and comes back up. As long
  // as each step is read in place, the result is a pointer into the original value and nothing is
  // copied.
  if (!eval_ref(*p.base, scope, base)) return false;
  const RuntimeValue& v = base.get();
  const std::string& key = p.key.text;
  auto set_owned = [&](RuntimeValue value) {
    out.ptr = nullptr;
    out.owned = std::move(value);
    return true;
  };
  auto pick = [&](const core::RuntimeMap& map) {
    auto it = map.find(key);
    // A missing key reads as null, and so does a property of a base that is no map, node or
    // relationship, at the end of this method.
    if (it == map.end()) return set_owned(RuntimeValue{});
    // A value read in place stays in place; a computed base hands its
    // entry over.
    if (base.ptr != nullptr) {
      out.ptr = &it->second;
      return true;
    }
    // `base` is a local and owns the map here, so a pointer into it would dangle once this method
    // returns; the entry has to be copied out.
    return set_owned(it->second);
  };
  if (const auto* map = v.get_if<core::RuntimeMap>()) return pick(*map);
  if (const auto* node = v.get_if<core::NodeValue>()) {
    // Made from the id before the properties are looked at, so a stored property named `_id`
    // cannot be reached this way. On a map, `_id` is an ordinary key.
    if (key == "_id") return set_owned(core::format_node_id(node->id));
    return pick(node->properties);
  }
  if (const auto* rel = v.get_if<core::RelValue>()) {
    if (key == "_id") {
      // A relationship's `_id` is the text of its two end nodes, source first, joined by a colon.
      std::string text = core::format_node_id(rel->src);
      text += ':';
      core::append_node_id(text, rel->dst);
      return set_owned(std::move(text));
    }
    return pick(rel->properties);
  }
  return set_owned(RuntimeValue{});
}

EvalResult Evaluator::index(const IndexExpr& x, const Scope* scope) {
  Ref base;
  if (!eval_ref(*x.base, scope, base)) return take_error();
  Ref idx;
  if (!eval_ref(*x.index, scope, idx)) return take_error();
  const RuntimeValue& b = base.get();
  const RuntimeValue& i = idx.get();
  if (const auto* list = b.get_if<core::RuntimeList>()) {
    if (const auto* n = i.get_if<int64_t>()) {
      const int64_t len = static_cast<int64_t>(list->size());
      // Negative positions count from the end: in a list of 3, -1 becomes 2, while -4 becomes -1
      // and fails the range test below, giving null. Adding `len` cannot overflow, since it is
      // done only for a negative number.
      int64_t pos = *n < 0 ? *n + len : *n;
      if (pos >= 0 && pos < len) return (*list)[static_cast<size_t>(pos)];
    }
    return RuntimeValue{};
  }
  if (const auto* map = b.get_if<core::RuntimeMap>()) {
    if (const auto* key = i.get_if<std::string>()) {
      auto it = map->find(*key);
      // An absent key, a key that is no text, and a base that is neither list nor map all end in
      // null, not in an error.
      if (it != map->end()) return it->second;
    }
  }
  return RuntimeValue{};
}

EvalResult Evaluator::slice(const SliceExpr& x, const Scope* scope) {
  Ref base;
  if (!eval_ref(*x.base, scope, base)) return take_error();
  // Both bounds are evaluated before the base is checked, so an error in a bound is reported even
  // when the base is not a list.
  Ref lower, upper;
  if (x.lower) {
    if (!eval_ref(**x.lower, scope, lower)) return take_error();
  }
  if (x.upper) {
    if (!eval_ref(**x.upper, scope, upper)) return take_error();
  }
  const auto* list = base.get().get_if<core::RuntimeList>();
  if (list == nullptr) return RuntimeValue{};
  const int64_t len = static_cast<int64_t>(list->size());
  // Brings a bound into 0..len, which subspan() below needs. With len 5, -2 becomes 3, -9 becomes
  // 0 and 7 becomes 5. A bound left out takes the fallback: 0 for the lower one, len for the upper
  // one.
  auto bound = [len](const Ref& r, bool present, int64_t fallback) {
    const int64_t* n = present ? r.get().get_if<int64_t>() : nullptr;
    if (n == nullptr) return fallback;
    if (*n < 0) return *n < -len ? int64_t{0} : *n + len;
    return *n > len ? len : *n;
  };
  const int64_t from = bound(lower, x.lower.has_value(), 0);
  const int64_t to = bound(upper, x.upper.has_value(), len);
  // Crossed or equal bounds give an empty list, as in `[3..1]`. The test must precede the
  // subtraction, whose negative result would turn into a huge size_t.
  if (from >= to) return RuntimeValue{core::RuntimeList{}};
  const auto part = std::span(*list).subspan(static_cast<size_t>(from), static_cast<size_t>(to - from));
  // The source may be a list still held by the row, so the part is copied and never moved;
  // copy_elements() charges just the part.
  auto copied = copy_elements(part, "slice", x.base->span);
  if (!copied.ok()) return core::Err(std::move(copied).error());
  return RuntimeValue{std::move(copied).value()};
}

EvalResult Evaluator::unary(const Expr& e, const UnaryExpr& u, const Scope* scope) {
  Ref r;
  if (!eval_ref(*u.operand, scope, r)) return take_error();
  const RuntimeValue& v = r.get();
  if (u.op == UnaryOp::kNot) {
    if (const bool* b = v.get_if<bool>()) return RuntimeValue{!*b};
    return RuntimeValue{};
  }
  if (const auto* i = v.get_if<int64_t>()) {
    // INT64_MIN has no positive counterpart, so negating it directly would be undefined; the
    // checked subtraction turns that case into an overflow error.
    auto neg = checked_sub(0, *i);
    if (!neg) return core::Err(integer_overflow_error("-", e.span));
    return RuntimeValue{*neg};
  }
  if (const auto* f = v.get_if<double>()) return RuntimeValue{-*f};
  return RuntimeValue{};
}

EvalResult Evaluator::binary(const Expr& e, const BinaryExpr& b, const Scope* scope) {
  // Both operands first, the left one first: no short-circuit.
  Ref lr;
  if (!eval_ref(*b.left, scope, lr)) return take_error();
  Ref rr;
  if (!eval_ref(*b.right, scope, rr)) return take_error();
  const RuntimeValue& l = lr.get();
  const RuntimeValue& r = rr.get();
  // The logical operators are settled before the null test further down, because a null operand
  // does not always make them null: `false AND null` is false and `true OR null` is true.
  switch (b.op) {
    case BinaryOp::kAnd: {
      Truth a = truth(l), c = truth(r);
      if (a == Truth::kFalse || c == Truth::kFalse) return RuntimeValue{false};
      if (a == Truth::kTrue && c == Truth::kTrue) return RuntimeValue{true};
      return RuntimeValue{};
    }
    case BinaryOp::kOr: {
      Truth a = truth(l), c = truth(r);
      if (a == Truth::kTrue || c == Truth::kTrue) return RuntimeValue{true};
      if (a == Truth::kFalse && c == Truth::kFalse) return RuntimeValue{false};
      return RuntimeValue{};
    }
    case BinaryOp::kXor: {
      Truth a = truth(l), c = truth(r);
      // Unlike AND and OR, neither side can decide XOR alone, so one unknown makes the result
      // unknown.
      if (a == Truth::kUnknown || c == Truth::kUnknown) return RuntimeValue{};
      return from_truth(a != c ? Truth::kTrue : Truth::kFalse);
    }
    default:
      break;
  }
  // For the remaining operators a null on either side gives null, so `null = null` is null, not
  // true. regex_match() and arithmetic() rely on this and do not test for null themselves.
  if (l.is_null() || r.is_null()) return RuntimeValue{};
  switch (b.op) {
    case BinaryOp::kEq:
    case BinaryOp::kNotEq: {
      std::optional<bool> equal = equality_truth(l, r);
      // Must come before the negation: an unknown equality stays null for `<>` as well as for `=`.
      if (!equal.has_value()) return RuntimeValue{};
      return RuntimeValue{b.op == BinaryOp::kEq ? *equal : !*equal};
    }
    case BinaryOp::kLt:
    case BinaryOp::kGt:
    case BinaryOp::kLe:
    case BinaryOp::kGe: {
      ValueOrder o = order_values(l, r);
      // Values without an order compare as null. Once they are out of the way, `<=` can be tested
      // as "not greater" and `>=` as "not less"; before that, both would be true for unordered
      // values.
      if (o == ValueOrder::kUnordered) return RuntimeValue{};
      switch (b.op) {
        case BinaryOp::kLt: return RuntimeValue{o == ValueOrder::kLess};
        case BinaryOp::kGt: return RuntimeValue{o == ValueOrder::kGreater};
        case BinaryOp::kLe: return RuntimeValue{o != ValueOrder::kGreater};
        default: return RuntimeValue{o != ValueOrder::kLess};
      }
    }
    case BinaryOp::kRegexMatch:
      return regex_match(l, r, e.span);
    default:
      return arithmetic(b.op, l, r, e.span);
  }
}

EvalResult Evaluator::arithmetic(BinaryOp op, const RuntimeValue& l, const RuntimeValue& r,
                                 const Span& span) {
  const auto* li = l.get_if<int64_t>();
  const auto* ri = r.get_if<int64_t>();
  // Looks at the divisor alone, ahead of the type split: `1.5 / 0` is an error as much as `1 / 0`,
  // while `1 / 0.0` passes and gives infinity. It also keeps a zero divisor from the integer `/`
  // and `%` below, where it would be undefined.
  if ((op == BinaryOp::kDiv || op == BinaryOp::kMod) && is_int_zero(r)) {
    return core::Err(eval_error("integer division by zero", span));
  }
  // Power is left to the floating-point branch even for two integers, so `2 ^ 3` is 8.0.
  if (li != nullptr && ri != nullptr && op != BinaryOp::kPow) {
    std::optional<int64_t> out;
    switch (op) {
      case BinaryOp::kAdd: out = checked_add(*li, *ri); break;
      case BinaryOp::kSub: out = checked_sub(*li, *ri); break;
      case BinaryOp::kMul: out = checked_mul(*li, *ri); break;
      case BinaryOp::kDiv:
        // INT64_MIN / -1 does not fit in 64 bits and would be undefined. Written as 0 - x it goes
        // through the checked subtraction and becomes an overflow error.
        if (*ri == -1) {
          out = checked_sub(0, *li);
        } else {
          // Truncates toward zero: `-7 / 2` is -3.
          out = *li / *ri;
        }
        break;
      case BinaryOp::kMod: {
        // Euclidean remainder, never negative; x % -1 is 0 (no trap on
        // INT64_MIN % -1), and adding |divisor| is written so it cannot
        // overflow for INT64_MIN.
        int64_t rem = *ri == -1 ? 0 : *li % *ri;
        // C++ gives the remainder the sign of the dividend. For `-7 % 3` it is -1, and adding 3
        // gives 2; for `-7 % -3` it is -1 again, and subtracting -3 also gives 2.
        if (rem < 0) rem = *ri < 0 ? rem - *ri : rem + *ri;
        out = rem;
        break;
      }
      default: break;
    }
    // `out` is empty when a checked operation overflowed, so integer results never wrap or turn
    // into floats.
    if (!out) return core::Err(integer_overflow_error(op_symbol(op), span));
    return RuntimeValue{*out};
  }
  double a, c;
  // Reached with at least one float, or for a power. A mixed pair is widened to double, so `1 +
  // 2.5` is 3.5.
  if (as_double(l, &a) && as_double(r, &c)) {
    switch (op) {
      case BinaryOp::kAdd: return RuntimeValue{a + c};
      case BinaryOp::kSub: return RuntimeValue{a - c};
      case BinaryOp::kMul: return RuntimeValue{a * c};
      case BinaryOp::kDiv: return RuntimeValue{a / c};
      case BinaryOp::kMod: return RuntimeValue{std::fmod(a, c)};
      case BinaryOp::kPow: return RuntimeValue{std::pow(a, c)};
      default: break;
    }
  }
  if (op == BinaryOp::kAdd) {
    const auto* ls = l.get_if<std::string>();
    const auto* rs = r.get_if<std::string>();
    // One text is enough: the other operand is appended in its display form, so `'a' + 1` gives
    // the text a1. Two numbers have returned above and never get here.
    if (ls != nullptr || rs != nullptr) {
      BuiltMemory built("+", span);
      if (auto refused = built.grow((ls != nullptr ? ls->size() : 0) + (rs != nullptr ? rs->size() : 0))) {
        return core::Err(std::move(*refused));
      }
      std::string out;
      append_display_string(out, l);
      append_display_string(out, r);
      return RuntimeValue{std::move(out)};
    }
    const auto* ll = l.get_if<core::RuntimeList>();
    const auto* rl = r.get_if<core::RuntimeList>();
    if (ll != nullptr && rl != nullptr) {
      const uint64_t size = ll->size() + rl->size();
      // Checked on the sum before anything is allocated: with a limit of 100, two lists of 60 are
      // refused at 120, while a total of exactly 100 passes.
      if (size > ctx_.options().max_list_elements) {
        return core::Err(list_limit_error(size, ctx_.options().max_list_elements, span));
      }
      // The elements are copied, with all they hold.
      BuiltMemory built("+", span);
      // The full size is known, so it is charged at once with reserve(); grow() could leave it
      // pending until after the copy.
      if (auto refused = built.reserve(estimate_value_bytes(l) + estimate_value_bytes(r))) {
        return core::Err(std::move(*refused));
      }
      core::RuntimeList out;
      out.reserve(size);
      out.insert(out.end(), ll->begin(), ll->end());
      out.insert(out.end(), rl->begin(), rl->end());
      return RuntimeValue{std::move(out)};
    }
  }
  // Whatever no branch accepted ends here, such as a list plus a number, or a text in any
  // operation but `+`.
  return core::Err(type_error(op, l, r, span));
}

EvalResult Evaluator::regex_match(const RuntimeValue& l, const RuntimeValue& r, const Span& span) {
  const auto* text = l.get_if<std::string>();
  const auto* pattern = r.get_if<std::string>();
  // An operand that is not a text gives null, not an error.
  if (text == nullptr || pattern == nullptr) return RuntimeValue{};
  // Goes through the context's cache, so a pattern applied to many rows under one context need not
  // be compiled for each.
  auto compiled = ctx_.regex_cache().compile(*pattern);
  if (!compiled.ok()) {
    return core::Err(
        eval_error("invalid regular expression `" + *pattern + "`: " + compiled.error(), span));
  }
  // The whole text must match: `'abc' =~ 'b'` is false, and finding b inside needs `'.*b.*'`.
  return RuntimeValue{re2::RE2::FullMatch(*text, *compiled.value())};
}

EvalResult Evaluator::in_list(const InExpr& x, const Scope* scope) {
  Ref lr;
  if (!eval_ref(*x.element, scope, lr)) return take_error();
  Ref rr;
  if (!eval_ref(*x.list, scope, rr)) return take_error();
  const RuntimeValue& element = lr.get();
  const auto* list = rr.get().get_if<core::RuntimeList>();
  if (list == nullptr) return RuntimeValue{};
  // Nothing is in the empty list, not even an unknown value.
  if (list->empty()) return RuntimeValue{false};
  // Has to follow the test for an empty list: `null IN []` is false, but `null IN [1]` is null.
  if (element.is_null()) return RuntimeValue{};
  bool unknown = false;
  StopPoll poll;
  for (const RuntimeValue& item : *list) {
    // Lets a long scan be stopped between elements; the stop is wrapped as an EvalError like any
    // other failure.
    if (auto stop = poll.step()) return core::Err(eval_stop(std::move(*stop), x.list->span));
    std::optional<bool> equal = equality_truth(element, item);
    // An unknown comparison does not end the scan, since a later element may still be equal and
    // make the answer true. It matters only when no match turns up: the result is then null
    // instead of false.
    if (!equal.has_value()) {
      unknown = true;
    } else if (*equal) {
      return RuntimeValue{true};
    }
  }
  if (unknown) return RuntimeValue{};
  return RuntimeValue{false};
}

EvalResult Evaluator::string_match(const StringMatchExpr& x, const Scope* scope) {
  Ref lr;
  if (!eval_ref(*x.subject, scope, lr)) return take_error();
  Ref rr;
  if (!eval_ref(*x.pattern, scope, rr)) return take_error();
  // Either operand not being a text, null included, makes the result null. The tests below compare
  // bytes, so case matters, and an empty pattern matches every text.
  const auto* s = lr.get().get_if<std::string>();
  const auto* p = rr.get().get_if<std::string>();
  if (s == nullptr || p == nullptr) return RuntimeValue{};
  switch (x.op) {
    case StringOp::kStartsWith: return RuntimeValue{s->starts_with(*p)};
    case StringOp::kEndsWith: return RuntimeValue{s->ends_with(*p)};
    case StringOp::kContains: return RuntimeValue{s->find(*p) != std::string::npos};
  }
  return RuntimeValue{};
}

EvalResult Evaluator::call(const Expr& e, const FunctionCallExpr& f, const Scope* scope) {
  std::string name;
  // Joins the parts of a qualified name with dots and lowers it, so `Foo.Bar(x)` is looked up as
  // foo.bar.
  for (size_t i = 0; i < f.name.size(); ++i) {
    if (i > 0) name += '.';
    name += f.name[i].text;
  }
  for (char& c : name) {
    // Changes only ASCII letters, so the result does not depend on the locale and the bytes of a
    // UTF-8 character stay whole.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<RuntimeValue> args;
  args.reserve(f.args.size());
  // Arguments are evaluated from left to right, each into a value of its own, and the first error
  // ends the call before the function runs.
  for (const Expr& arg : f.args) {
    EvalResult v = eval(arg, scope);
    if (!v.ok()) return v;
    args.push_back(std::move(v).value());
  }
  return call_function(name, args, e.span, ctx_);
}

EvalResult Evaluator::case_expr(const CaseExpr& c, const Scope* scope) {
  if (c.subject) {
    // Evaluated once and kept for all branches, however many are tried.
    EvalResult subject = eval(**c.subject, scope);
    if (!subject.ok()) return subject;
    for (const CaseBranch& branch : c.branches) {
      Ref when;
      if (!eval_ref(*branch.when, scope, when)) return take_error();
      // Only the chosen THEN is evaluated, so an error in a branch not taken does not surface. The
      // first match wins, and later WHEN parts are not looked at.
      if (cypher_equals(subject.value(), when.get())) return eval(*branch.then, scope);
    }
  } else {
    for (const CaseBranch& branch : c.branches) {
      Ref when;
      if (!eval_ref(*branch.when, scope, when)) return take_error();
      if (is_true(when.get())) return eval(*branch.then, scope);
    }
  }
  // With no branch taken and no ELSE, the result is null.
  if (c.otherwise) return eval(**c.otherwise, scope);
  return RuntimeValue{};
}

EvalResult Evaluator::comprehension(const ListComprehensionExpr& c, const Scope* scope) {
  Ref source;
  // `source` must stay alive through the whole loop: the scopes, and any Ref read through them,
  // point at its elements.
  if (!eval_ref(*c.source, scope, source)) return take_error();
  const RuntimeValue& s = source.get();
  // A null source gives null; any other value that is not a list is an error.
  if (s.is_null()) return RuntimeValue{};
  const auto* list = s.get_if<core::RuntimeList>();
  if (list == nullptr) {
    return core::Err(eval_error(
        std::string("list comprehension requires a list, got ") + type_name(s), c.source->span));
  }
  core::RuntimeList out;
  BuiltMemory built("list comprehension", c.source->span);
  StopPoll poll;
  for (const RuntimeValue& item : *list) {
    if (auto stop = poll.step()) return core::Err(eval_stop(std::move(*stop), c.source->span));
    // Linked in front of the enclosing scope, so nested comprehensions see the outer variables
    // too.
    Scope inner{scope, &c.variable.text, &item};
    if (c.predicate) {
      Ref keep;
      if (!eval_ref(**c.predicate, &inner, keep)) return take_error();
      // Keeps an element only when the predicate is true; null drops it like false. The projection
      // is never run for a dropped element.
      if (!is_true(keep.get())) continue;
    }
    if (c.projection) {
      EvalResult v = eval(**c.projection, &inner);
      if (!v.ok()) return v;
      if (auto refused = built.grow(estimate_value_bytes(v.value()))) return core::Err(std::move(*refused));
      out.push_back(std::move(v).value());
    } else {
      // Without a projection the element itself is copied, since the source may belong to the row.
      if (auto refused = built.grow(estimate_value_bytes(item))) return core::Err(std::move(*refused));
      out.push_back(item);
    }
  }
  return RuntimeValue{std::move(out)};
}

EvalResult Evaluator::quantifier(const QuantifierExpr& q, const Scope* scope) {
  Ref source;
  if (!eval_ref(*q.list, scope, source)) return take_error();
  const RuntimeValue& s = source.get();
  if (s.is_null()) return RuntimeValue{};
  const auto* list = s.get_if<core::RuntimeList>();
  if (list == nullptr) {
    return core::Err(eval_error(
        std::string("list quantifier requires a list, got ") + type_name(s), q.list->span));
  }
  uint64_t trues = 0;
  bool unknown = false;
  StopPoll poll;
  for (const RuntimeValue& item : *list) {
    if (auto stop = poll.step()) return core::Err(eval_stop(std::move(*stop), q.list->span));
    Scope inner{scope, &q.variable.text, &item};
    Ref r;
    if (!eval_ref(*q.predicate, &inner, r)) return take_error();
    Truth t = truth(r.get());
    // Remembered, but the scan goes on, because a later element may still decide: any() over null
    // and true is true, and all() over null and false is false.
    if (t == Truth::kUnknown) {
      unknown = true;
      continue;
    }
    if (t == Truth::kTrue) ++trues;
    // Leaves as soon as one element settles the answer: a false for all(), a true for any() or
    // none(), a second true for single().
    switch (q.kind) {
      case QuantifierKind::kAll:
        if (t == Truth::kFalse) return RuntimeValue{false};
        break;
      case QuantifierKind::kAny:
        if (t == Truth::kTrue) return RuntimeValue{true};
        break;
      case QuantifierKind::kNone:
        if (t == Truth::kTrue) return RuntimeValue{false};
        break;
      case QuantifierKind::kSingle:
        if (trues > 1) return RuntimeValue{false};
        break;
    }
  }
  // No element settled it. Over an empty list all() and none() are therefore true, any() and
  // single() false.
  switch (q.kind) {
    case QuantifierKind::kAll:
    case QuantifierKind::kNone:
      return unknown ? RuntimeValue{} : RuntimeValue{true};
    case QuantifierKind::kAny:
      return unknown ? RuntimeValue{} : RuntimeValue{false};
    case QuantifierKind::kSingle:
      return RuntimeValue{trues == 1};
  }
  return RuntimeValue{};
}

}  // namespace

// Starts with no scope, so names resolve in the row alone until a comprehension or quantifier
// opens one.
EvalResult evaluate(const Expr& expr, const Row& row, EvalContext& ctx) {
  return Evaluator(row, ctx).eval(expr, nullptr);
}

EvalResult evaluate(const Expr& expr, const Row& row, const Params& params) {
  // The context lives for this call only, and its regex cache with it; a caller with many rows
  // keeps compiled patterns by passing its own context.
  EvalContext ctx(params);
  return evaluate(expr, row, ctx);
}

}  // namespace velkor::query
