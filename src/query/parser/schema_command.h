// File: query/parser/schema_command.h
//
// Records of the five schema-command clauses: SHOW INDEXES / CONSTRAINTS,
// CREATE INDEX, CREATE CONSTRAINT ... IS UNIQUE, CREATE VECTOR INDEX and
// CREATE FULLTEXT INDEX. The front end only builds them; names are not
// checked against any schema here. The variables that the command syntax
// requires ((n:Label), n.prop) are read but not kept.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "query/parser/ident.h"
#include "query/parser/span.h"

namespace velkor::query {

enum class VectorMetric : uint8_t { kCosine = 0, kDot = 1, kEuclidean = 2 };

struct VectorIndexOptions {
  std::optional<uint64_t> r;
  std::optional<uint64_t> l_build;
  std::optional<float> alpha;
};

struct CreateVectorIndexClause {
  Ident name;
  Ident label;
  Ident property;
  VectorMetric metric = VectorMetric::kCosine;
  uint32_t dimension = 0;
  VectorIndexOptions options;
  Span span;
};

struct CreateFulltextIndexClause {
  Ident name;
  Ident label;
  std::vector<Ident> properties;  // at least one
  Span span;
};

struct CreateConstraintClause {
  std::optional<Ident> name;
  bool if_not_exists = false;
  Ident label;
  std::vector<Ident> properties;  // at least one
  Span span;
};

struct CreateIndexClause {
  std::optional<Ident> name;
  bool if_not_exists = false;
  Ident label;
  Ident property;
  Span span;
};

struct ShowClause {
  bool indexes = false;  // false: constraints
  Span span;
};

}  // namespace velkor::query
