/*
 * Flattens packaged tables into one list of objects and writes each to the store in a way chosen
 * by its size. The writes run in turn on the calling thread or as one pool task per object, and
 * the pooled path waits for all of them before it returns.
 */
#include "storage/flush/table_upload.h"

#include <future>
#include <string_view>

namespace velkor::storage {
namespace {

StorageResult<void> multipart(ObjectStore& store, const ObjectPath& path, std::string_view data) {
  VELKOR_ASSIGN_OR_RETURN(std::unique_ptr<MultipartUpload> upload, store.put_multipart(path));
  for (size_t offset = 0; offset < data.size(); offset += kUploadPartSize) {
    // substr stops at the end of the data, so 12 MiB goes out as parts of 5, 5 and 2 MiB.
    auto part = upload->put_part(data.substr(offset, kUploadPartSize));
    if (!part.ok()) {
      (void)upload->abort();
      return core::Err(StorageError(std::move(part).error()));
    }
  }
  VELKOR_TRY(upload->complete());
  return {};
}

}  // namespace

StorageResult<void> upload_sst_object(ObjectStore& store, const ObjectPath& path, const SharedBytes& bytes) {
  std::string_view data(*bytes);
  // The limit is exclusive: an object of exactly 4 MiB takes the overwriting put below.
  if (data.size() < kSinglePutLimit) {
    VELKOR_TRY(store.put(path, data, PutOptions{PutMode::create()}));
    return {};
  }
  if (data.size() < kUploadPartSize || store.whole_puts_are_cheap()) {
    VELKOR_TRY(store.put(path, data, PutOptions{PutMode::overwrite()}));
    return {};
  }
  return multipart(store, path, data);
}

std::vector<SstObject> upload_objects(const std::vector<FlushTable>& packages) {
  std::vector<SstObject> objects;
  for (const FlushTable& p : packages) {
    // A table whose objects went out as they were made lists none.
    if (p.sst.table_bytes != nullptr) objects.push_back(SstObject{p.sst.object_path, p.sst.table_bytes});
    if (p.bloom) objects.push_back(*p.bloom);
    for (const SstObject& sidecar : p.sidecars) objects.push_back(sidecar);
  }
  return objects;
}

StorageResult<void> upload_pending_ssts(const std::shared_ptr<ObjectStore>& store, IoPool* pool,
                                        const std::vector<FlushTable>& packages) {
  std::vector<SstObject> objects = upload_objects(packages);
  // A pool thread that waited for tasks of its own pool could hold the very thread they need, so
  // it writes inline. This path stops at the first failure and leaves later objects unwritten.
  if (pool == nullptr || pool->on_pool_thread()) {
    for (const SstObject& o : objects) VELKOR_TRY(upload_sst_object(*store, o.path, o.bytes));
    return {};
  }
  std::vector<std::future<StorageResult<void>>> tasks;
  tasks.reserve(objects.size());
  // The move empties the list's entries, so objects must not be read after this loop.
  for (SstObject& o : objects) {
    // Each task shares the store and the bytes; nothing is copied.
    tasks.push_back(pool->submit([store, object = std::move(o)] {
      return upload_sst_object(*store, object.path, object.bytes);
    }));
  }
  StorageResult<void> first;
  // Every future is awaited even after a failure, so no upload is still running on return. The
  // error kept is the earliest in list order, not in time.
  for (auto& task : tasks) {
    StorageResult<void> result = task.get();
    if (!result.ok() && first.ok()) first = std::move(result);
  }
  return first;
}

}  // namespace velkor::storage
