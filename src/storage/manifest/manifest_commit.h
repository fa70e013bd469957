// File: storage/manifest/manifest_commit.h
//
// The write side of the manifest protocol. Every change of a namespace's
// published state is a new version N+1:
//   1. create-if-absent put of the body manifest/v<N+1>.json;
//   2. create-if-absent put of the pointer manifest/pointer/p<N+1>.json
//      (the version is published once this object exists);
//   3. plain overwrite of the hint manifest/current.json with the pointer's
//      bytes.
// No published object is ever overwritten or deleted, and no lock is taken:
// the pointer name is the one-time slot writers race for, and the epoch in
// every manifest (raised by each writer claim) fences older writers.
//
// Two rules keep a failed publication from hurting later ones:
//   - a body name already taken by a body that no pointer published (a
//     writer that failed or lost after step 1) does not block the version:
//     the publisher writes its body under a name unique to its attempt
//     (manifest/v<N+1>-<uuid>.json) and its pointer names that body (loading
//     follows the pointer's manifest_path);
//   - a failure of step 3 does not fail the publication: the pointer is
//     authoritative, and loading finds it by listing or probing.
//
// Errors (StorageError): Fenced when the base or a reloaded manifest holds a
// newer epoch than the writer's; ManifestCommitCas when another writer
// published the version first; Invariant for a non-consecutive version or
// a regressing epoch; Precondition when bootstrapping a namespace that has a
// pointer; ObjectStore for store failures; OrphanManifestBody when a claim
// keeps losing on one base version.
//
// The callers serialise the publications of one writer session; nothing
// here holds state between calls. Thread safety: safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "core/node_id.h"
#include "storage/manifest/loaded_manifest.h"
#include "storage/storage_error.h"
#include "storage/store/store_uri.h"

namespace velkor::storage {

struct WriterIdentity {
  core::Uuid writer_id;
  uint64_t epoch = 0;  // "mine" in the fencing checks
  friend bool operator==(const WriterIdentity&, const WriterIdentity&) = default;
};

// A put with the create-if-absent condition; the store's error unchanged
// (already-exists included) inside ObjectStore.
StorageResult<PutResult> put_if_absent(const NamespaceStore& ns, const ObjectPath& path, std::string_view bytes);

// Overwrites manifest/current.json.
StorageResult<void> write_current_hint(const NamespaceStore& ns, std::string_view bytes);

// The base's successor: version + 1, the same epoch, `writer_id`, the
// current time, copies of everything else.
Manifest next_manifest(const Manifest& base, const core::Uuid& writer_id);

// Step 1; returns the pointer that publishes the body it wrote.
StorageResult<ManifestPointer> write_manifest_body(const NamespaceStore& ns, const WriterIdentity& writer,
                                                   const LoadedManifest& base, const Manifest& next);
// Steps 2 and 3; returns the new version.
StorageResult<LoadedManifest> publish_manifest_pointer(const NamespaceStore& ns, const WriterIdentity& writer,
                                                       const LoadedManifest& base, Manifest next,
                                                       ManifestPointer pointer);
// Steps 1 to 3.
StorageResult<LoadedManifest> commit_manifest(const NamespaceStore& ns, const WriterIdentity& writer,
                                              const LoadedManifest& base, Manifest next);

// Publishes version 0 (epoch 0, empty schema and lists) of an empty
// namespace; Precondition when its pointer p0 already exists.
StorageResult<LoadedManifest> bootstrap_namespace(const NamespaceStore& ns, const core::Uuid& writer_id);

struct ClaimedWriter {
  LoadedManifest manifest;
  WriterIdentity identity;
};

// Takes the namespace over as its writer: publishes the next version with
// the epoch raised by one (retrying at once a lost race that shows no newer
// epoch) and returns it with the identity to publish under from now on.
StorageResult<ClaimedWriter> claim_writer(const NamespaceStore& ns);

}  // namespace velkor::storage
