// File: query/exec/exec_error.cc
#include "query/exec/exec_error.h"

#include <utility>

namespace velkor::query {

std::string EvalError::text() const { return "EvalError: " + message + " at " + span_text(span); }

EvalError eval_error(std::string message, const Span& span) {
  EvalError e;
  e.message = std::move(message);
  e.span = span;
  return e;
}

// Keeps the Eval case even when error.cause is set; exec_error_from_eval() does the unwrapping. It
// must build through the default constructor: the EvalError constructor leads back here and would
// recurse without end.
ExecError ExecError::eval(EvalError error) {
  ExecError e;
  e.kind_ = Kind::kEval;
  e.payload_ = std::move(error);
  return e;
}

ExecError ExecError::storage(storage::StorageError error) {
  ExecError e;
  e.kind_ = Kind::kStorage;
  e.payload_ = std::move(error);
  return e;
}

ExecError ExecError::runtime(std::string message) {
  ExecError e;
  e.kind_ = Kind::kRuntime;
  e.payload_ = std::move(message);
  return e;
}

ExecError ExecError::constraint(std::string message) {
  ExecError e;
  e.kind_ = Kind::kConstraint;
  e.payload_ = std::move(message);
  return e;
}

ExecError ExecError::timeout() {
  ExecError e;
  e.kind_ = Kind::kTimeout;
  return e;
}

// The cap has its own field and payload_ stays empty, so message() gives "" here.
ExecError ExecError::row_cap(uint64_t cap) {
  ExecError e;
  e.kind_ = Kind::kRowCap;
  e.cap_ = cap;
  return e;
}

ExecError::ExecError(EvalError error) : ExecError(exec_error_from_eval(std::move(error))) {}

// Inside the class, `storage(...)` names the factory above, not the namespace.
ExecError::ExecError(storage::StorageError error) : ExecError(storage(std::move(error))) {}

// The returned reference must outlive the call, hence the static empty string.
const std::string& ExecError::message() const {
  static const std::string kEmpty;
  const std::string* s = std::get_if<std::string>(&payload_);
  return s != nullptr ? *s : kEmpty;
}

std::string ExecError::text() const {
  switch (kind_) {
    case Kind::kEval:
      // std::get throws when payload_ does not match kind_; the factories keep the two paired, so
      // a new one must set both.
      return std::get<EvalError>(payload_).text();
    case Kind::kStorage:
      return "storage: " + std::get<storage::StorageError>(payload_).message();
    case Kind::kRuntime:
      return "runtime: " + message();
    case Kind::kConstraint:
      return "constraint violation: " + message();
    case Kind::kTimeout:
      return "query exceeded the configured timeout";
    case Kind::kRowCap:
      return "query exceeded the configured row cap of " + std::to_string(cap_);
  }
  return "runtime: unknown error";
}

ExecError exec_error_from_eval(EvalError error) {
  // The cause is shared and const, so it is copied out, not moved.
  if (error.cause) return *error.cause;
  return ExecError::eval(std::move(error));
}

}  // namespace velkor::query
