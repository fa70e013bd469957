// File: query/optimize/test_support.h
//
// Helpers of the optimiser and cost tests: lowering a Cypher text, the
// operator shape of a plan as text, and hand-made statistics.
#pragma once

#include <string>

#include "query/cost/statistics.h"
#include "query/parser/statement_parser.h"
#include "query/plan/lower.h"

namespace velkor::query::passes::testing {

inline plan::LogicalPlan lowered(const std::string& text) {
  auto parsed = parse_statement(text);
  if (!parsed.ok()) return plan::LogicalPlan(plan::Empty{});
  auto plan = plan::lower_query(parsed.value());
  if (!plan.ok()) return plan::LogicalPlan(plan::Empty{});
  return std::move(plan).value();
}

// "Project(Filter(NodeScan))": operator names, children in order.
inline std::string shape(const plan::LogicalPlan& plan) {
  std::string out(plan::operator_name(plan));
  auto children = plan.children();
  if (children.empty()) return out;
  out += '(';
  for (size_t i = 0; i < children.size(); ++i) {
    if (i > 0) out += ", ";
    out += shape(*children[i]);
  }
  out += ')';
  return out;
}

// The first operator of kind T met depth first.
template <class T>
const T* find_op(const plan::LogicalPlan& plan) {
  if (const T* found = plan.as<T>()) return found;
  for (const plan::LogicalPlan* child : plan.children()) {
    if (const T* found = find_op<T>(*child)) return found;
  }
  return nullptr;
}

// The predicate of the first Filter of `MATCH (n:L), (m:L) WHERE <text> RETURN n, m`.
inline Expr predicate(const std::string& text) {
  plan::LogicalPlan p = lowered("MATCH (n:L), (m:L) WHERE " + text + " RETURN n, m");
  const auto* filter = find_op<plan::Filter>(p);
  return filter != nullptr ? filter->predicate : Expr{};
}

}  // namespace velkor::query::passes::testing
