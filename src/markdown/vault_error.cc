/*
 * Builds the loader's errors and renders them as text. Errors of the walk nest through cause_,
 * while storage errors keep their StorageError and put its message into their own text. message()
 * therefore shows one level, and chain() follows the causes inwards.
 */
#include "markdown/vault_error.h"

namespace velkor::markdown {

VaultError VaultError::file_system(std::string detail) {
  VaultError e;
  e.kind_ = Kind::kFileSystem;
  e.text_ = std::move(detail);
  return e;
}

VaultError VaultError::read_note(std::string path, VaultError cause) {
  VaultError e;
  e.kind_ = Kind::kReadNote;
  e.text_ = std::move(path);
  // Held by pointer because a class cannot contain itself by value; copies of the error share this
  // one immutable cause.
  e.cause_ = std::make_shared<const VaultError>(std::move(cause));
  return e;
}

VaultError VaultError::walk(std::string root, VaultError cause) {
  VaultError e;
  e.kind_ = Kind::kWalk;
  e.text_ = std::move(root);
  e.cause_ = std::make_shared<const VaultError>(std::move(cause));
  return e;
}

VaultError VaultError::scan_nodes(std::string label, storage::StorageError error) {
  // The converting constructor fills storage_, which message() dereferences unchecked for this
  // kind; only then is its kStorage replaced.
  VaultError e(std::move(error));
  e.kind_ = Kind::kScanNodes;
  e.text_ = std::move(label);
  return e;
}

VaultError VaultError::scan_edges(std::string edge_type, storage::StorageError error) {
  VaultError e(std::move(error));
  e.kind_ = Kind::kScanEdges;
  e.text_ = std::move(edge_type);
  return e;
}

VaultError VaultError::stage_note(std::string path, storage::StorageError error) {
  VaultError e(std::move(error));
  e.kind_ = Kind::kStageNote;
  e.text_ = std::move(path);
  return e;
}

std::string VaultError::message() const {
  switch (kind_) {
    case Kind::kFileSystem:
      return text_;
    case Kind::kReadNote:
      return "reading " + text_;
    case Kind::kWalk:
      return "walking vault at " + text_;
    case Kind::kScanNodes:
      return "scan " + text_ + " nodes: " + storage_->message();
    case Kind::kScanEdges:
      return "scan " + text_ + " edges: " + storage_->message();
    case Kind::kStorage:
      return storage_->message();
    case Kind::kStageNote:
      return "note " + text_ + ": " + storage_->message();
  }
  return text_;
}

std::string VaultError::chain() const {
  std::string out = message();
  // A walk of "v" that fails on "v/a.md" with "denied" gives "walking vault at v: reading v/a.md:
  // denied".
  for (const VaultError* c = cause(); c != nullptr; c = c->cause()) out += ": " + c->message();
  return out;
}

}  // namespace velkor::markdown
