/*
 * Turns a lowering error into text, with the kind's name looked up first and the message and span
 * appended to it.
 */
#include "query/plan/lower_error.h"

namespace velkor::query::plan {

// The views point at string literals, so they outlive the error.
std::string_view lower_error_kind_name(LowerErrorKind kind) {
  switch (kind) {
    case LowerErrorKind::kBindingNotFound: return "BindingNotFound";
    case LowerErrorKind::kDoubleBinding: return "DoubleBinding";
    case LowerErrorKind::kUnsupportedFeature: return "UnsupportedFeature";
    case LowerErrorKind::kInvalidPattern: return "InvalidPattern";
    case LowerErrorKind::kInvalidUnion: return "InvalidUnion";
    case LowerErrorKind::kColumnNameConflict: return "ColumnNameConflict";
    case LowerErrorKind::kInvalidClauseComposition: return "InvalidClauseComposition";
  }
  // Reached only by a value outside the enumerators; having no default above lets compilers warn
  // about a kind without a case.
  return "InvalidPattern";
}

std::string LowerError::to_string() const {
  std::string out(lower_error_kind_name(kind));
  out += ": ";
  out += message;
  out += " at ";
  out += span_text(span);
  return out;
}

}  // namespace velkor::query::plan
