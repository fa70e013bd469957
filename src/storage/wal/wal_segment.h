// File: storage/wal/wal_segment.h
//
// WAL segments: one immutable object per committed batch, at
// wal/<016x>.wal under the namespace (sequence number as 16 lower-case hex
// digits). Layout, little-endian, no padding:
//
//   0   4  header magic "QVWL"
//   4   2  format version (1; 0 is read as well)
//   6   2  reserved, 0
//   8   4  mutation count n
//   12  8  first LSN (0 when n is 0)
//   20  .. records holding n mutations: u32 payload length, u32 record CRC
//          (CRC-32 of the LSN's 8 bytes then the payload), u64 LSN, payload
//   -8  4  trailer magic "QVEL"
//   -4  4  CRC-32 (IEEE) of every byte before the trailer
//
// A payload is one WalEntry (wal_entry.h) or a run record of several
// mutations with consecutive LSNs from the record's (wal_run_record.h).
// Writers log one record per mutation unless VELKOR_WAL_RUN_RECORDS=1 asks
// for a batch's long runs as run records; readers take both. A segment of
// n single records with payloads of P bytes in total is 28 + 16n + P bytes.
//
// Reading checks, in order, and reports the first fault as Corrupted with
// path "wal#<seq>": size, trailer magic, segment CRC, header magic, version,
// then each record's framing and CRC (and that the records hold the header's
// count of mutations), then trailing bytes. The count is never trusted for
// reserving memory.
//
// Errors (StorageError):
//   append  Precondition "WAL segment {} already exists; another writer
//           raced ahead" when the object exists; Invariant when the batch
//           has more records or a longer payload than the u32 fields hold;
//           ObjectStore otherwise.
//   read    ObjectStore (a missing segment: the store's not-found error);
//           Corrupted as above.
//   list    ObjectStore; Invariant "WAL object has no filename: {}";
//           Corrupted (path = the object) "WAL filename '{}' is not a
//           16-hex-digit seq".
//
// Thread safety: pure functions over the store, which is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/io_pool.h"
#include "storage/memtable/mem_entry.h"
#include "storage/memtable/staged_list.h"
#include "storage/storage_error.h"
#include "storage/store/store_uri.h"
#include "storage/wal/wal_run_record.h"

namespace velkor::storage {

inline constexpr char kWalHeaderMagic[4] = {'Q', 'V', 'W', 'L'};
inline constexpr char kWalTrailerMagic[4] = {'Q', 'V', 'E', 'L'};
inline constexpr uint16_t kWalFormatVersion = 1;
inline constexpr size_t kWalHeaderSize = 4 + 2 + 2 + 4 + 8;
inline constexpr size_t kWalTrailerSize = 4 + 4;
inline constexpr size_t kWalRecordHeaderSize = 4 + 4 + 8;
static_assert(kWalHeaderSize + kWalTrailerSize == 28);

// One framed record: its LSN and its payload (an encoded WalEntry or a run
// record), a view into a shared immutable buffer that the record keeps
// alive, and how many mutations it holds.
struct WalRecord {
  uint64_t lsn = 0;
  std::shared_ptr<const std::string> buffer;
  std::string_view payload;
  uint32_t entries = 1;

  // A record owning its own payload bytes.
  static WalRecord own(uint64_t lsn, std::string payload) {
    auto buffer = std::make_shared<const std::string>(std::move(payload));
    std::string_view view(*buffer);
    return WalRecord{lsn, std::move(buffer), view, wal_record_entries(view)};
  }
};

struct ListedWalSegment {
  ObjectPath path;
  uint64_t seq = 0;
};

// The segment's bytes; Invariant when a count or length overflows its field.
StorageResult<std::string> encode_wal_segment(const std::vector<WalRecord>& records);
// The segment of `staged`, in order: its units (next_wal_unit) framed as
// run records or WalEntry encodings (the bytes encode_wal_segment gives for
// those records), written straight into the segment's buffer (no record is
// held on its own).
StorageResult<std::string> encode_staged_wal_segment(std::span<const StagedMutation> staged);
StorageResult<std::string> encode_staged_wal_segment(const StagedList& staged);

// A segment's bytes in a buffer of their own.
struct WalSegmentBytes {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  std::string_view view() const { return std::string_view(data.get(), size); }
};
// The same bytes, written in parts at once: one on the calling thread, the
// others on `pool` (one part without a pool or for a small batch). The
// buffer is not zero-filled first, so the segment is written once.
// REQUIRES: the caller is not one of the pool's threads.
StorageResult<WalSegmentBytes> encode_staged_wal_segment(const StagedList& staged, IoPool* pool);
// Building blocks of a segment's bytes, for writers that produce it in
// pieces (wal_segment_stream.h):
// the 20 header bytes of a segment of `count` records at `out`;
void write_wal_segment_header(char* out, size_t count, uint64_t first_lsn);
// the framed size of the record of unit `unit` starting at `begin`
// (Invariant when its payload overflows the length field);
StorageResult<size_t> framed_wal_unit_size(const StagedList& staged, size_t begin, WalUnit unit);
// the Invariant error of a batch with more records than the count holds;
StorageError too_many_wal_records(size_t count);
// the records of mutations [begin, end) of `staged` framed at `out`
// (REQUIRES: both ends are unit boundaries); returns the CRC-32 of the
// bytes written.
uint32_t write_wal_records(const StagedList& staged, size_t begin, size_t end, char* out);
// the same for every mutation of `staged`, a piece of a batch starting at
// its mutation `base`, with the number of bytes written.
uint32_t write_wal_records(std::span<const StagedMutation> staged, size_t base, char* out, size_t& written);

// Validates and unframes; payloads are views into `bytes`.
StorageResult<std::vector<WalRecord>> decode_wal_segment(std::shared_ptr<const std::string> bytes, uint64_t seq);

// A record as a bare view into bytes the caller keeps alive: a replay of
// millions of records holds no share of the buffer per record.
struct WalRecordView {
  uint64_t lsn = 0;
  std::string_view payload;
  uint32_t entries = 1;  // mutations held, LSNs lsn .. lsn + entries - 1
};
// The same checks and errors as decode_wal_segment.
StorageResult<std::vector<WalRecordView>> decode_wal_segment_views(std::string_view bytes, uint64_t seq);

StorageResult<ObjectPath> append_wal_segment(const NamespaceStore& ns, const std::vector<WalRecord>& records,
                                             uint64_t seq);
// append_wal_segment of the encoding of `staged` (encode_staged_wal_segment).
StorageResult<ObjectPath> append_staged_wal_segment(const NamespaceStore& ns, const StagedList& staged, uint64_t seq);
// The append's error for a failed create-if-absent write of segment `seq`:
// Precondition when the object exists, else the store's error.
StorageError wal_put_error(StoreError error, uint64_t seq);
// Writes a segment's bytes (an encoding above) as segment `seq`; the errors
// of append.
StorageResult<ObjectPath> put_wal_segment_bytes(const NamespaceStore& ns, std::string_view bytes, uint64_t seq);
StorageResult<std::vector<WalRecord>> read_wal_segment(const NamespaceStore& ns, uint64_t seq);
// A segment's bytes and its records as views into them (the same checks).
struct WalSegmentRead {
  std::unique_ptr<const std::string> bytes;  // never moves while the views live
  std::vector<WalRecordView> records;
};
StorageResult<WalSegmentRead> read_wal_segment_views(const NamespaceStore& ns, uint64_t seq);
StorageResult<std::vector<ListedWalSegment>> list_wal_segments(const NamespaceStore& ns);

// The stem of a segment file name as a number: optional "+", then hex
// digits of either case, at most 2^64 - 1.
std::optional<uint64_t> parse_wal_seq(std::string_view stem);

// CRC-32 (IEEE) of `bytes`, continuing from `crc` (0 to start).
uint32_t crc32_ieee(std::string_view bytes, uint32_t crc = 0);

}  // namespace velkor::storage
