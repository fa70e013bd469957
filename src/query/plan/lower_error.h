// File: query/plan/lower_error.h
//
// LowerError: why a parsed query cannot become a plan. The first error ends
// lowering; there is no error list and no recovery. Its text form is
// "{kind}: {message} at {span}", which the statement runner shows behind
// "Cypher lower error: ".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "query/parser/span.h"

namespace velkor::query::plan {

enum class LowerErrorKind : uint8_t {
  kBindingNotFound = 0,
  kDoubleBinding,
  kUnsupportedFeature,
  kInvalidPattern,
  kInvalidUnion,  // reserved; no lowering step reports it
  kColumnNameConflict,  // two columns of one WITH or RETURN share a name
  kInvalidClauseComposition,  // a statement ends in a clause that only reads
};

// "BindingNotFound", "DoubleBinding", ...
std::string_view lower_error_kind_name(LowerErrorKind kind);

struct LowerError {
  LowerErrorKind kind = LowerErrorKind::kInvalidPattern;
  std::string message;
  Span span;

  // "{kind}: {message} at [start..end)".
  std::string to_string() const;

  static LowerError make(LowerErrorKind kind, std::string message, Span span) {
    return LowerError{kind, std::move(message), span};
  }
  friend bool operator==(const LowerError&, const LowerError&) = default;
};

}  // namespace velkor::query::plan
