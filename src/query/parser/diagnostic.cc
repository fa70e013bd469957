/*
 * Renders parse errors as text, looking up the code's name in a fixed table and joining it with
 * message and span.
 */
#include "query/parser/diagnostic.h"

#include <array>

namespace velkor::query {

std::string_view diagnostic_code_name(DiagnosticCode code) {
  // Indexed by the enum's numeric value, so entries must keep DiagnosticCode order: kInvalidNumber
  // = 4 picks the fifth, "InvalidNumber".
  static constexpr std::array<std::string_view, 12> kNames = {
      "UnexpectedToken", "UnboundedVariableLength", "ReservedKeyword",
      "UnterminatedString", "InvalidNumber", "UnsupportedFeature",
      "MergeMultiLabel", "OptionalVariableLength", "InvalidEscape",
      "UnexpectedEof", "DuplicateAlias", "RecursionLimit",
  };
  return kNames[static_cast<size_t>(code)];
}

std::string diagnostic_display(const Diagnostic& diagnostic) {
  std::string out = "Cypher parse error [";
  out += diagnostic_code_name(diagnostic.code);
  out += "]: ";
  out += diagnostic.message;
  out += " at ";
  out += span_text(diagnostic.span);
  return out;
}

}  // namespace velkor::query
