/*
 * Renders a CoreError as text: a display form with a lowercase prefix and the raw text, and a
 * debug form with the case name and the quoted text.
 */
#include "core/core_error.h"

#include "core/debug_quote.h"

namespace velkor::core {

std::string_view core_error_kind_name(CoreError::Kind kind) {
  switch (kind) {
    case CoreError::Kind::kSchema: return "Schema";
    case CoreError::Kind::kType: return "Type";
    case CoreError::Kind::kInvalidId: return "InvalidId";
    case CoreError::Kind::kInvariant: return "Invariant";
  }
  // Reached only if the kind holds a value outside the four enumerators.
  return "Invariant";
}

std::string core_error_message(const CoreError& error) {
  // Stays empty for a value outside the enumerators, which leaves the text alone.
  std::string_view prefix;
  switch (error.kind()) {
    case CoreError::Kind::kSchema: prefix = "schema error: "; break;
    case CoreError::Kind::kType: prefix = "type error: "; break;
    case CoreError::Kind::kInvalidId: prefix = "invalid identifier: "; break;
    case CoreError::Kind::kInvariant: prefix = "invariant violation: "; break;
  }
  std::string out(prefix);
  out += error.text();
  return out;
}

std::string core_error_debug(const CoreError& error, bool multiline) {
  std::string out(core_error_kind_name(error.kind()));
  if (multiline) {
    out += "(\n    ";
    // Quoting escapes characters such as tabs and quotes, unlike the display form.
    append_debug_quoted(out, error.text());
    out += ",\n)";
  } else {
    out.push_back('(');
    append_debug_quoted(out, error.text());
    out.push_back(')');
  }
  return out;
}

}  // namespace velkor::core
