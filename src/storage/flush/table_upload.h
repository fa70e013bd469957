// File: storage/flush/table_upload.h
//
// Writes the objects of a flush's packaged tables to the store, all of
// them at once on the I/O pool (one after another without a pool or from
// one of its threads), before the flush publishes the manifest version
// that names them.
//
// One object: below 4 MiB a single create-if-absent put; from 4 MiB a
// buffered write with a 5 MiB capacity: one plain put below 5 MiB or where
// the store puts whole objects cheaply, else a multipart upload in 5 MiB
// parts (the last holding the rest).
//
// Errors: ObjectStore with the store's error; with several failures, the
// first in upload order. Nothing is retried and nothing written is
// removed. Thread safety: safe from any thread; reads the packages only.
#pragma once

#include <memory>
#include <vector>

#include "storage/flush/flush_table.h"
#include "storage/io_pool.h"
#include "storage/store/object_store.h"

namespace velkor::storage {

inline constexpr size_t kSinglePutLimit = 4194304;
inline constexpr size_t kUploadPartSize = 5242880;

StorageResult<void> upload_sst_object(ObjectStore& store, const ObjectPath& path, const SharedBytes& bytes);

// Objects in package order: the table, its Bloom side-car, its side-cars.
std::vector<SstObject> upload_objects(const std::vector<FlushTable>& packages);

StorageResult<void> upload_pending_ssts(const std::shared_ptr<ObjectStore>& store, IoPool* pool,
                                        const std::vector<FlushTable>& packages);

}  // namespace velkor::storage
