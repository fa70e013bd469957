// File: storage/wal/early_wal_segment.h
//
// EarlyWalSegment: the WAL segment of a batch sent while the batch is still
// being staged. A bulk load knows how many mutations its batch will hold
// once it has read the file's metadata, and the segment's header needs no
// more than that count and the first LSN; so the records can be framed and
// uploaded piece by piece on the pool while the loader stages the rest,
// and the commit only sends what was staged last and completes the upload.
// The bytes are exactly those of encode_staged_wal_segment for the batch.
//
//   auto early = EarlyWalSegment::start(ns, seq, expected_count, pool);
//   ... stage; early->advance(staged); ...      // never waits
//   if (early->fits(staged, seq)) completion = early->finish(staged);
//   else early.reset();                           // aborts the upload
//
// Nothing is published early: the upload goes to the store's unnamed
// temporary state and names the segment only when finish() completes it,
// create-if-absent, as the commit's own stream does (wal_segment_stream.h).
// An early segment dropped unfinished aborts its upload, which leaves no
// object. A batch that ends up with another count, another segment number,
// or an entry changed under the sent part (a rollback) does not fit, and
// the commit encodes the segment the usual way.
//
// A further load into the same batch (nodes, then their edges) extends
// the segment instead of starting it again: the records sent stay sent,
// and the header, whose count changes, is written over the upload's first
// bytes before it completes, on stores whose uploads can do so
// (MultipartUpload::rewrites_head). Elsewhere the caller starts anew.
//
// Memory: pieces of about kEarlyWalPieceBytes, at most kEarlyWalInFlight of
// them encoded or being sent at a time; advance() skips its turn rather
// than wait when that many are out. The buffers of pieces sent are kept
// for the next ones (as many), not mapped afresh per piece.
//
// Thread safety: advance, fits and finish are called from one thread (the
// session's); the pieces are encoded and sent on the pool. The entries sent
// must not change until finish() returns or the object is dropped (the
// destructor waits for the pool's work on them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>

#include "storage/io_pool.h"
#include "storage/memtable/staged_list.h"
#include "storage/storage_error.h"
#include "storage/store/store_uri.h"

namespace velkor::storage {

inline constexpr size_t kEarlyWalPieceBytes = size_t{8} << 20;
inline constexpr size_t kEarlyWalInFlight = 6;
// Bytes a piece's buffer holds beyond the piece size: a piece ends at the
// end of the record that crosses that size.
inline constexpr size_t kEarlyWalPieceSlack = size_t{256} << 10;

class EarlyWalSegment {
 public:
  // Opens the upload of segment `seq` for a batch of `expected_count`
  // mutations. Errors: the append's, when the upload cannot be opened.
  // REQUIRES: pool is not null and the caller is not one of its threads.
  static StorageResult<std::unique_ptr<EarlyWalSegment>> start(const NamespaceStore& ns, uint64_t seq,
                                                               size_t expected_count, IoPool* pool,
                                                               size_t piece_bytes = kEarlyWalPieceBytes);
  ~EarlyWalSegment();
  EarlyWalSegment(const EarlyWalSegment&) = delete;
  EarlyWalSegment& operator=(const EarlyWalSegment&) = delete;

  uint64_t seq() const { return seq_; }
  size_t expected_count() const { return expected_; }

  // Announces a batch of `expected_count` mutations in place of the one
  // announced so far, whose entries (those of `staged` now) it begins
  // with; returns whether the segment goes on for it. False, changing
  // nothing, for another segment number, a count not above the one
  // announced or past the header's field, after a failure or finish(),
  // or when the upload cannot rewrite its first bytes.
  bool extend(const StagedList& staged, uint64_t seq, size_t expected_count);
  // Hands the pool the pieces of `staged`'s full chunks not sent yet.
  void advance(const StagedList& staged);
  // Whether `staged` as it is now can be finished as segment `seq`.
  bool fits(const StagedList& staged, uint64_t seq) const;
  // Encodes the rest of `staged` and returns once every record is
  // encoded; the future gives the outcome of the last sends and of the
  // completion: the segment's path, or the append's errors.
  // REQUIRES: fits(staged, seq()); called once.
  std::future<StorageResult<ObjectPath>> finish(const StagedList& staged);

  struct State;

 private:
  EarlyWalSegment(uint64_t seq, size_t expected, IoPool* pool, size_t piece_bytes, bool extensible,
                  std::shared_ptr<State> state);
  // Hands out records [submitted_, end) as pieces; the last one closes the
  // segment when `last`.
  void submit_pieces(const StagedList& staged, size_t end, bool last);
  void submit_piece(const StagedList& staged, size_t begin, size_t end, size_t bytes, bool last);

  uint64_t seq_;
  size_t expected_;
  IoPool* pool_;
  size_t piece_bytes_;
  bool extensible_;  // the upload can rewrite its header
  std::shared_ptr<State> state_;
  size_t submitted_ = 0;      // records handed to pieces
  size_t sized_ = 0;          // records whose framed size is in sized_bytes_
  size_t sized_bytes_ = 0;    // of records [submitted_, sized_)
  size_t pieces_ = 0;         // pieces handed out
  bool finished_ = false;
};

}  // namespace velkor::storage
