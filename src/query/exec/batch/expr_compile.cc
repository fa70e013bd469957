// compile_expr: the plan's expressions as batch expressions (expr.h).
#include <algorithm>
#include <set>

#include "query/exec/batch/expr.h"
#include "query/parser/expr_children.h"

namespace velkor::query::batch {
namespace {

// Folds only A to Z, without the locale, so the bytes of multi-byte characters pass through
// unchanged.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Joins the parts of a qualified name with dots and lowers the result: the parts `Foo` and `Bar`
// give "foo.bar". The name comparisons in entity_function_allowed, compile_inner and the
// evaluator's call() are all against lower-case text, so they depend on this step.
std::string function_name(const FunctionCallExpr& f) {
  std::string name;
  for (size_t i = 0; i < f.name.size(); ++i) {
    if (i > 0) name += '.';
    name += f.name[i].text;
  }
  return lower(std::move(name));
}

Expr operand_variable(size_t i, const Span& span) {
  Expr e;
  // The name must stay the same as the key generic_rows builds for operand `i` in expr_eval.cc. If
  // one side changed alone, the rebuilt operator would no longer find its operands in the row.
  e.node = VariableExpr{Ident{std::string("\x01") + std::to_string(i), span, false}};
  e.span = span;
  return e;
}

// Whether the row evaluator may get variable `var` as the argument of
// function `name`: the values the batch builds for variables hold what
// these read (labels only of the scanned node, whose labels the scan has).
bool entity_function_allowed(const std::string& name, size_t var, const CompileScope& scope) {
  if (name == "id" || name == "elementid") return true;
  if (name == "labels") return var == 0;
  if (name == "type") return scope.is_relationship(var);
  return false;
}

// Whether `expr` reads only names of the scope (the ones it binds itself
// aside), the scanned node only as `n.key` (or the argument of id() and
// labels()), and runs no subquery; the names read go to `names`, the
// properties read to the scope's columns.
bool row_evaluable(const Expr& expr, CompileScope& scope, std::set<std::string>& bound,
                   std::set<std::string>& names) {
  // Pattern and subquery forms are refused outright. Every other kind either settles its own names
  // below or falls out of the switch, where it is evaluable exactly when all its children are.
  switch (expr.kind()) {
    case ExprKind::kExistsPattern:
    case ExprKind::kExistsSubquery:
    case ExprKind::kPatternComprehension:
    case ExprKind::kStar:
      return false;
    case ExprKind::kVariable: {
      const std::string& name = expr.as<VariableExpr>()->name.text;
      // Names bound by an enclosing comprehension or quantifier come first, since they shadow a
      // scope name spelled the same. They are not added to `names`, as the row evaluator binds
      // them itself and the batch has no value to supply.
      if (bound.count(name) != 0) return true;
      auto it = scope.names.find(name);
      // A bare entity is refused here. Only the property and function cases below, which look at
      // their operand before recursing, can let one through.
      if (it == scope.names.end() || it->second.entity) return false;
      names.insert(name);
      return true;
    }
    case ExprKind::kProperty: {
      const auto& p = *expr.as<PropertyExpr>();
      if (const auto* v = p.base->as<VariableExpr>(); v != nullptr && bound.count(v->name.text) == 0) {
        auto it = scope.names.find(v->name.text);
        if (it != scope.names.end() && it->second.entity) {
          // `_id` lives in no column: the built value holds the id.
          if (p.key.text != "_id") scope.property_column(it->second.slot, p.key.text);
          names.insert(v->name.text);
          return true;
        }
      }
      // Reached when the base is not an unshadowed entity variable, as in `x.key` with `x` bound
      // by a comprehension or `m.a.b` at its outer step. The base then has to be row evaluable by
      // the general rules.
      return row_evaluable(*p.base, scope, bound, names);
    }
    case ExprKind::kFunctionCall: {
      const auto& f = *expr.as<FunctionCallExpr>();
      // Handles `id(n)` and its like before the general rule, which would refuse the bare entity
      // `n`. Any other call leaves the switch and has its arguments checked one by one.
      if (f.args.size() == 1) {
        if (const auto* v = f.args[0].as<VariableExpr>(); v != nullptr && bound.count(v->name.text) == 0) {
          auto it = scope.names.find(v->name.text);
          if (it != scope.names.end() && it->second.entity &&
              entity_function_allowed(function_name(f), it->second.slot, scope)) {
            names.insert(v->name.text);
            return true;
          }
        }
      }
      break;
    }
    case ExprKind::kListComprehension: {
      const auto& c = *expr.as<ListComprehensionExpr>();
      // The source is checked before the variable is bound, because the variable is not visible
      // there. In `[x IN x | x + 1]` the source `x` has to be a name of the scope, while the later
      // ones are the bound item.
      if (!row_evaluable(*c.source, scope, bound, names)) return false;
      // `fresh` is false when an enclosing form already binds the same name. Erasing it regardless
      // would unbind the outer variable for whatever the outer form still has to check.
      const bool fresh = bound.insert(c.variable.text).second;
      bool ok = (!c.predicate || row_evaluable(**c.predicate, scope, bound, names)) &&
                (!c.projection || row_evaluable(**c.projection, scope, bound, names));
      if (fresh) bound.erase(c.variable.text);
      return ok;
    }
    case ExprKind::kQuantifier: {
      const auto& q = *expr.as<QuantifierExpr>();
      if (!row_evaluable(*q.list, scope, bound, names)) return false;
      const bool fresh = bound.insert(q.variable.text).second;
      bool ok = row_evaluable(*q.predicate, scope, bound, names);
      if (fresh) bound.erase(q.variable.text);
      return ok;
    }
    default:
      break;
  }
  bool ok = true;
  // for_each_child has no early exit, so `ok &&` is what skips the remaining children after the
  // first refusal. An expression without children, such as a literal, stays true.
  for_each_child(expr, [&](const Expr& child) { ok = ok && row_evaluable(child, scope, bound, names); });
  return ok;
}

// The fallback for expressions without a columnar form: the row evaluator runs the plan's own
// `expr` for each selected row. `source` points into the plan, so the plan has to outlive the
// compiled expression. None means that the row evaluator cannot be given what the expression reads
// either.
std::optional<BExpr> row_form(const Expr& expr, CompileScope& scope) {
  std::set<std::string> bound;
  std::set<std::string> names;
  if (!row_evaluable(expr, scope, bound, names)) return std::nullopt;
  BExpr out;
  out.kind = BKind::kRow;
  out.source = &expr;
  // The set has already dropped duplicates, so each name is put into the row once, however often
  // the expression reads it.
  out.row_names.assign(names.begin(), names.end());
  return out;
}

bool is_constant(const BExpr& e) { return e.kind == BKind::kConst; }

// `expr` worked out once per batch.
BExpr constant_of(const Expr& expr) {
  BExpr out;
  out.kind = BKind::kConst;
  out.source = &expr;
  return out;
}

// Compiles the children; none when one does not compile or is the bare
// node.
bool compile_children(const std::vector<const Expr*>& children, CompileScope& scope, BExpr& out) {
  for (const Expr* child : children) {
    std::optional<BExpr> c = compile_expr(*child, scope);
    // kNodePresent stands for an entity without a value that could be put in a column, so no
    // operator may take it as an operand. Callers turn to row_form on false, which still accepts
    // uses such as `id(n)`. Children pushed before the failure stay in `out`, so `out` must be
    // dropped then.
    if (!c || c->kind == BKind::kNodePresent) return false;
    out.children.push_back(std::move(*c));
  }
  return true;
}

// `expr` rebuilt with its operands as the variables "\x01" "i".
std::shared_ptr<const Expr> generic_form(const Expr& expr) {
  // Only the operator is kept and its operands become placeholders, so the row evaluator applies
  // this one step to values that the batch has already worked out. `a.x + b.y` becomes placeholder
  // 0 plus placeholder 1, and neither property is read again.
  Expr e;
  e.span = expr.span;
  const Span& s = expr.span;
  switch (expr.kind()) {
    case ExprKind::kBinary: {
      const auto& b = *expr.as<BinaryExpr>();
      e.node = BinaryExpr{b.op, Box<Expr>(operand_variable(0, s)), Box<Expr>(operand_variable(1, s))};
      break;
    }
    case ExprKind::kUnary: {
      const auto& u = *expr.as<UnaryExpr>();
      e.node = UnaryExpr{u.op, Box<Expr>(operand_variable(0, s))};
      break;
    }
    case ExprKind::kIn:
      e.node = InExpr{Box<Expr>(operand_variable(0, s)), Box<Expr>(operand_variable(1, s))};
      break;
    case ExprKind::kIndex:
      e.node = IndexExpr{Box<Expr>(operand_variable(0, s)), Box<Expr>(operand_variable(1, s))};
      break;
    case ExprKind::kProperty:
      e.node = PropertyExpr{Box<Expr>(operand_variable(0, s)), expr.as<PropertyExpr>()->key};
      break;
    case ExprKind::kList: {
      ListExpr list;
      for (size_t i = 0; i < expr.as<ListExpr>()->items.size(); ++i) list.items.push_back(operand_variable(i, s));
      e.node = std::move(list);
      break;
    }
    default:
      return nullptr;
  }
  return std::make_shared<const Expr>(std::move(e));
}

// The test that the relationships bound to the arguments (relationship
// variables of the pipeline) are all different; none for other arguments.
std::optional<BExpr> relationships_apart(const Expr& expr, const FunctionCallExpr& f, CompileScope& scope) {
  BExpr out;
  out.source = &expr;
  out.kind = BKind::kRelsApart;
  for (const Expr& arg : f.args) {
    const auto* v = arg.as<VariableExpr>();
    // One argument of another kind makes the whole test uncompilable, since compile_inner returns
    // this result directly, with no row_form after it.
    if (v == nullptr) return std::nullopt;
    auto it = scope.names.find(v->name.text);
    if (it == scope.names.end() || !it->second.entity || !scope.is_relationship(it->second.slot)) return std::nullopt;
    out.vars.push_back(it->second.slot);
  }
  return out;
}

// `x = y` or `x <> y` of two node variables of the pipeline: their ids
// compared (nodes of a pipeline are never null).
std::optional<BExpr> same_node(const Expr& expr, const BinaryExpr& b, CompileScope& scope) {
  // None here only means that this is not a node comparison. The caller then goes on to compile
  // the operands as ordinary values.
  if (b.op != BinaryOp::kEq && b.op != BinaryOp::kNotEq) return std::nullopt;
  BExpr out;
  out.source = &expr;
  out.kind = BKind::kSameNode;
  out.negated = b.op == BinaryOp::kNotEq;
  for (const Expr* side : {&*b.left, &*b.right}) {
    const auto* v = side->as<VariableExpr>();
    if (v == nullptr) return std::nullopt;
    auto it = scope.names.find(v->name.text);
    if (it == scope.names.end() || !it->second.entity || scope.is_relationship(it->second.slot)) return std::nullopt;
    out.vars.push_back(it->second.slot);
  }
  return out;
}

// Picks the form for each kind of expression, trying the columnar ones first. Where an operand
// does not compile, the usual answer is to hand the whole expression to row_form, so one awkward
// operand moves its operator to the row evaluator too. None passes up to the parent, which may
// still find a row form of its own.
std::optional<BExpr> compile_inner(const Expr& expr, CompileScope& scope) {
  BExpr out;
  out.source = &expr;
  switch (expr.kind()) {
    case ExprKind::kLiteral:
    case ExprKind::kParameter:
      out.kind = BKind::kConst;
      return out;
    case ExprKind::kVariable: {
      auto it = scope.names.find(expr.as<VariableExpr>()->name.text);
      if (it == scope.names.end()) return std::nullopt;
      if (it->second.entity) {
        // An entity by itself compiles to a marker that only IS NULL can use. compile_children
        // rejects it, and eval_expr returns false if asked for its value.
        out.kind = BKind::kNodePresent;
        out.index = it->second.slot;
      } else {
        out.kind = BKind::kSlot;
        out.index = it->second.slot;
      }
      return out;
    }
    case ExprKind::kProperty: {
      const auto& p = *expr.as<PropertyExpr>();
      if (const auto* v = p.base->as<VariableExpr>()) {
        auto it = scope.names.find(v->name.text);
        if (it != scope.names.end() && it->second.entity) {
          // No column holds `_id`, so asking property_column for one would be wrong. The row form
          // reads it from the value that is built for the entity.
          if (p.key.text == "_id") return row_form(expr, scope);
          out.kind = BKind::kProperty;
          out.index = scope.property_column(it->second.slot, p.key.text);
          return out;
        }
      }
      if (!compile_children({&*p.base}, scope, out)) return row_form(expr, scope);
      out.kind = BKind::kGeneric;
      out.generic = generic_form(expr);
      return out;
    }
    case ExprKind::kUnary: {
      const auto& u = *expr.as<UnaryExpr>();
      if (!compile_children({&*u.operand}, scope, out)) return row_form(expr, scope);
      out.kind = u.op == UnaryOp::kNot ? BKind::kNot : BKind::kNeg;
      out.generic = generic_form(expr);
      // The children are compiled first and then discarded when they turn out constant: `-5`
      // becomes a single kConst whose source is the whole expression, evaluated once per batch
      // instead of negated per row.
      if (is_constant(out.children[0])) out = constant_of(expr);
      return out;
    }
    case ExprKind::kBinary: {
      const auto& b = *expr.as<BinaryExpr>();
      // Has to come before compile_children, which refuses bare node variables. Without it `a = b`
      // over two nodes would go to row_form, which refuses them as well, and the comparison would
      // not compile.
      if (std::optional<BExpr> same = same_node(expr, b, scope)) return same;
      if (!compile_children({&*b.left, &*b.right}, scope, out)) return row_form(expr, scope);
      out.kind = BKind::kBinary;
      out.op = b.op;
      out.generic = generic_form(expr);
      if (is_constant(out.children[0]) && is_constant(out.children[1])) out = constant_of(expr);
      return out;
    }
    case ExprKind::kIsNull: {
      const auto& x = *expr.as<IsNullExpr>();
      // Calls compile_expr directly, not compile_children, because a bare entity is a valid
      // operand here: eval_expr answers `n IS NULL` from the marker alone.
      std::optional<BExpr> operand = compile_expr(*x.operand, scope);
      if (!operand) return row_form(expr, scope);
      out.kind = BKind::kIsNull;
      out.negated = x.negated;
      out.children.push_back(std::move(*operand));
      return out;
    }
    case ExprKind::kStringMatch: {
      const auto& x = *expr.as<StringMatchExpr>();
      if (!compile_children({&*x.subject, &*x.pattern}, scope, out)) return row_form(expr, scope);
      out.kind = BKind::kStringMatch;
      out.string_op = x.op;
      return out;
    }
    case ExprKind::kIn: {
      const auto& x = *expr.as<InExpr>();
      if (!compile_children({&*x.element, &*x.list}, scope, out)) return row_form(expr, scope);
      out.kind = BKind::kGeneric;
      out.generic = generic_form(expr);
      if (is_constant(out.children[0]) && is_constant(out.children[1])) out = constant_of(expr);
      return out;
    }
    case ExprKind::kIndex: {
      const auto& x = *expr.as<IndexExpr>();
      if (!compile_children({&*x.base, &*x.index}, scope, out)) return row_form(expr, scope);
      out.kind = BKind::kGeneric;
      out.generic = generic_form(expr);
      return out;
    }
    case ExprKind::kList: {
      std::vector<const Expr*> items;
      for (const Expr& item : expr.as<ListExpr>()->items) items.push_back(&item);
      if (!compile_children(items, scope, out)) return row_form(expr, scope);
      // An empty list counts as constant too, since all_of holds over no items. kGeneric lists
      // therefore have at least one child.
      if (std::all_of(out.children.begin(), out.children.end(), is_constant)) return constant_of(expr);
      out.kind = BKind::kGeneric;
      out.generic = generic_form(expr);
      return out;
    }
    case ExprKind::kFunctionCall: {
      const auto& f = *expr.as<FunctionCallExpr>();
      const std::string name = function_name(f);
      // Functions of the clock or of chance are worked out per row, as
      // the row evaluator does; aggregates never reach here.
      if (name == "__distinct_relationships") return relationships_apart(expr, f, scope);
      std::vector<const Expr*> args;
      for (const Expr& arg : f.args) args.push_back(&arg);
      // A call on an entity such as `id(n)` fails in compile_children because of its bare
      // argument, and then gets through row_form if entity_function_allowed agrees. DISTINCT calls
      // skip the columnar form, as BExpr is given no flag for it here.
      if (f.distinct || !compile_children(args, scope, out)) return row_form(expr, scope);
      out.kind = BKind::kCall;
      out.function = name;
      return out;
    }
    case ExprKind::kCase: {
      const auto& c = *expr.as<CaseExpr>();
      // The children lie flat in the order case_expr walks them: the subject if any, then a when
      // and a then for each branch, then the ELSE if any. With a subject, two branches and an ELSE
      // that makes 1 + 4 + 1 = 6 children, and the two flags below tell the ends apart.
      std::vector<const Expr*> parts;
      if (c.subject) parts.push_back(&**c.subject);
      for (const CaseBranch& branch : c.branches) {
        parts.push_back(&*branch.when);
        parts.push_back(&*branch.then);
      }
      if (c.otherwise) parts.push_back(&**c.otherwise);
      if (!compile_children(parts, scope, out)) return row_form(expr, scope);
      out.kind = BKind::kCase;
      out.has_subject = c.subject.has_value();
      out.has_otherwise = c.otherwise.has_value();
      return out;
    }
    default:
      return row_form(expr, scope);
  }
}

}  // namespace

// Finds the column of a variable's property, or appends one. With only (0, name) present, asking
// for (0, age) appends it and gives 1, and asking again gives 1 without adding. Columns are only
// added at the end, so indexes already stored in compiled expressions stay valid.
size_t CompileScope::property_column(size_t var, const std::string& name) {
  const PropertyRef ref{var, name};
  auto it = std::find(properties->begin(), properties->end(), ref);
  const size_t column = static_cast<size_t>(it - properties->begin());
  if (it == properties->end()) properties->push_back(ref);
  if (reads != nullptr) {
    // The counters have to be grown first, because the push above may have made `column` one past
    // their old end. New counters start at 0.
    reads->resize(properties->size(), 0);
    ++(*reads)[column];
  }
  return column;
}

// Marks in `out` the variables whose entities the expression depends on, itself or through its
// children. `out` grows as needed and old marks are kept, so one vector can gather the result of
// several expressions. `properties` must be the list the expression was compiled against, because
// kProperty holds only an index into it.
void vars_read(const BExpr& expr, const std::map<std::string, SlotRef>& names,
               const std::vector<PropertyRef>& properties, std::vector<uint8_t>& out) {
  auto mark = [&out](size_t var) {
    if (out.size() <= var) out.resize(var + 1, 0);
    out[var] = 1;
  };
  switch (expr.kind) {
    case BKind::kProperty: mark(properties[expr.index].var); break;
    case BKind::kNodePresent: mark(expr.index); break;
    case BKind::kRelsApart:
    case BKind::kSameNode:
      for (size_t v : expr.vars) mark(v);
      break;
    case BKind::kRow:
      for (const std::string& name : expr.row_names) {
        // A row form has no children to descend into, so its reads are known only by name. Names
        // that are not entities are plain slots and mark nothing.
        auto it = names.find(name);
        if (it != names.end() && it->second.entity) mark(it->second.slot);
      }
      break;
    default: break;
  }
  for (const BExpr& child : expr.children) vars_read(child, names, properties, out);
}

std::optional<BExpr> compile_expr(const Expr& expr, CompileScope& scope) { return compile_inner(expr, scope); }

namespace {

// A literal text's value, when `expr` is one.
const std::string* literal_text(const BExpr& expr) {
  // Constants folded from larger expressions are kConst as well, so the source's kind has to be
  // checked before it is read as a literal.
  if (expr.kind != BKind::kConst || expr.source == nullptr || expr.source->kind() != ExprKind::kLiteral) return nullptr;
  const Literal& literal = expr.source->as<LiteralExpr>()->value;
  return literal.kind == LiteralKind::kString ? &literal.text : nullptr;
}

// True only when evaluating `expr` cannot report an error for any row; a kind not listed counts as
// able to fail. With `patterns` given, a regex match on a literal pattern is accepted on condition
// that the pattern compiles, and the pattern is added to the list for the caller to check.
bool fail_free(const BExpr& expr, std::vector<std::string>* patterns) {
  auto children = [&] {
    return std::all_of(expr.children.begin(), expr.children.end(),
                       [&](const BExpr& child) { return fail_free(child, patterns); });
  };
  if (patterns != nullptr && expr.kind == BKind::kBinary && expr.op == BinaryOp::kRegexMatch) {
    const std::string* pattern = literal_text(expr.children[1]);
    // A pattern that is not literal text is known only at run time, so its validity cannot be
    // settled beforehand.
    if (pattern == nullptr || !fail_free(expr.children[0], patterns)) return false;
    patterns->push_back(*pattern);
    return true;
  }
  switch (expr.kind) {
    // Folding makes this test necessary: `1 / 0` is also a kConst, but its source is a binary
    // expression, so it is rightly taken as able to fail.
    case BKind::kConst:
      // A parameter may be missing.
      return expr.source->kind() == ExprKind::kLiteral;
    case BKind::kProperty:
    case BKind::kSlot:
    case BKind::kNodePresent:
    case BKind::kSameNode:
      return true;
    case BKind::kBinary:
      // Comparisons and logic answer null for operands they cannot decide. Arithmetic can overflow
      // or divide by zero, so it is left out.
      if (!is_comparison(expr.op) && expr.op != BinaryOp::kAnd && expr.op != BinaryOp::kOr &&
          expr.op != BinaryOp::kXor) {
        return false;
      }
      break;
    case BKind::kNot:
    case BKind::kIsNull:
    case BKind::kStringMatch:
      break;
    default:
      return false;
  }
  return children();
}

}  // namespace

bool cannot_fail(const BExpr& expr) { return fail_free(expr, nullptr); }

// True holds only if every text added to `patterns` compiles as a regex. After false the list may
// still contain patterns met before the part that failed, so it should be ignored then.
bool cannot_fail_once_compiled(const BExpr& expr, std::vector<std::string>& patterns) {
  return fail_free(expr, &patterns);
}

}  // namespace velkor::query::batch
