// File: storage/wal/wal_segment_stream.h
//
// Writing a large WAL segment while it is encoded. The segment's bytes are
// the ones encode_staged_wal_segment gives, produced window by window (each
// window's records in parts at once on the pool) and sent in order through
// an upload that the store completes only if no object exists at the
// segment's path (ObjectStore::put_multipart_opts with PutMode::create()).
// At most two windows of the segment are in memory at any time, one being
// encoded while the one before it is sent, instead of the whole segment
// beside the batch it encodes.
//
// The segment CRC is carried across the windows: each part's CRC-32 is
// folded into the running one (zlib's crc32_combine), so the trailer is
// known once the last record is written.
//
// Failure: any failed send or completion aborts the upload, which leaves no
// object; a process that dies mid-upload leaves at most the store's
// unnamed temporary state (a local store's temporary file, an unfinished
// cloud upload), never an object at the segment's path, so no partial
// segment is ever read. A completion that finds the segment present fails
// with the append's Precondition "WAL segment {} already exists; another
// writer raced ahead" and leaves that object untouched.
//
// Thread safety: one call per batch; the batch must not change until the
// returned completion is ready.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>

#include "storage/io_pool.h"
#include "storage/memtable/staged_list.h"
#include "storage/storage_error.h"
#include "storage/store/store_uri.h"

namespace velkor::storage {

inline constexpr size_t kWalStreamWindowBytes = size_t{32} << 20;

// Whether the segment of `staged` is worth streaming into `ns`: the store
// must complete conditional uploads natively (a buffered one would hold
// the whole segment anyway) and the segment must span more than one
// window. Reads no more of the batch than it takes to tell.
bool wal_segment_streams(const NamespaceStore& ns, const StagedList& staged, size_t window_bytes);

// The framed size of the segment of `staged`, or the
// append's Invariant error when a field would overflow.
StorageResult<size_t> staged_wal_segment_size(const StagedList& staged);

// Encodes `staged` as segment `seq` and streams it in windows of about
// `window_bytes`. Returns once every record is encoded and sent to the
// upload but for the last window; the returned future gives the outcome of
// the last send and the completion (the segment's path, or the append's
// errors). Without a pool everything runs on the calling thread and the
// future is ready. REQUIRES: the caller is not one of the pool's threads.
std::future<StorageResult<ObjectPath>> stream_staged_wal_segment(const NamespaceStore& ns, const StagedList& staged,
                                                                 uint64_t seq, IoPool* pool,
                                                                 size_t window_bytes = kWalStreamWindowBytes);

}  // namespace velkor::storage
