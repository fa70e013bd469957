/*
 * Gathers a packaged table and its side-cars for upload, and builds level-0 store paths.
 */
#include "storage/flush/flush_table.h"

#include "storage/namespace_paths.h"

namespace velkor::storage {

FlushTable make_flush_table(PendingSst sst, std::vector<SstObject> sidecars) {
  FlushTable table;
  if (sst.bloom) {
    table.bloom = SstObject{sst.bloom->object_path, make_shared_bytes(std::move(sst.bloom->bytes))};
    // A moved-from string has an unspecified value; clearing it leaves `sst.bloom` with its path
    // but surely no bytes.
    sst.bloom->bytes.clear();
  }
  table.sst = std::move(sst);
  table.sidecars = std::move(sidecars);
  return table;
}

ObjectPath level0_object(const NamespaceLocation& location, const std::string& file_name) {
  return object_path(location, {"sst", "level" + std::to_string(kFlushLevel), file_name});
}

}  // namespace velkor::storage
