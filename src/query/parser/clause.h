// File: query/parser/clause.h
//
// Clause: one clause of a query part, a closed set of 18 kinds (the index of
// `node`, in the fixed order of ClauseKind). Every record carries the span
// from its first keyword to the end of its last part. The grammar checks
// syntax only: clause order, bound names and allowed expressions are the
// lowering's business.
//
// Include "query/parser/ast.h" to use the tree (a CALL subquery holds a whole
// Query, defined there).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "query/parser/box.h"
#include "query/parser/expr.h"
#include "query/parser/ident.h"
#include "query/parser/pattern.h"
#include "query/parser/schema_command.h"
#include "query/parser/span.h"

namespace velkor::query {

struct Query;
struct Clause;

struct MatchClause {
  std::vector<PathPattern> patterns;  // at least one
  bool optional = false;
  std::optional<Expr> predicate;
  Span span;
};

struct ProjectionItem {
  Expr expr;
  std::optional<Ident> alias;
  Span span;
};

struct SortItem {
  Expr expr;
  bool descending = false;
  Span span;
};

struct ReturnClause {
  bool distinct = false;
  std::vector<ProjectionItem> items;  // at least one
  std::vector<SortItem> order_by;
  std::optional<Expr> skip;
  std::optional<Expr> limit;
  Span span;
};

struct WithClause {
  bool distinct = false;
  std::vector<ProjectionItem> items;
  std::vector<SortItem> order_by;
  std::optional<Expr> skip;
  std::optional<Expr> limit;
  std::optional<Expr> predicate;
  Span span;
};

// No grammar rule builds it; the lowering refuses it.
struct WhereClause {
  Expr predicate;
  Span span;
};

struct UnwindClause {
  Expr expr;
  Ident alias;
  Span span;
};

struct CreateClause {
  std::vector<PathPattern> patterns;  // at least one
  Span span;
};

struct SetPropertyItem { Ident variable; Ident key; Expr value; Span span; };
struct SetAssignItem { Ident variable; Expr value; Span span; };
struct SetMergeMapItem { Ident variable; Expr value; Span span; };
struct SetLabelsItem { Ident variable; std::vector<Ident> labels; Span span; };
using SetItem = std::variant<SetPropertyItem, SetAssignItem, SetMergeMapItem, SetLabelsItem>;

struct RemoveLabelsItem { Ident variable; std::vector<Ident> labels; Span span; };
struct RemovePropertyItem { Ident variable; Ident key; Span span; };
using RemoveItem = std::variant<RemoveLabelsItem, RemovePropertyItem>;

struct MergeAction {
  bool on_create = false;
  std::vector<SetItem> items;  // at least one
  Span span;
};

struct MergeClause {
  PathPattern pattern;
  std::vector<MergeAction> actions;
  Span span;
};

struct SetClause {
  std::vector<SetItem> items;
  Span span;
};

struct RemoveClause {
  std::vector<RemoveItem> items;
  Span span;
};

struct DeleteClause {
  std::vector<Expr> exprs;  // at least one
  bool detach = false;
  Span span;
};

struct ForeachClause {
  Ident variable;
  Expr list;
  std::vector<Clause> body;  // at least one
  Span span;
};

struct CallSubqueryClause {
  Box<Query> query;
  Span span;
};

struct YieldItem {
  Ident name;
  std::optional<Ident> alias;
  Span span;
};

struct CallProcedureClause {
  std::optional<std::string> namespace_name;  // the parts before the last, joined by "."
  std::string name;
  std::vector<Expr> args;
  std::vector<YieldItem> yields;
  Span span;
};

enum class ClauseKind : uint8_t {
  kMatch = 0, kReturn, kWith, kWhere, kUnwind, kCreate, kMerge, kSet, kRemove, kDelete,
  kCreateVectorIndex, kCreateFulltextIndex, kCreateConstraint, kCreateIndex, kShow,
  kForeach, kCallSubquery, kCallProcedure = 17,
};

using ClauseNode =
    std::variant<MatchClause, ReturnClause, WithClause, WhereClause, UnwindClause, CreateClause,
                 MergeClause, SetClause, RemoveClause, DeleteClause, CreateVectorIndexClause,
                 CreateFulltextIndexClause, CreateConstraintClause, CreateIndexClause,
                 ShowClause, ForeachClause, CallSubqueryClause, CallProcedureClause>;

struct Clause {
  ClauseNode node;

  ClauseKind kind() const { return static_cast<ClauseKind>(node.index()); }
  template <class T> T* as() { return std::get_if<T>(&node); }
  template <class T> const T* as() const { return std::get_if<T>(&node); }
  Span span() const {
    return std::visit([](const auto& record) { return record.span; }, node);
  }
};

}  // namespace velkor::query
