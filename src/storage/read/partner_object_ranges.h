// File: storage/read/partner_object_ranges.h
//
// Byte ranges of one object read straight from the snapshot's store (or
// copied from the object's bytes where the byte cache holds it whole), for
// the partner reads that keep only small derived heads in the cache. Ranges within `join_gap` (64 KiB unless
// given) of each other share one request; others get their own, so no
// request reads far past what was asked. A store that joins by a narrower
// gap of its own (a local directory, memory) gets all ranges in one call
// and joins them by its gap. Each range must come back whole; results in
// the order asked.
//
// cached_bytes is the byte-cache side of those heads: the entry under `key`,
// or `build`'s bytes, inserted under `key` (when the snapshot has a cache).
//
// Errors: the store's error; corrupted {`path`, ...} when a range comes back
// short (an object shorter than its descriptor says); build's errors.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "storage/sst/shared_bytes.h"

#include "storage/storage_error.h"
#include "storage/store/object_store.h"

namespace velkor::storage {

class Snapshot;

inline constexpr uint64_t kObjectRangeJoinGap = 64 * 1024;

StorageResult<std::vector<std::string>> read_object_ranges(const Snapshot& snap, const std::string& path,
                                                           const std::vector<ByteRange>& ranges,
                                                           uint64_t join_gap = kObjectRangeJoinGap);

// Keys name no object: '#' is always escaped in object paths, so callers
// key by "<object path>#<what>".
StorageResult<SharedBytes> cached_bytes(const Snapshot& snap, std::string key,
                                        const std::function<StorageResult<SharedBytes>()>& build);

}  // namespace velkor::storage
