#include "storage/manifest/manifest_loader.h"

#include <algorithm>
#include <limits>

#include "storage/namespace_paths.h"

namespace velkor::storage {
namespace {

uint64_t saturating_next(uint64_t n) { return n == std::numeric_limits<uint64_t>::max() ? n : n + 1; }

bool exists(const NamespaceStore& ns, const ObjectPath& path) { return ns.store->head(path).ok(); }

// The pointer manifest/current.json holds; nullopt when it is absent or
// unreadable (the hint only ever helps, so its failures are dropped).
std::optional<ManifestPointer> hinted_pointer(const NamespaceStore& ns) {
  auto hint = ns.store->get(current_manifest_path(ns.location));
  if (!hint.ok()) return std::nullopt;
  auto pointer = decode_manifest_pointer(hint->bytes);
  if (!pointer.ok()) return std::nullopt;
  return std::move(pointer).value();
}

std::optional<uint64_t> hinted_version(const NamespaceStore& ns) {
  std::optional<ManifestPointer> hinted = hinted_pointer(ns);
  if (!hinted) return std::nullopt;
  return hinted->version;
}

// Whether the body the hint names is in the store and is of the hint's
// version: the evidence that the hinted version was really published (a
// damaged hint names no such body).
bool hinted_body_exists(const NamespaceStore& ns, const ManifestPointer& hinted) {
  const ObjectPath body_path = object_path_from_text(hinted.manifest_path);
  const ObjectPath root = namespace_root(ns.location);
  if (!body_path.has_prefix(root) || body_path == root) return false;
  auto body = ns.store->get(body_path);
  if (!body.ok()) return false;
  auto manifest = decode_manifest(body->bytes);
  return manifest.ok() && manifest->version == hinted.version;
}

// When the listing names no pointer: p0, else the version the hint names
// (when its pointer exists). Failures here only leave the version unknown.
std::optional<uint64_t> fallback_version(const NamespaceStore& ns) {
  if (exists(ns, manifest_pointer_path(ns.location, 0))) return 0;
  std::optional<uint64_t> hinted = hinted_version(ns);
  if (hinted && exists(ns, manifest_pointer_path(ns.location, *hinted))) return hinted;
  return std::nullopt;
}

// Probes pN+1, pN+2, ... for pointers a listing missed; returns the newest.
StorageResult<uint64_t> probe_forward(const NamespaceStore& ns, uint64_t newest) {
  for (uint64_t found = 0;; ++found) {
    if (found == kPointerProbeLimit) return core::Err(StorageError::pointer_resolve_stale());
    const uint64_t next = saturating_next(newest);
    auto head = ns.store->head(manifest_pointer_path(ns.location, next));
    if (!head.ok()) {
      if (head.error().is_not_found()) return newest;
      return core::Err(std::move(head).error());
    }
    newest = next;
  }
}

// The hint is written only after its pointer, and pointers are never
// deleted: a hint naming a version above every pointer found, whose body is
// in the store, means the newer pointers were lost. Loading the older
// version would silently undo acknowledged commits, and a writer would then
// publish over them, so the load fails instead. A hinted pointer that
// exists after all (a listing and probe that raced a publication) just
// moves the newest version up; a hint whose body is not there is itself
// damaged and is passed over, as any unreadable hint.
StorageResult<uint64_t> check_against_hint(const NamespaceStore& ns, uint64_t newest) {
  std::optional<ManifestPointer> hinted = hinted_pointer(ns);
  if (!hinted || hinted->version <= newest) return newest;
  const ObjectPath pointer_path = manifest_pointer_path(ns.location, hinted->version);
  auto head = ns.store->head(pointer_path);
  if (head.ok()) return probe_forward(ns, hinted->version);
  if (!head.error().is_not_found()) return core::Err(std::move(head).error());
  if (!hinted_body_exists(ns, *hinted)) return newest;
  return core::Err(StorageError::corrupted(
      manifest_pointer_path(ns.location, newest + 1).text(),
      "manifest pointer missing: manifest/current.json names version " + std::to_string(hinted->version) +
          " but the newest pointer found is version " + std::to_string(newest) + " (" + pointer_path.text() +
          " is missing); refusing to open an older version over acknowledged commits"));
}

// A document that does not decode is damage of that object: the error
// names it, so that whoever reads the message knows which file to look at.
template <class T>
StorageResult<T> named_on_failure(const ObjectPath& path, core::Result<T, core::JsonError> decoded) {
  if (decoded.ok()) return std::move(decoded).value();
  return core::Err(StorageError::corrupted(path.text(), StorageError(std::move(decoded).error()).message()));
}

}  // namespace

std::optional<uint64_t> parse_pointer_name(std::string_view name) {
  if (name.size() < 6 || name.front() != 'p' || !name.ends_with(".json")) return std::nullopt;
  std::string_view digits = name.substr(1, name.size() - 6);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0 || value > (std::numeric_limits<uint64_t>::max() >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<uint64_t>(d);
  }
  return value;
}

StorageResult<LoadedManifest> load_manifest(const NamespaceStore& ns) {
  const NamespaceLocation& location = ns.location;
  VELKOR_ASSIGN_OR_RETURN(std::vector<ObjectMeta> listed, ns.store->list(manifest_pointer_prefix(location)));
  std::optional<uint64_t> newest;
  for (const ObjectMeta& meta : listed) {
    if (auto v = parse_pointer_name(meta.location.filename())) newest = std::max(newest.value_or(0), *v);
  }
  if (!newest) newest = fallback_version(ns);

  if (newest) {
    // Listings may lag behind writes: probe for pointers published since.
    VELKOR_ASSIGN_OR_RETURN(newest, probe_forward(ns, *newest));
    VELKOR_ASSIGN_OR_RETURN(newest, check_against_hint(ns, *newest));
  }

  const ObjectPath source =
      newest ? manifest_pointer_path(location, *newest) : current_manifest_path(location);
  VELKOR_ASSIGN_OR_RETURN(GetResult pointer_object, ns.store->get(source));
  VELKOR_ASSIGN_OR_RETURN(ManifestPointer pointer, named_on_failure(source, decode_manifest_pointer(pointer_object.bytes)));

  const ObjectPath body_path = object_path_from_text(pointer.manifest_path);
  const ObjectPath root = namespace_root(location);
  if (!body_path.has_prefix(root) || body_path == root) {
    return core::Err(StorageError::corrupted(
        source.text(), "manifest path " + pointer.manifest_path + " lies outside the namespace root " + root.text()));
  }
  auto body = ns.store->get(body_path);
  if (!body.ok()) {
    // A published pointer always has its body: a missing one is damage, not
    // an empty namespace (which the caller would bootstrap over).
    if (body.error().is_not_found()) {
      return core::Err(StorageError::corrupted(
          body_path.text(), "manifest body named by pointer version " + std::to_string(pointer.version) +
                                " is missing"));
    }
    return core::Err(std::move(body).error());
  }
  VELKOR_ASSIGN_OR_RETURN(Manifest manifest, named_on_failure(body_path, decode_manifest(body->bytes)));
  if (manifest.version != pointer.version) {
    return core::Err(StorageError::corrupted(
        body_path.text(), "manifest version " + std::to_string(manifest.version) + " does not match pointer version " +
                              std::to_string(pointer.version)));
  }
  return build_loaded_manifest(std::move(pointer), std::move(pointer_object.meta.e_tag),
                               std::move(pointer_object.meta.version), std::move(manifest));
}

}  // namespace velkor::storage
