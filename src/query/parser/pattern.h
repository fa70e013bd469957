// File: query/parser/pattern.h
//
// Graph patterns of the Cypher syntax tree: path patterns (optional path
// variable, optional shortest-path wrapper), chains of node and relationship
// patterns, label expressions, relationship types, directions,
// variable-length ranges and the property part of a pattern element. The
// grammar accepts every shape; which shapes a clause may use is decided by
// the lowering.
//
// `expr_height` on a chain is the greatest height of the expressions inside
// it (0 when none), so an expression holding the chain can bound its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/parser/expr.h"
#include "query/parser/ident.h"
#include "query/parser/span.h"

namespace velkor::query {

enum class ShortestKind : uint8_t { kShortestPath = 0, kAllShortestPaths = 1, kPlain = 2 };

enum class RelDirection : uint8_t { kOutgoing = 0, kIncoming = 1, kUndirected = 2 };

// The upper bound value that stands for "no upper bound".
inline constexpr uint32_t kOpenUpperBound = 4294967295U;

struct RangeBound {
  enum class Kind : uint8_t { kLiteral = 0, kParameter = 1 };
  Kind kind = Kind::kLiteral;
  uint32_t value = 0;   // kLiteral
  std::string name;     // kParameter, without `$`
};

// Both bounds are filled once a range is present; an omitted lower bound is
// 1 and an omitted upper bound kOpenUpperBound.
struct LengthRange {
  RangeBound lower;
  RangeBound upper;
};

// Labels in written order; `any` is true for the any-of form `:A|B` and
// false for one label or the all-of form `:A:B`. Empty when none written.
struct LabelExpr {
  std::vector<Ident> labels;
  bool any = false;
};

struct PatternProperties {
  enum class Kind : uint8_t { kMap = 0, kParameter = 1, kNone = 2 };
  Kind kind = Kind::kNone;
  std::vector<MapEntry> entries;  // kMap
  std::string parameter;          // kParameter, without `$`
  Span span;                      // the map literal or the parameter token
};

struct NodePattern {
  std::optional<Ident> variable;
  LabelExpr labels;
  PatternProperties properties;
  Span span;
};

struct RelationshipPattern {
  std::optional<Ident> variable;
  std::vector<Ident> types;  // alternatives; empty means any type
  RelDirection direction = RelDirection::kUndirected;
  std::optional<LengthRange> range;
  PatternProperties properties;
  Span span;
};

struct PatternStep {
  RelationshipPattern relationship;
  NodePattern node;
};

struct PatternChain {
  NodePattern start;
  std::vector<PatternStep> steps;
  Span span;
  uint32_t expr_height = 0;
};

struct PathPattern {
  std::optional<Ident> variable;
  ShortestKind kind = ShortestKind::kPlain;
  PatternChain chain;
  Span span;
};

}  // namespace velkor::query
