// File: core/core_error.h
//
// CoreError: the error value of the data model. A broken schema or naming
// rule (Schema), a value of the wrong type (Type), an identifier that does not
// parse or is not allowed (InvalidId), or a broken internal invariant
// (Invariant). Other layers wrap it in a case of their own.
#pragma once

#include <string>
#include <string_view>

namespace velkor::core {

class CoreError {
 public:
  // Stored values are never renumbered: the order is the debug order.
  enum class Kind : unsigned char { kSchema = 0, kType = 1, kInvalidId = 2, kInvariant = 3 };

  CoreError() = default;
  CoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static CoreError schema(std::string text) { return {Kind::kSchema, std::move(text)}; }
  static CoreError type(std::string text) { return {Kind::kType, std::move(text)}; }
  static CoreError invalid_id(std::string text) { return {Kind::kInvalidId, std::move(text)}; }
  static CoreError invariant(std::string text) { return {Kind::kInvariant, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The case's own text, without the case prefix.
  const std::string& text() const { return text_; }

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  Kind kind_ = Kind::kInvariant;
  std::string text_;
};

// The case name: "Schema", "Type", "InvalidId" or "Invariant".
std::string_view core_error_kind_name(CoreError::Kind kind);

// Display form, e.g. "schema error: property name must be non-empty".
std::string core_error_message(const CoreError& error);

// Debug form: the case name and the debug-quoted text, e.g.
// InvalidId("ab"); `multiline` puts the text on its own indented line.
std::string core_error_debug(const CoreError& error, bool multiline = false);

}  // namespace velkor::core
