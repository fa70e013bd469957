// File: markdown/vault_error.h
//
// VaultError: the one error value of the vault loader. Each case renders
// one fixed message; the walk's cases keep the error that caused them, so
// the whole chain can be shown while a Python caller sees only the
// outermost message:
//
//   kFileSystem  {detail}            "{}"  (the platform's own text, as is)
//   kReadNote    {path}, cause       "reading {}"
//   kWalk        {root}, cause       "walking vault at {}"
//   kScanNodes   {label}, storage    "scan {} nodes: {}"
//   kScanEdges   {edge type}, storage "scan {} edges: {}"
//   kStorage     storage             "{}"  (the StorageError's message)
//   kStageNote   {path}, storage     "note {}: {}"  (its node was refused)
//
// Thread safety: a plain value; copy and move freely between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "storage/storage_error.h"

namespace velkor::markdown {

class VaultError {
 public:
  enum class Kind : unsigned char {
    kFileSystem = 0,
    kReadNote = 1,
    kWalk = 2,
    kScanNodes = 3,
    kScanEdges = 4,
    kStorage = 5,
    kStageNote = 6,
  };

  VaultError() = default;
  // A staging or commit failure during the load.
  VaultError(storage::StorageError e) : kind_(Kind::kStorage), storage_(std::move(e)) {}

  static VaultError file_system(std::string detail);
  static VaultError read_note(std::string path, VaultError cause);
  static VaultError walk(std::string root, VaultError cause);
  static VaultError scan_nodes(std::string label, storage::StorageError e);
  static VaultError scan_edges(std::string edge_type, storage::StorageError e);
  static VaultError stage_note(std::string path, storage::StorageError e);

  Kind kind() const { return kind_; }
  // The path, root, label or edge type the case names; the file-system text.
  const std::string& text() const { return text_; }
  // The wrapped error of kReadNote and kWalk, else null.
  const VaultError* cause() const { return cause_.get(); }
  const std::optional<storage::StorageError>& storage_error() const { return storage_; }

  // The outermost message only.
  std::string message() const;
  // The message followed by every cause's, joined by ": ".
  std::string chain() const;

 private:
  Kind kind_ = Kind::kFileSystem;
  std::string text_;
  std::shared_ptr<const VaultError> cause_;
  std::optional<storage::StorageError> storage_;
};

template <class T>
using VaultResult = core::Result<T, VaultError>;

}  // namespace velkor::markdown
