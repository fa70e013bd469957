/*
 * Builds storage errors and renders them in two forms: message() gives a sentence for people,
 * debug() a structured form with the kind's name and its fields. Factories fill a few general
 * slots, two numbers and two strings, whose meaning depends on the kind, so a factory and the
 * cases for its kind in both renderers must agree on the slots. Kinds that wrap another error take
 * their text from that cause instead, through cause_message() for the sentence and cause_debug()
 * for the structured form.
 */
#include "storage/storage_error.h"

#include <vector>

#include "core/debug_quote.h"

namespace velkor::storage {
namespace {

// The switch has no default, so compilers that check enum switches can point out a new kind
// without a name. The empty result is reached only by a value outside the listed ones.
std::string_view kind_name(StorageError::Kind kind) {
  switch (kind) {
    case StorageError::Kind::kObjectStore: return "ObjectStore";
    case StorageError::Kind::kPath: return "Path";
    case StorageError::Kind::kJson: return "Json";
    case StorageError::Kind::kIo: return "Io";
    case StorageError::Kind::kManifestCommitCas: return "ManifestCommitCas";
    case StorageError::Kind::kPointerResolveStale: return "PointerResolveStale";
    case StorageError::Kind::kPrecondition: return "Precondition";
    case StorageError::Kind::kTimeout: return "Timeout";
    case StorageError::Kind::kManifestNotFound: return "ManifestNotFound";
    case StorageError::Kind::kFenced: return "Fenced";
    case StorageError::Kind::kOrphanManifestBody: return "OrphanManifestBody";
    case StorageError::Kind::kCorrupted: return "Corrupted";
    case StorageError::Kind::kInvariant: return "Invariant";
    case StorageError::Kind::kCore: return "Core";
  }
  return "";
}

std::string_view store_kind_name(StoreError::Kind kind) {
  switch (kind) {
    case StoreError::Kind::kGeneric: return "Generic";
    case StoreError::Kind::kNotFound: return "NotFound";
    case StoreError::Kind::kAlreadyExists: return "AlreadyExists";
    case StoreError::Kind::kPrecondition: return "Precondition";
    case StoreError::Kind::kNotModified: return "NotModified";
    case StoreError::Kind::kNotSupported: return "NotSupported";
  }
  return "";
}

using Field = std::pair<std::string_view, std::string>;

// Name { a: 1, b: 2 } or its multi-line form.
std::string record(std::string_view name, const std::vector<Field>& fields, bool multiline) {
  // Two fields on one line give Fenced { mine: 1, current: 2 }. The multi-line form puts each
  // field on its own line, indented by four spaces and ended by a comma, the last one included.
  std::string out(name);
  if (multiline) {
    out += " {\n";
    for (const Field& f : fields) out.append("    ").append(f.first).append(": ").append(f.second).append(",\n");
    return out + "}";
  }
  out += " { ";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out.append(fields[i].first).append(": ").append(fields[i].second);
  }
  return out + " }";
}

// Name(payload) or its multi-line form.
std::string tuple(std::string_view name, const std::string& payload, bool multiline) {
  // The payload is inserted as it stands, so callers quote strings first; numbers go in bare, as
  // in ManifestNotFound(7).
  if (!multiline) return std::string(name) + "(" + payload + ")";
  return std::string(name) + "(\n    " + payload + ",\n)";
}

// Tries each cause accessor in turn and renders the first that is not null; with no cause the
// result is empty. Nested records are always asked for on one line, even when the outer error is
// printed over several.
std::string cause_debug(const StorageError& e) {
  if (const StoreError* s = e.store_error()) {
    std::vector<Field> fields;
    // An empty store or path is left out of the record, while source is printed even when empty.
    if (!s->store().empty()) fields.emplace_back("store", core::debug_quote(s->store()));
    if (!s->path().empty()) fields.emplace_back("path", core::debug_quote(s->path()));
    fields.emplace_back("source", core::debug_quote(s->cause()));
    return record(store_kind_name(s->kind()), fields, false);
  }
  if (const PathError* p = e.path_error()) return core::debug_quote(p->message());
  if (const core::JsonError* j = e.json_error()) {
    return "Error(" + core::debug_quote(j->message) + ", line: " + std::to_string(j->line) +
           ", column: " + std::to_string(j->column) + ")";
  }
  if (const IoError* io = e.io_error()) {
    return record("Os", {{"code", std::to_string(io->code)}, {"message", core::debug_quote(io->message)}}, false);
  }
  if (const core::CoreError* c = e.core_error()) return core::core_error_debug(*c);
  return "";
}

}  // namespace

// Epoch 7 becomes e7.
std::string epoch_text(uint64_t epoch) { return "e" + std::to_string(epoch); }

// The first slot holds the expected version and the second the found one; message() and debug()
// read them in that order.
StorageError StorageError::manifest_commit_cas(uint64_t expected, uint64_t found) {
  StorageError e(Kind::kManifestCommitCas);
  e.first_ = expected;
  e.second_ = found;
  return e;
}
StorageError StorageError::pointer_resolve_stale() { return StorageError(Kind::kPointerResolveStale); }
StorageError StorageError::precondition(std::string text) {
  StorageError e(Kind::kPrecondition);
  e.text_ = std::move(text);
  return e;
}
StorageError StorageError::timeout() { return StorageError(Kind::kTimeout); }
StorageError StorageError::manifest_not_found(uint64_t version) {
  StorageError e(Kind::kManifestNotFound);
  e.first_ = version;
  return e;
}
// Here the same two slots hold the local epoch, then the current one. Swapping them would still
// compile but reverse both texts.
StorageError StorageError::fenced(uint64_t mine, uint64_t current) {
  StorageError e(Kind::kFenced);
  e.first_ = mine;
  e.second_ = current;
  return e;
}
StorageError StorageError::orphan_manifest_body(uint64_t version) {
  StorageError e(Kind::kOrphanManifestBody);
  e.first_ = version;
  return e;
}
// The path travels in text_, the slot that precondition and invariant use for their whole message;
// only the detail has a slot of its own.
StorageError StorageError::corrupted(std::string path, std::string detail) {
  StorageError e(Kind::kCorrupted);
  e.text_ = std::move(path);
  e.detail_ = std::move(detail);
  return e;
}
StorageError StorageError::invariant(std::string text) {
  StorageError e(Kind::kInvariant);
  e.text_ = std::move(text);
  return e;
}

// The plain counterpart of cause_debug: it probes the same causes in the same order but returns
// their unquoted text, which message() puts after a prefix.
std::string StorageError::cause_message() const {
  if (const StoreError* s = store_error()) return s->message();
  if (const PathError* p = path_error()) return p->message();
  if (const core::JsonError* j = json_error()) return j->to_string();
  if (const IoError* io = io_error()) return io->message;
  if (const core::CoreError* c = core_error()) return core::core_error_message(*c);
  return "";
}

std::string StorageError::message() const {
  // Both numbers are formatted before the switch for every kind, though only the version and epoch
  // cases use them.
  const std::string a = std::to_string(first_);
  const std::string b = std::to_string(second_);
  switch (kind_) {
    case Kind::kObjectStore: return "object store error: " + cause_message();
    case Kind::kPath: return "invalid object store path: " + cause_message();
    case Kind::kJson: return "json error: " + cause_message();
    case Kind::kIo: return "io error: " + cause_message();
    case Kind::kManifestCommitCas: return "manifest commit lost CAS race; expected version " + a + ", found " + b;
    case Kind::kPointerResolveStale: return "manifest pointer resolution is temporarily stale; retry";
    case Kind::kPrecondition: return "precondition failed: " + text_;
    case Kind::kTimeout: return "read query exceeded its deadline";
    case Kind::kManifestNotFound: return "manifest version " + a + " not found";
    case Kind::kFenced: return "writer fenced: local epoch " + a + ", current epoch " + b;
    case Kind::kOrphanManifestBody:
      return "orphan manifest body blocks claim: a body exists at version " + a +
             " but the pointer never advanced to it";
    case Kind::kCorrupted: return "corrupted artefact at " + text_ + ": " + detail_;
    case Kind::kInvariant: return "invariant violation: " + text_;
    case Kind::kCore: return "core error: " + cause_message();
  }
  return "";
}

std::string StorageError::debug(bool multiline) const {
  const std::string_view name = kind_name(kind_);
  switch (kind_) {
    // These two carry no data, so the bare name is printed, without brackets, in either form.
    case Kind::kPointerResolveStale:
    case Kind::kTimeout: return std::string(name);
    case Kind::kManifestCommitCas:
      return record(name, {{"expected", std::to_string(first_)}, {"found", std::to_string(second_)}}, multiline);
    case Kind::kFenced:
      return record(name, {{"mine", std::to_string(first_)}, {"current", std::to_string(second_)}}, multiline);
    case Kind::kOrphanManifestBody: return record(name, {{"version", std::to_string(first_)}}, multiline);
    case Kind::kCorrupted:
      return record(name, {{"path", core::debug_quote(text_)}, {"detail", core::debug_quote(detail_)}}, multiline);
    case Kind::kManifestNotFound: return tuple(name, std::to_string(first_), multiline);
    case Kind::kPrecondition:
    case Kind::kInvariant: return tuple(name, core::debug_quote(text_), multiline);
    // Takes the kinds that wrap a cause: ObjectStore, Path, Json, Io and Core. A new kind that
    // keeps its data in the slots needs its own case above, or its payload would come from
    // cause_debug and miss that data.
    default: return tuple(name, cause_debug(*this), multiline);
  }
}

// Adds the node's id as context to the JSON error, then wraps the result, so the text tells which
// node could not be decoded.
StorageError StorageError::undecodable_node(const core::NodeId& id, core::JsonError e) {
  return StorageError(core::json_error_within("node " + core::format_node_id(id), std::move(e)));
}

StorageError StorageError::undecodable_edge(std::string_view edge_type, const core::NodeId& src,
                                            const core::NodeId& dst, core::JsonError e) {
  // The context reads type, source, then destination: for type KNOWS it is edge KNOWS, the source
  // id, an arrow and the destination id.
  std::string what = "edge ";
  what.append(edge_type).append(" ").append(core::format_node_id(src)).append(" -> ").append(core::format_node_id(dst));
  return StorageError(core::json_error_within(what, std::move(e)));
}

}  // namespace velkor::storage
