// File: storage/storage_error.h
//
// StorageError: the one error value of every storage operation of a
// namespace (object-store access, manifest loading and commit, WAL segments,
// snapshots, flushes). Fourteen cases, each with one fixed message; five wrap
// a lower layer's error unchanged and expose it as their cause:
//
//   kObjectStore  "object store error: {}"           wraps StoreError
//   kPath         "invalid object store path: {}"    wraps PathError
//   kJson         "json error: {}"                   wraps core::JsonError
//   kIo           "io error: {}"                     wraps IoError
//   kManifestCommitCas {expected, found}
//                 "manifest commit lost CAS race; expected version {}, found {}"
//   kPointerResolveStale "manifest pointer resolution is temporarily stale; retry"
//   kPrecondition "precondition failed: {}"
//   kTimeout      "read query exceeded its deadline"
//   kManifestNotFound "manifest version {} not found"
//   kFenced {mine, current} "writer fenced: local epoch {}, current epoch {}"
//   kOrphanManifestBody {version} "orphan manifest body blocks claim: a body
//                 exists at version {} but the pointer never advanced to it"
//   kCorrupted {path, detail} "corrupted artefact at {}: {}"
//   kInvariant    "invariant violation: {}"
//   kCore         "core error: {}"                   wraps core::CoreError
//
// Each wrapped error converts implicitly, so `return core::Err(store_error)`
// inside a function returning Result<T, StorageError> wraps it.
//
// Thread safety: a plain value; copy and move freely between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/core_error.h"
#include "core/json_error.h"
#include "core/node_id.h"
#include "core/result.h"
#include "storage/store/object_path.h"
#include "storage/store/store_error.h"

namespace velkor::storage {

// An operating-system input/output failure outside the object store.
struct IoError {
  int code = 0;         // errno, 0 when none
  std::string message;  // e.g. "No such file or directory (os error 2)"
  friend bool operator==(const IoError&, const IoError&) = default;
};

// The epoch's printed form, "e7".
std::string epoch_text(uint64_t epoch);

class StorageError {
 public:
  enum class Kind : unsigned char {
    kObjectStore = 0,
    kPath = 1,
    kJson = 2,
    kIo = 3,
    kManifestCommitCas = 4,
    kPointerResolveStale = 5,
    kPrecondition = 6,
    kTimeout = 7,
    kManifestNotFound = 8,
    kFenced = 9,
    kOrphanManifestBody = 10,
    kCorrupted = 11,
    kInvariant = 12,
    kCore = 13,
  };

  StorageError() = default;
  StorageError(StoreError e) : kind_(Kind::kObjectStore), cause_(std::move(e)) {}
  StorageError(PathError e) : kind_(Kind::kPath), cause_(std::move(e)) {}
  StorageError(core::JsonError e) : kind_(Kind::kJson), cause_(std::move(e)) {}
  // A stored record that does not decode, named so its owner can be found:
  // "json error: node {id}: property `d`: invalid unicode code point ...".
  static StorageError undecodable_node(const core::NodeId& id, core::JsonError e);
  static StorageError undecodable_edge(std::string_view edge_type, const core::NodeId& src,
                                       const core::NodeId& dst, core::JsonError e);
  StorageError(IoError e) : kind_(Kind::kIo), cause_(std::move(e)) {}
  StorageError(core::CoreError e) : kind_(Kind::kCore), cause_(std::move(e)) {}

  static StorageError manifest_commit_cas(uint64_t expected, uint64_t found);
  static StorageError pointer_resolve_stale();
  static StorageError precondition(std::string text);
  static StorageError timeout();
  static StorageError manifest_not_found(uint64_t version);
  static StorageError fenced(uint64_t mine, uint64_t current);
  static StorageError orphan_manifest_body(uint64_t version);
  static StorageError corrupted(std::string path, std::string detail);
  static StorageError invariant(std::string text);

  Kind kind() const { return kind_; }
  // The object store's error when this is kObjectStore, else null.
  const StoreError* store_error() const { return std::get_if<StoreError>(&cause_); }
  const PathError* path_error() const { return std::get_if<PathError>(&cause_); }
  const core::JsonError* json_error() const { return std::get_if<core::JsonError>(&cause_); }
  const IoError* io_error() const { return std::get_if<IoError>(&cause_); }
  const core::CoreError* core_error() const { return std::get_if<core::CoreError>(&cause_); }
  bool has_cause() const { return !std::holds_alternative<std::monostate>(cause_); }
  // The wrapped cause's own message ("" when there is none).
  std::string cause_message() const;

  // True for kObjectStore wrapping the given store error kind.
  bool is_store(StoreError::Kind kind) const { return store_error() && store_error()->kind() == kind; }

  // Payloads of the unwrapped cases (0 / empty when the case has none):
  // ManifestCommitCas {first: expected, second: found}; Fenced {mine,
  // current}; ManifestNotFound and OrphanManifestBody {version}.
  uint64_t first() const { return first_; }
  uint64_t second() const { return second_; }
  // Precondition / Invariant text, Corrupted path.
  const std::string& text() const { return text_; }
  // Corrupted detail.
  const std::string& detail() const { return detail_; }

  std::string message() const;
  // Structural form: Timeout, Precondition("x"), Fenced { mine: 3, current: 4 };
  // `multiline` puts each field on its own line indented by four spaces.
  std::string debug(bool multiline = false) const;

  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  explicit StorageError(Kind kind) : kind_(kind) {}

  Kind kind_ = Kind::kInvariant;
  std::variant<std::monostate, StoreError, PathError, core::JsonError, IoError, core::CoreError> cause_;
  uint64_t first_ = 0;
  uint64_t second_ = 0;
  std::string text_;
  std::string detail_;
};

template <class T>
using StorageResult = core::Result<T, StorageError>;

}  // namespace velkor::storage
