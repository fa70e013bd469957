// File: query/exec/batch/expr.h
//
// Expressions over a column batch. compile_expr turns one expression of
// the plan into a BExpr once, when the physical plan is made: names become
// the pipeline's variables (the scanned node, each Expand's relationship
// and target) or slots (a value a projection worked out), and `v.p` of a
// variable a property column of the pipeline.
// eval_expr then computes it for the selected rows of a batch:
//   - typed loops for comparisons, arithmetic on Integers and Floats
//     (Integer overflow is a failure, as in the row evaluator), Kleene
//     AND / OR / XOR / NOT, IS NULL, STARTS WITH / ENDS WITH / CONTAINS
//     and `=~` on Strings;
//   - CASE evaluates each branch only for the rows that reach it;
//   - functions and every kind mix the loops do not take run value by
//     value through the row evaluator's own operations (value_semantics,
//     call_function, or a one-operator expression over the operands'
//     values), so the values are the row evaluator's;
//   - a subtree that reads variables only through their properties (or
//     id(), labels() of the scanned node, type() of a relationship) but
//     has no batch form (list comprehensions, map projections...) is
//     evaluated per row by the row evaluator over a row built for it.
// eval_expr gives false when any selected row fails; the caller then
// evaluates the expression row by row with the row evaluator, which
// reports the failure as the row executor does.
//
// Thread safety: a BExpr is immutable once compiled; evaluation uses the
// run's EvalContext (one thread).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/batch/vector.h"
#include "query/exec/expr_eval.h"
#include "query/parser/ast.h"

namespace velkor::query::batch {

// What a name of the pipeline's rows holds at some operator.
struct SlotRef {
  bool entity = false;  // a node or relationship variable of the pipeline: `slot` is its index
  size_t slot = 0;      // else the value slot
};

// A property column of the pipeline: one property of one variable.
struct PropertyRef {
  size_t var = 0;
  std::string name;
  friend bool operator==(const PropertyRef&, const PropertyRef&) = default;
};

// A node or relationship variable of the pipeline's rows: the scanned node
// is variable 0, each expansion adds its target and relationship.
struct PipeVar {
  std::string name;
  bool relationship = false;
  std::optional<std::string> label;  // a node's label, where the pattern names one
};

// The names in scope and the property columns the pipeline reads (grown
// as expressions read more).
struct CompileScope {
  std::map<std::string, SlotRef> names;
  std::vector<PropertyRef>* properties = nullptr;
  const std::vector<PipeVar>* vars = nullptr;
  // Set: per property column, how many compiled expressions read it.
  std::vector<uint32_t>* reads = nullptr;
  size_t property_column(size_t var, const std::string& name);
  bool is_relationship(size_t var) const { return (*vars)[var].relationship; }
};

enum class BKind : uint8_t {
  kConst,     // a literal, parameter or list of them: worked out once per batch
  kProperty,  // property column `index`
  kSlot,      // value slot `index`
  kNodePresent,  // a node or relationship variable (`index`) itself: only ever tested for null
  kRelsApart,    // whether the relationships of the variables `vars` are all different
  kSameNode,     // whether the node variables `vars` (two) bind one node (`negated`: <>)
  kBinary,
  kNot,
  kNeg,
  kIsNull,
  kStringMatch,
  kCase,
  kCall,      // a built-in function over its arguments' values
  kGeneric,   // a one-operator expression over its children's values
  kRow,       // the whole subtree by the row evaluator, per row
};

struct BExpr {
  BKind kind = BKind::kConst;
  const Expr* source = nullptr;  // the plan's expression
  std::vector<BExpr> children;
  size_t index = 0;
  BinaryOp op = BinaryOp::kAdd;
  StringOp string_op = StringOp::kContains;
  bool negated = false;
  bool has_subject = false;    // CASE: children[0] is the subject
  bool has_otherwise = false;  // CASE: the last child is ELSE
  std::string function;        // kCall: lower-case name
  // kGeneric: the expression with its operands as the variables
  // "\x01" "0", "\x01" "1", ...
  std::shared_ptr<const Expr> generic;
  // kRow: the names of the scope the subtree reads.
  std::vector<std::string> row_names;
  // kRelsApart, kSameNode: the variables compared.
  std::vector<size_t> vars;
};

// The variables of the pipeline `expr` reads (as entities, through their
// properties, or in a per-row subtree), added to `out`.
void vars_read(const BExpr& expr, const std::map<std::string, SlotRef>& names,
               const std::vector<PropertyRef>& properties, std::vector<uint8_t>& out);

// The compiled form of `expr` in `scope`; none when the expression reads a
// name outside the scope, reads a node or relationship other than through
// its properties (or id(), labels() of the scanned node, type() of a
// relationship), or runs a subquery.
std::optional<BExpr> compile_expr(const Expr& expr, CompileScope& scope);

// Whether the expression can fail on no input (comparisons, string
// predicates, boolean logic, IS NULL, property reads, constants).
bool cannot_fail(const BExpr& expr);

// The same, where `=~` against a literal text may also take part: it fails
// only when its pattern does not compile, so the caller that checks each
// pattern added to `patterns` before it relies on the answer may treat it
// as one that cannot fail.
bool cannot_fail_once_compiled(const BExpr& expr, std::vector<std::string>& patterns);

// What evaluation reads of a batch.
class BatchInput {
 public:
  virtual ~BatchInput() = default;
  virtual size_t size() const = 0;
  // Property column `column` for (at least) the rows of `sel`.
  virtual const Vec& property(size_t column, const Selection& sel) = 0;
  virtual const Vec& slot(size_t slot) const = 0;
  // Row i as the row executor would bind `names` (the node with the
  // pipeline's property columns, the values of the slots).
  virtual Row row_at(uint32_t i, const std::vector<std::string>& names) = 0;
  // Whether row i binds different relationships to the variables `vars`.
  virtual bool rels_apart(const std::vector<size_t>& vars, uint32_t i) const = 0;
  // Whether row i binds one node to the node variables `a` and `b`.
  virtual bool same_node(size_t a, size_t b, uint32_t i) const = 0;
};

// `out` gets the value of every selected row; false when one fails.
bool eval_expr(const BExpr& expr, BatchInput& input, const Selection& sel, EvalContext& ctx, Vec& out);

// The selected rows where `predicate` is true, evaluated as eval_expr.
bool eval_filter(const BExpr& predicate, BatchInput& input, const Selection& sel, EvalContext& ctx,
                 Selection& kept);

}  // namespace velkor::query::batch
