// File: query/exec/exec_error.h
//
// EvalError: the expression evaluator's error (message, the span of the
// expression at fault, and `unsupported`, set only for an unknown
// function), printed "EvalError: {message} at [start..end)".
//
// ExecError: the executors' error, one of six cases, each with one fixed
// message:
//   Eval        the EvalError's own text
//   Storage     "storage: {storage error message}"
//   Runtime     "runtime: {message}"
//   Constraint  "constraint violation: {message}"
//   Timeout     "query exceeded the configured timeout"
//   RowCap      "query exceeded the configured row cap of {cap}"
//
// An EvalError may carry the ExecError of work that an evaluation hook did
// on the evaluator's behalf (a subquery that timed out or failed to read);
// exec_error_from_eval hands that original error back so that it reaches the
// caller in its own case.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "query/parser/span.h"
#include "storage/storage_error.h"

namespace velkor::query {

class ExecError;

struct EvalError {
  std::string message;
  Span span;
  bool unsupported = false;
  // Set only by evaluation hooks (query/exec/expr_eval.h) whose own work
  // failed outside expression evaluation.
  std::shared_ptr<const ExecError> cause;

  // "EvalError: {} at {}".
  std::string text() const;
};

EvalError eval_error(std::string message, const Span& span);

class ExecError {
 public:
  enum class Kind : unsigned char { kEval = 0, kStorage, kRuntime, kConstraint, kTimeout, kRowCap };

  static ExecError eval(EvalError error);
  static ExecError storage(storage::StorageError error);
  static ExecError runtime(std::string message);
  static ExecError constraint(std::string message);
  static ExecError timeout();
  static ExecError row_cap(uint64_t cap);

  // An EvalError becomes the Eval case (or its carried cause).
  ExecError(EvalError error);
  ExecError(storage::StorageError error);

  Kind kind() const { return kind_; }
  // The payload of the Eval case, else null.
  const EvalError* eval_error() const { return std::get_if<EvalError>(&payload_); }
  // The payload of the Storage case, else null.
  const storage::StorageError* storage_error() const {
    return std::get_if<storage::StorageError>(&payload_);
  }
  // The message of the Runtime and Constraint cases ("" otherwise).
  const std::string& message() const;
  uint64_t cap() const { return cap_; }

  // The fixed message of the case.
  std::string text() const;

 private:
  ExecError() = default;
  Kind kind_ = Kind::kRuntime;
  std::variant<std::monostate, EvalError, storage::StorageError, std::string> payload_;
  uint64_t cap_ = 0;
};

// The Eval case, or the error a hook stored in `error.cause`.
ExecError exec_error_from_eval(EvalError error);

}  // namespace velkor::query
