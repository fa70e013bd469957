// File: query/parser/expr_children.h
//
// for_each_child: calls `f(const Expr&)` on every direct sub-expression of an
// expression, including the property maps of patterns and the predicate of
// the MATCH clause inside EXISTS { }, in written order. The building block of
// bounded walks: recursion through it never goes deeper than the tree's
// height, which the parser keeps within kMaxNesting.
#pragma once

#include <cstdint>

#include "query/parser/ast.h"

namespace velkor::query {

template <class F>
void for_each_property_value(const PatternProperties& properties, F& f) {
  for (const MapEntry& entry : properties.entries) f(*entry.value);
}

template <class F>
void for_each_chain_expr(const PatternChain& chain, F& f) {
  for_each_property_value(chain.start.properties, f);
  for (const PatternStep& step : chain.steps) {
    for_each_property_value(step.relationship.properties, f);
    for_each_property_value(step.node.properties, f);
  }
}

template <class F>
void for_each_child(const Expr& expr, F&& f) {
  auto opt = [&](const std::optional<Box<Expr>>& child) {
    if (child) f(**child);
  };
  switch (expr.kind()) {
    case ExprKind::kLiteral:
    case ExprKind::kVariable:
    case ExprKind::kParameter:
    case ExprKind::kStar:
      return;
    case ExprKind::kProperty:
      f(*expr.as<PropertyExpr>()->base);
      return;
    case ExprKind::kIndex: {
      const auto& e = *expr.as<IndexExpr>();
      f(*e.base);
      f(*e.index);
      return;
    }
    case ExprKind::kSlice: {
      const auto& e = *expr.as<SliceExpr>();
      f(*e.base);
      opt(e.lower);
      opt(e.upper);
      return;
    }
    case ExprKind::kUnary:
      f(*expr.as<UnaryExpr>()->operand);
      return;
    case ExprKind::kBinary: {
      const auto& e = *expr.as<BinaryExpr>();
      f(*e.left);
      f(*e.right);
      return;
    }
    case ExprKind::kIn: {
      const auto& e = *expr.as<InExpr>();
      f(*e.element);
      f(*e.list);
      return;
    }
    case ExprKind::kStringMatch: {
      const auto& e = *expr.as<StringMatchExpr>();
      f(*e.subject);
      f(*e.pattern);
      return;
    }
    case ExprKind::kIsNull:
      f(*expr.as<IsNullExpr>()->operand);
      return;
    case ExprKind::kFunctionCall:
      for (const Expr& arg : expr.as<FunctionCallExpr>()->args) f(arg);
      return;
    case ExprKind::kCase: {
      const auto& e = *expr.as<CaseExpr>();
      opt(e.subject);
      for (const CaseBranch& branch : e.branches) {
        f(*branch.when);
        f(*branch.then);
      }
      opt(e.otherwise);
      return;
    }
    case ExprKind::kExistsPattern:
      for_each_chain_expr(*expr.as<ExistsPatternExpr>()->chain, f);
      return;
    case ExprKind::kExistsSubquery: {
      const MatchClause& match = *expr.as<ExistsSubqueryExpr>()->match;
      for (const PathPattern& pattern : match.patterns) for_each_chain_expr(pattern.chain, f);
      if (match.predicate) f(*match.predicate);
      return;
    }
    case ExprKind::kList:
      for (const Expr& item : expr.as<ListExpr>()->items) f(item);
      return;
    case ExprKind::kMap:
      for (const MapEntry& entry : expr.as<MapExpr>()->entries) f(*entry.value);
      return;
    case ExprKind::kListComprehension: {
      const auto& e = *expr.as<ListComprehensionExpr>();
      f(*e.source);
      opt(e.predicate);
      opt(e.projection);
      return;
    }
    case ExprKind::kPatternComprehension: {
      const auto& e = *expr.as<PatternComprehensionExpr>();
      for_each_chain_expr(*e.chain, f);
      opt(e.predicate);
      f(*e.projection);
      return;
    }
    case ExprKind::kQuantifier: {
      const auto& e = *expr.as<QuantifierExpr>();
      f(*e.list);
      f(*e.predicate);
      return;
    }
  }
}

// The number of nodes of the tree under `expr`, counting stopped once it
// passes `limit` (the result is then limit + 1).
uint64_t expr_node_count(const Expr& expr, uint64_t limit);

}  // namespace velkor::query
