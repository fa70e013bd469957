// File: query/parser/expr.h
//
// Expr: the expression node of the Cypher syntax tree, a closed set of 21
// kinds (the index of `node`, in the fixed order of ExprKind). Every node
// carries the span of its text and `height`, the number of nodes on the
// longest path from it down to a leaf (patterns and subqueries inside it
// included). The parser refuses trees higher than kMaxNesting, so every
// recursive walk over an Expr is bounded by that height.
//
// Children are owned through Box, so copying an Expr copies the whole subtree.
// Include "query/parser/ast.h" to use the tree (patterns and the MATCH
// clause of EXISTS subqueries are defined there).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "query/parser/box.h"
#include "query/parser/ident.h"
#include "query/parser/span.h"

namespace velkor::query {

// The one nesting limit of the front end: expression parses open at once,
// clause bodies nested in clauses, and the height of any expression tree.
inline constexpr uint32_t kMaxNesting = 128;

enum class LiteralKind : uint8_t { kInteger = 0, kFloat = 1, kString = 2, kBool = 3, kNull = 4 };

struct Literal {
  LiteralKind kind = LiteralKind::kNull;
  int64_t integer = 0;   // kInteger
  double number = 0;     // kFloat
  std::string text;      // kString, escapes resolved
  bool boolean = false;  // kBool
};

enum class UnaryOp : uint8_t { kNeg = 0, kNot = 1 };

enum class BinaryOp : uint8_t {
  kAdd = 0, kSub, kMul, kDiv, kMod, kPow, kAnd, kOr, kXor,
  kEq, kNotEq, kLt, kGt, kLe, kGe, kRegexMatch = 15,
};

// The six value comparisons: =, <>, <, >, <=, >=.
constexpr bool is_comparison(BinaryOp op) { return op >= BinaryOp::kEq && op <= BinaryOp::kGe; }

// The comparison with its sides swapped: `x < y` is `y > x`.
constexpr BinaryOp mirrored_comparison(BinaryOp op) {
  switch (op) {
    case BinaryOp::kLt: return BinaryOp::kGt;
    case BinaryOp::kGt: return BinaryOp::kLt;
    case BinaryOp::kLe: return BinaryOp::kGe;
    case BinaryOp::kGe: return BinaryOp::kLe;
    default: return op;
  }
}

enum class StringOp : uint8_t { kStartsWith = 0, kEndsWith = 1, kContains = 2 };

enum class QuantifierKind : uint8_t { kAll = 0, kAny = 1, kNone = 2, kSingle = 3 };

struct Expr;
struct PatternChain;
struct MatchClause;

// One entry of a map literal; a repeated key is kept as a further entry.
struct MapEntry {
  Ident key;
  Box<Expr> value;
};

struct LiteralExpr { Literal value; };
struct VariableExpr { Ident name; };
struct ParameterExpr { std::string name; };  // without `$`
struct PropertyExpr { Box<Expr> base; Ident key; };
struct IndexExpr { Box<Expr> base; Box<Expr> index; };
struct SliceExpr {
  Box<Expr> base;
  std::optional<Box<Expr>> lower;
  std::optional<Box<Expr>> upper;
};
struct UnaryExpr { UnaryOp op; Box<Expr> operand; };
struct BinaryExpr { BinaryOp op; Box<Expr> left; Box<Expr> right; };
struct InExpr { Box<Expr> element; Box<Expr> list; };
struct StringMatchExpr { StringOp op; Box<Expr> subject; Box<Expr> pattern; };
struct IsNullExpr { Box<Expr> operand; bool negated = false; };
struct FunctionCallExpr {
  std::vector<Ident> name;  // one or more dotted parts
  Span name_span;
  bool distinct = false;
  std::vector<Expr> args;
};
struct CaseBranch { Box<Expr> when; Box<Expr> then; };
struct CaseExpr {
  std::optional<Box<Expr>> subject;
  std::vector<CaseBranch> branches;  // at least one
  std::optional<Box<Expr>> otherwise;
};
struct ExistsPatternExpr { Box<PatternChain> chain; };
struct ExistsSubqueryExpr { Box<MatchClause> match; };
struct ListExpr { std::vector<Expr> items; };
struct MapExpr { std::vector<MapEntry> entries; };
struct ListComprehensionExpr {
  Ident variable;
  Box<Expr> source;
  std::optional<Box<Expr>> predicate;
  std::optional<Box<Expr>> projection;
};
struct PatternComprehensionExpr {
  Box<PatternChain> chain;
  std::optional<Box<Expr>> predicate;
  Box<Expr> projection;
};
struct QuantifierExpr {
  QuantifierKind kind;
  Ident variable;
  Box<Expr> list;
  Box<Expr> predicate;
};
struct StarExpr {};

enum class ExprKind : uint8_t {
  kLiteral = 0, kVariable, kParameter, kProperty, kIndex, kSlice, kUnary, kBinary, kIn,
  kStringMatch, kIsNull, kFunctionCall, kCase, kExistsPattern, kExistsSubquery, kList, kMap,
  kListComprehension, kPatternComprehension, kQuantifier, kStar = 20,
};

using ExprNode = std::variant<LiteralExpr, VariableExpr, ParameterExpr, PropertyExpr, IndexExpr,
                              SliceExpr, UnaryExpr, BinaryExpr, InExpr, StringMatchExpr,
                              IsNullExpr, FunctionCallExpr, CaseExpr, ExistsPatternExpr,
                              ExistsSubqueryExpr, ListExpr, MapExpr, ListComprehensionExpr,
                              PatternComprehensionExpr, QuantifierExpr, StarExpr>;

struct Expr {
  ExprNode node;
  Span span;
  uint32_t height = 1;

  ExprKind kind() const { return static_cast<ExprKind>(node.index()); }
  template <class T> T* as() { return std::get_if<T>(&node); }
  template <class T> const T* as() const { return std::get_if<T>(&node); }
};

}  // namespace velkor::query
