#include "storage/store/object_store.h"

#include <algorithm>

namespace velkor::storage {

StoreResult<std::vector<ObjectMeta>> ObjectStore::list_with_offset(
    const std::optional<ObjectPath>& prefix, const ObjectPath& offset) {
  VELKOR_ASSIGN_OR_RETURN(std::vector<ObjectMeta> all, list(prefix));
  std::erase_if(all, [&](const ObjectMeta& m) { return !(offset < m.location); });
  return all;
}

StoreResult<std::string> ObjectStore::get_range(const ObjectPath& path, uint64_t start,
                                                uint64_t end) {
  GetOptions options;
  options.range = GetRange::bounded(start, end);
  VELKOR_ASSIGN_OR_RETURN(GetResult result, get(path, options));
  return std::move(result.bytes);
}

StoreResult<ObjectMeta> ObjectStore::head(const ObjectPath& path) {
  GetOptions options;
  options.head = true;
  VELKOR_ASSIGN_OR_RETURN(GetResult result, get(path, options));
  return std::move(result.meta);
}

}  // namespace velkor::storage
