// Object fetch for the snapshot reads: every table and side-car is read
// whole, through the byte cache when the snapshot carries one.
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"
#include "storage/namespace_paths.h"
#include "storage/sst/bloom_sidecar.h"

namespace velkor::storage {
namespace {

// A manifest is input: a relative path must name an object below the
// namespace root, never the root itself, a sibling or an absolute path.
bool inside_namespace(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view segment = relative.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

StorageResult<std::string> Snapshot::sst_object_path(std::string_view relative) const {
  if (!inside_namespace(relative)) {
    return core::Err(StorageError::corrupted(std::string(relative), "table path leaves the namespace"));
  }
  // Encoded once, from the raw prefix, namespace and relative path, exactly
  // as the writers name the objects.
  return object_path(view_.ns.location, {relative}).text();
}

StorageResult<SharedBytes> Snapshot::fetch_object_inner(const std::string& path, std::string* buffer) const {
  if (sst_cache_) {
    if (SharedBytes hit = sst_cache_->lookup(path)) return hit;
  }
  auto parsed = ObjectPath::parse(path);
  if (!parsed.ok()) return core::Err(StorageError(std::move(parsed).error()));
  GetOptions options;
  options.buffer = buffer;
  auto got = view_.ns.store->get(*parsed, options);
  if (!got.ok()) return core::Err(StorageError(std::move(got).error()));
  SharedBytes bytes = make_shared_bytes(std::move(got->bytes));
  if (sst_cache_) sst_cache_->insert(path, bytes);
  return bytes;
}

StorageResult<SharedBytes> Snapshot::fetch_object_cached(const SstDescriptor& table) const {
  VELKOR_TRY(check_read_deadline());
  VELKOR_ASSIGN_OR_RETURN(std::string path, sst_object_path(table.path));
  return fetch_object_inner(path);
}

StorageResult<bool> Snapshot::probe_sst_bloom(const SstDescriptor& table, const core::NodeId& key,
                                              std::string* buffer) const {
  if (!table.bloom) return true;
  VELKOR_ASSIGN_OR_RETURN(std::string path, sst_object_path(table.bloom->path));
  // A side-car is immutable: once its checksum has been verified, its
  // bytes serve every later probe of this cache as they lie, uncopied.
  if (sst_cache_) {
    if (auto filter = sst_cache_->bloom_memo.get(path)) return filter->probe(key.data());
  }
  VELKOR_ASSIGN_OR_RETURN(SharedBytes bytes, fetch_object_inner(path, buffer));
  VELKOR_ASSIGN_OR_RETURN(CheckedBloomSidecar filter, check_bloom_sidecar(table.bloom->path, std::move(bytes)));
  bool may_hold = filter.probe(key.data());
  if (sst_cache_) sst_cache_->bloom_memo.insert(path, std::make_shared<const CheckedBloomSidecar>(std::move(filter)));
  return may_hold;
}

}  // namespace velkor::storage
