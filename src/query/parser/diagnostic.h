// File: query/parser/diagnostic.h
//
// Diagnostic: the error record of the Cypher front end (lexer and parser).
// One failed parse yields exactly one diagnostic: a code, the message shown
// to the user, the byte span it is about and an optional hint that is kept
// with the error but not part of the user-facing message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "query/parser/span.h"

namespace velkor::query {

// Stored order is fixed; each code prints as its name.
enum class DiagnosticCode : uint8_t {
  kUnexpectedToken = 0,
  kUnboundedVariableLength = 1,  // declared; not raised by the front end
  kReservedKeyword = 2,
  kUnterminatedString = 3,
  kInvalidNumber = 4,
  kUnsupportedFeature = 5,       // declared; not raised by the front end
  kMergeMultiLabel = 6,          // declared; not raised by the front end
  kOptionalVariableLength = 7,   // declared; not raised by the front end
  kInvalidEscape = 8,
  kUnexpectedEof = 9,
  kDuplicateAlias = 10,          // declared; not raised by the front end
  kRecursionLimit = 11,
};

// "UnexpectedToken", "ReservedKeyword", ...
std::string_view diagnostic_code_name(DiagnosticCode code);

struct Diagnostic {
  std::string message;
  std::optional<std::string> hint;
  Span span;
  DiagnosticCode code = DiagnosticCode::kUnexpectedToken;

  static Diagnostic make(DiagnosticCode code, std::string message, Span span) {
    return Diagnostic{std::move(message), std::nullopt, span, code};
  }
};

// The statement runner's text: "Cypher parse error [{code}]: {message} at
// [{start}..{end})". The hint is left out.
std::string diagnostic_display(const Diagnostic& diagnostic);

}  // namespace velkor::query
