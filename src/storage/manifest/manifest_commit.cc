#include "storage/manifest/manifest_commit.h"

#include <limits>

#include "storage/manifest/manifest_loader.h"
#include "storage/namespace_paths.h"

namespace velkor::storage {
namespace {

constexpr uint64_t kClaimLossLimit = 7;

bool already_exists(const StorageError& e) { return e.is_store(StoreError::Kind::kAlreadyExists); }

// A body name of its own for one publication attempt, beside vN.json.
ObjectPath attempt_body_path(const NamespaceLocation& location, uint64_t version) {
  return object_path(location, {"manifest", "v" + number_name(version) + "-" + core::format_node_id(core::NodeId::new_v7()) + ".json"});
}

// Writes the body under a name of this attempt's own (a taken name only
// means another attempt drew the same id: draw again).
StorageResult<ObjectPath> put_own_body(const NamespaceStore& ns, uint64_t version, const std::string& bytes) {
  constexpr int kAttempts = 4;
  for (int i = 1;; ++i) {
    ObjectPath own = attempt_body_path(ns.location, version);
    auto put = put_if_absent(ns, own, bytes);
    if (put.ok()) return own;
    if (!already_exists(put.error()) || i == kAttempts) return core::Err(std::move(put).error());
  }
}

// Writes the body at vN.json, or under a name of its own when that name is
// taken. Returns the path written.
StorageResult<ObjectPath> put_body(const NamespaceStore& ns, uint64_t version, const std::string& bytes) {
  ObjectPath path = manifest_body_path(ns.location, version);
  auto put = put_if_absent(ns, path, bytes);
  if (put.ok()) return path;
  if (!already_exists(put.error())) return core::Err(std::move(put).error());
  return put_own_body(ns, version, bytes);
}

}  // namespace

StorageResult<PutResult> put_if_absent(const NamespaceStore& ns, const ObjectPath& path, std::string_view bytes) {
  VELKOR_ASSIGN_OR_RETURN(PutResult result, ns.store->put(path, bytes, PutOptions{PutMode::create()}));
  return result;
}

StorageResult<void> write_current_hint(const NamespaceStore& ns, std::string_view bytes) {
  VELKOR_TRY(ns.store->put(current_manifest_path(ns.location), bytes));
  return {};
}

Manifest next_manifest(const Manifest& base, const core::Uuid& writer_id) {
  Manifest next = base;
  next.version = base.version + 1;
  next.writer_id = writer_id;
  next.created_at = core::utc_now();
  return next;
}

StorageResult<ManifestPointer> write_manifest_body(const NamespaceStore& ns, const WriterIdentity& writer,
                                                   const LoadedManifest& base, const Manifest& next) {
  const Manifest& b = base.manifest;
  if (b.epoch > writer.epoch) return core::Err(StorageError::fenced(writer.epoch, b.epoch));
  if (next.version != b.version + 1) {
    return core::Err(StorageError::invariant("new manifest version " + std::to_string(next.version) + " must be " +
                                             std::to_string(b.version + 1) + " (base + 1)"));
  }
  if (next.epoch < b.epoch) {
    return core::Err(StorageError::invariant("new epoch " + epoch_text(next.epoch) +
                                             " cannot regress below base epoch " + epoch_text(b.epoch)));
  }
  const std::string bytes = encode_manifest(next);
  const ObjectPath path = manifest_body_path(ns.location, next.version);
  auto put = put_if_absent(ns, path, bytes);
  if (put.ok()) return ManifestPointer{next.version, next.epoch, path.text()};
  if (!already_exists(put.error())) return core::Err(std::move(put).error());

  VELKOR_ASSIGN_OR_RETURN(LoadedManifest current, load_manifest(ns));
  if (current.manifest.epoch > writer.epoch) {
    return core::Err(StorageError::fenced(writer.epoch, current.manifest.epoch));
  }
  if (current.pointer.version >= next.version) {
    return core::Err(StorageError::manifest_commit_cas(b.version, next.version));
  }
  // The body name is taken but the version is unpublished: an orphan body
  // (or one still in flight). The pointer decides who publishes; write ours
  // under a name of its own.
  VELKOR_ASSIGN_OR_RETURN(ObjectPath own, put_own_body(ns, next.version, bytes));
  return ManifestPointer{next.version, next.epoch, own.text()};
}

StorageResult<LoadedManifest> publish_manifest_pointer(const NamespaceStore& ns, const WriterIdentity& writer,
                                                       const LoadedManifest& base, Manifest next,
                                                       ManifestPointer pointer) {
  const std::string bytes = encode_manifest_pointer(pointer);
  auto put = put_if_absent(ns, manifest_pointer_path(ns.location, pointer.version), bytes);
  if (!put.ok()) {
    if (!already_exists(put.error())) return core::Err(std::move(put).error());
    VELKOR_ASSIGN_OR_RETURN(LoadedManifest current, load_manifest(ns));
    if (current.manifest.epoch > writer.epoch) {
      return core::Err(StorageError::fenced(writer.epoch, current.manifest.epoch));
    }
    return core::Err(StorageError::manifest_commit_cas(base.manifest.version, current.pointer.version));
  }
  // Published. The hint only speeds up loading an unlisted namespace; a
  // failure to refresh it must not report a published version as failed.
  (void)write_current_hint(ns, bytes);
  return build_loaded_manifest(std::move(pointer), std::move(put->e_tag), std::move(put->version), std::move(next));
}

StorageResult<LoadedManifest> commit_manifest(const NamespaceStore& ns, const WriterIdentity& writer,
                                              const LoadedManifest& base, Manifest next) {
  VELKOR_ASSIGN_OR_RETURN(ManifestPointer pointer, write_manifest_body(ns, writer, base, next));
  return publish_manifest_pointer(ns, writer, base, std::move(next), std::move(pointer));
}

StorageResult<LoadedManifest> bootstrap_namespace(const NamespaceStore& ns, const core::Uuid& writer_id) {
  const ObjectPath pointer_path = manifest_pointer_path(ns.location, 0);
  auto already_bootstrapped = [&] {
    return StorageError::precondition("namespace '" + ns.location.ns + "' already bootstrapped: pointer " +
                                      pointer_path.text() + " exists");
  };
  // Checked first so that a namespace with a pointer gets no new object; the
  // create-if-absent put below still decides a race.
  if (ns.store->head(pointer_path).ok()) return core::Err(already_bootstrapped());
  Manifest m;
  m.writer_id = writer_id;
  m.created_at = core::utc_now();
  // An existing v0 body is left as it is; ours goes beside it, so the
  // pointer names exactly the manifest this call returns.
  VELKOR_ASSIGN_OR_RETURN(ObjectPath body, put_body(ns, 0, encode_manifest(m)));
  ManifestPointer pointer{0, 0, body.text()};
  const std::string bytes = encode_manifest_pointer(pointer);
  auto put = put_if_absent(ns, pointer_path, bytes);
  if (!put.ok()) {
    if (already_exists(put.error())) return core::Err(already_bootstrapped());
    return core::Err(std::move(put).error());
  }
  (void)write_current_hint(ns, bytes);
  return build_loaded_manifest(std::move(pointer), std::move(put->e_tag), std::move(put->version), std::move(m));
}

StorageResult<ClaimedWriter> claim_writer(const NamespaceStore& ns) {
  std::optional<uint64_t> last_lost_base;
  uint64_t losses = 0;
  for (;;) {
    VELKOR_ASSIGN_OR_RETURN(LoadedManifest loaded, load_manifest(ns));
    const uint64_t base_version = loaded.manifest.version;
    const uint64_t base_epoch = loaded.manifest.epoch;
    // The published version records an id of its own; the session keeps
    // another, so the two can be told apart.
    Manifest next = next_manifest(loaded.manifest, core::NodeId::new_v7());
    next.epoch = base_epoch + 1;
    const WriterIdentity publisher{core::NodeId::new_v7(), base_epoch};
    auto committed = commit_manifest(ns, publisher, loaded, std::move(next));
    if (committed.ok()) {
      return ClaimedWriter{std::move(committed).value(), WriterIdentity{publisher.writer_id, base_epoch + 1}};
    }
    if (committed.error().kind() != StorageError::Kind::kManifestCommitCas) return core::Err(std::move(committed).error());
    if (last_lost_base == base_version) {
      if (++losses > kClaimLossLimit) {
        const uint64_t orphan = base_version == std::numeric_limits<uint64_t>::max() ? base_version : base_version + 1;
        return core::Err(StorageError::orphan_manifest_body(orphan));
      }
    } else {
      last_lost_base = base_version;
      losses = 0;
    }
  }
}

}  // namespace velkor::storage
