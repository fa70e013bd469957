// File: storage/sst/sst_error.h
//
// The error value of the sorted-table encoders and decoders. Writers report
// every failure of their own as an invariant violation; readers report a
// damaged object as corrupted {path, detail}; a record or property text that
// does not parse is a JSON error. Each case renders one fixed message:
//   "corrupted artefact at {path}: {detail}"
//   "invariant violation: {text}"
//   "json error: {text}"
//
// These three cases are a subset of the storage layer's error; the factory
// functions below are the only way table code builds an error, so the type
// they return can change without touching the callers.
#pragma once

#include <string>
#include <utility>

#include "core/result.h"

namespace velkor::storage {

class SstError {
 public:
  enum class Kind : unsigned char { kCorrupted = 0, kInvariant = 1, kJson = 2 };

  SstError() = default;
  SstError(Kind kind, std::string path, std::string text)
      : kind_(kind), path_(std::move(path)), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  // The artefact path of a corruption ("<edges>", "<in-memory>", a side-car path).
  const std::string& path() const { return path_; }
  // The detail of a corruption, or the text of the other cases.
  const std::string& text() const { return text_; }

  // The rendered form, e.g. "corrupted artefact at <edges>: edge SST header magic mismatch".
  std::string message() const {
    switch (kind_) {
      case Kind::kCorrupted: return "corrupted artefact at " + path_ + ": " + text_;
      case Kind::kInvariant: return "invariant violation: " + text_;
      case Kind::kJson: return "json error: " + text_;
    }
    return text_;
  }

  friend bool operator==(const SstError&, const SstError&) = default;

 private:
  Kind kind_ = Kind::kInvariant;
  std::string path_;
  std::string text_;
};

template <class T>
using SstResult = core::Result<T, SstError>;

inline SstError sst_corrupted(std::string path, std::string detail) {
  return SstError(SstError::Kind::kCorrupted, std::move(path), std::move(detail));
}
inline SstError sst_invariant(std::string text) {
  return SstError(SstError::Kind::kInvariant, "", std::move(text));
}
inline SstError sst_json(std::string text) {
  return SstError(SstError::Kind::kJson, "", std::move(text));
}

}  // namespace velkor::storage
