// File: storage/read/partner_object_ranges.h
//
// Byte ranges of one object read straight from the snapshot's store (not
// through the byte cache), for the partner reads that keep only small
// derived heads in the cache. Ranges within 64 KiB of each other share one
// request; others get their own, so no request reads far past what was
// asked. Each range must come back whole; results in the order asked.
//
// Errors: the store's error; corrupted {`path`, ...} when a range comes back
// short (an object shorter than its descriptor says).
#pragma once

#include <string>
#include <vector>

#include "storage/storage_error.h"
#include "storage/store/object_store.h"

namespace velkor::storage {

class Snapshot;

StorageResult<std::vector<std::string>> read_object_ranges(const Snapshot& snap, const std::string& path,
                                                           const std::vector<ByteRange>& ranges);

}  // namespace velkor::storage
