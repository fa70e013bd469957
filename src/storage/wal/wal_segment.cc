/*
 * Builds and parses WAL segments: a header, framed records and a trailer whose CRC covers all the
 * bytes before it. Encoding a staged batch takes two passes, one that measures and one that
 * writes; both cut the batch into units with the same function, so the batch and the run switch
 * must not change between them. Decoding checks the trailer, then the header, then each record,
 * and yields views into the input. The rest puts segments into a namespace's store, reads them
 * back and lists them by sequence number.
 */
#include "storage/wal/wal_segment.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <limits>
#include <memory>

#include "storage/namespace_paths.h"
#include "storage/crc32_fold.h"
#include "storage/wal/mem_codec.h"
#include "storage/wal/wal_entry.h"
#include "storage/wal/wal_run_record.h"

namespace velkor::storage {
namespace {

std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

std::string segment_label(uint64_t seq) { return "wal#" + std::to_string(seq); }

// Runs the CRC over the LSN's little-endian bytes and continues it through the payload. This
// equals one CRC over the two lying side by side, which is how write_records and the decoder
// compute it. The length field is left to the segment's CRC.
uint32_t record_crc(uint64_t lsn, std::string_view payload) {
  char lsn_bytes[8];
  for (int i = 0; i < 8; ++i) lsn_bytes[i] = static_cast<char>(lsn >> (8 * i));
  return crc32_ieee(payload, crc32_ieee(std::string_view(lsn_bytes, 8)));
}

StorageError too_many_records(size_t count) {
  return StorageError::invariant("WAL segment of " + std::to_string(count) +
                                 " records exceeds the format's limit of 4294967295");
}

StorageError payload_too_large(size_t size) {
  return StorageError::invariant("WAL record payload of " + std::to_string(size) +
                                 " bytes exceeds the format's limit of 4294967295");
}

// Appends 20 bytes: magic (4), version (2, low byte first), two zero bytes, count (4) and first
// LSN (8). The count is cut to 32 bits here, so callers check the limit beforehand.
void put_segment_header(std::string& out, size_t count, uint64_t first_lsn) {
  out.append(kWalHeaderMagic, 4);
  out.push_back(static_cast<char>(kWalFormatVersion & 0xff));
  out.push_back(static_cast<char>(kWalFormatVersion >> 8));
  out.append(2, '\0');
  put_le32(out, static_cast<uint32_t>(count));
  put_le64(out, first_lsn);
}

// The CRC is taken before the magic is appended, so it covers the header and records but not the
// trailer itself.
void put_segment_trailer(std::string& out) {
  uint32_t crc = crc32_ieee(out);
  out.append(kWalTrailerMagic, 4);
  put_le32(out, crc);
}

}  // namespace

uint32_t crc32_ieee(std::string_view bytes, uint32_t crc) { return crc32_fold(bytes.data(), bytes.size(), crc); }

StorageResult<std::string> encode_wal_segment(const std::vector<WalRecord>& records) {
  if (records.size() > std::numeric_limits<uint32_t>::max()) return core::Err(too_many_records(records.size()));
  size_t total = kWalHeaderSize + kWalTrailerSize;
  size_t entries = 0;
  for (const WalRecord& record : records) {
    if (record.payload.size() > std::numeric_limits<uint32_t>::max()) {
      return core::Err(payload_too_large(record.payload.size()));
    }
    total += kWalRecordHeaderSize + record.payload.size();
    // The header counts mutations, so a run record adds its whole count here while a single entry
    // adds 1.
    entries += wal_record_entries(record.payload);
  }
  // The check on records.size() is not enough, since a few run records can hold more mutations
  // than the 32-bit count can express.
  if (entries > std::numeric_limits<uint32_t>::max()) return core::Err(too_many_records(entries));
  std::string out;
  out.reserve(total);
  put_segment_header(out, entries, records.empty() ? 0 : records.front().lsn);
  for (const WalRecord& record : records) {
    put_le32(out, static_cast<uint32_t>(record.payload.size()));
    put_le32(out, record_crc(record.lsn, record.payload));
    put_le64(out, record.lsn);
    out.append(record.payload);
  }
  put_segment_trailer(out);
  return out;
}

namespace {

// Records of at least this many mutations per part are worth a thread.
constexpr size_t kMinPartRecords = size_t{1} << 15;
// The segment CRC runs over the records written so far once they reach
// this many bytes: a long run folds faster than record-sized ones, and the
// bytes are still in cache.
constexpr size_t kSegmentCrcRunBytes = size_t{64} << 10;

// Where each part of a segment's records starts, and the segment's size.
struct SegmentLayout {
  size_t total = 0;
  // Both lists end with a closing element, so part k covers the mutations from first_record[k] up
  // to first_record[k + 1], and its bytes lie between the matching offsets.
  std::vector<size_t> first_record;  // per part, then the record count
  std::vector<size_t> offset;        // per part, then the trailer's offset
};

// Checks the limits of the format and lays the records out in `parts`
// ranges of about equal record counts.
template <class Staged>
StorageResult<SegmentLayout> lay_out(const Staged& staged, size_t parts) {
  // Counts mutations, as the header does, even when runs make the number of records smaller.
  if (staged.size() > std::numeric_limits<uint32_t>::max()) return core::Err(too_many_records(staged.size()));
  SegmentLayout layout;
  size_t at = kWalHeaderSize;
  size_t part = 0;
  const bool runs = wal_run_records_on();
  for (size_t i = 0; i < staged.size();) {
    // A part starts at the first record at or past its share of the batch.
    if (part < parts && i >= part * staged.size() / parts) {
      // Parts start only where a unit starts, so write_records finds the same units when it scans
      // a part by itself. With 100000 mutations, 3 parts and units of 4096, the shares begin at
      // 33333 and 66666 and the parts at 36864 and 69632. A unit that jumps over several shares
      // leaves fewer parts than asked for.
      layout.first_record.push_back(i);
      layout.offset.push_back(at);
      while (part < parts && i >= part * staged.size() / parts) ++part;
    }
    const WalUnit unit = next_wal_unit(staged, i, staged.size(), runs);
    const size_t payload = wal_unit_payload_size(staged, i, unit);
    // The record's length field is a u32, and write_records narrows to it without checking again.
    if (payload > std::numeric_limits<uint32_t>::max()) return core::Err(payload_too_large(payload));
    at += kWalRecordHeaderSize + payload;
    i = unit.end;
  }
  // An empty batch never enters the loop, yet write_segment needs a part 0. The result is
  // first_record {0, 0}, offset {20, 20} and a total of 28 bytes, header and trailer only.
  if (layout.first_record.empty()) {
    layout.first_record.push_back(0);
    layout.offset.push_back(at);
  }
  layout.first_record.push_back(staged.size());
  layout.offset.push_back(at);
  layout.total = at + kWalTrailerSize;
  return layout;
}

// Writes records [begin, end) at `out`, each framed with its length, CRC
// and LSN; returns the CRC-32 of every byte written, continuing `crc`.
template <class Staged>
uint32_t write_records(const Staged& staged, size_t begin, size_t end, char* out, uint32_t crc, size_t base = 0) {
  // Marks the first byte not yet folded into `crc`; it moves only at record ends, when a record's
  // length, CRC and LSN fields are final.
  const char* unsummed = out;
  const bool runs = wal_run_records_on();
  for (size_t i = begin; i < end;) {
    // `base` restores the batch index of staged[0], so a piece of a batch is cut at the same
    // multiples of kWalRunMaxEntries as the whole.
    const WalUnit unit = next_wal_unit(staged, i, end, runs, base);
    // A run record is framed with the LSN of its first mutation, and the decoder derives the
    // others from it, so this is read before `i` moves on.
    const uint64_t lsn = staged[i].lsn;
    char* payload = out + kWalRecordHeaderSize;
    char* payload_end = write_wal_unit_payload(staged, i, unit, payload);
    i = unit.end;
    const size_t length = static_cast<size_t>(payload_end - payload);
    // The payload is written first and its length taken from where it ended; the header space in
    // front of it is filled in afterwards.
    write_le32(out, static_cast<uint32_t>(length));
    // Has to come before the record CRC, which reads these 8 bytes back from the buffer.
    write_le64(out + 8, lsn);
    // The LSN's 8 bytes and the payload lie side by side.
    write_le32(out + 4, crc32_ieee(std::string_view(out + 8, 8 + length)));
    out = payload_end;
    if (static_cast<size_t>(out - unsummed) >= kSegmentCrcRunBytes) {
      crc = crc32_ieee(std::string_view(unsummed, static_cast<size_t>(out - unsummed)), crc);
      unsummed = out;
    }
  }
  return crc32_ieee(std::string_view(unsummed, static_cast<size_t>(out - unsummed)), crc);
}

// Writes the segment of `staged`, laid out as `layout`, at `out`: the
// parts at once, one on the calling thread and the others on `pool` (when
// there is one).
template <class Staged>
void write_segment(const Staged& staged, const SegmentLayout& layout, char* out, IoPool* pool) {
  const size_t parts = layout.first_record.size() - 1;
  std::string header;
  // Passes the number of mutations, not of records, since decoding stops once that many have been
  // seen.
  put_segment_header(header, staged.size(), staged.empty() ? 0 : staged.front().lsn);
  std::memcpy(out, header.data(), kWalHeaderSize);
  auto part = [&](size_t k) {
    // Part 0 continues from the header's CRC, so the header must already be in place. The other
    // parts start at 0 because crc32_combine joins CRCs that were each computed on their own.
    uint32_t start = k == 0 ? crc32_ieee(std::string_view(out, kWalHeaderSize)) : 0;
    return write_records(staged, layout.first_record[k], layout.first_record[k + 1], out + layout.offset[k], start);
  };
  // Without a pool every part runs here, one after the other.
  std::vector<ScopedFuture<uint32_t>> others;
  if (pool != nullptr) {
    others.reserve(parts);
    // Each task refers to `part`, and through it to this call's locals, so it must finish before
    // the call returns; the get() calls below wait for them.
    for (size_t k = 1; k < parts; ++k) others.push_back(pool->submit([&part, k] { return part(k); }));
  }
  uint32_t crc = part(0);
  for (size_t k = 1; k < parts; ++k) {
    const size_t length = layout.offset[k + 1] - layout.offset[k];
    const uint32_t next = pool != nullptr ? others[k - 1].get() : part(k);
    // Joining depends on order and needs the length of the second range, here part k's. With three
    // parts, `crc` covers header and part 0, then part 1 as well, then part 2.
    crc = static_cast<uint32_t>(::crc32_combine(crc, next, static_cast<z_off_t>(length)));
  }
  char* trailer = out + layout.offset.back();
  std::memcpy(trailer, kWalTrailerMagic, 4);
  write_le32(trailer + 4, crc);
}

// Lays out a single part and passes no pool, so all the work stays on the calling thread.
template <class Staged>
StorageResult<std::string> encode_staged(const Staged& staged) {
  VELKOR_ASSIGN_OR_RETURN(SegmentLayout layout, lay_out(staged, 1));
  std::string out(layout.total, '\0');
  write_segment(staged, layout, out.data(), nullptr);
  return out;
}

}  // namespace

// `out` needs room for kWalHeaderSize bytes. `count` is a number of mutations and must already be
// within the 32-bit limit, because it is narrowed without a check.
void write_wal_segment_header(char* out, size_t count, uint64_t first_lsn) {
  std::string header;
  put_segment_header(header, count, first_lsn);
  std::memcpy(out, header.data(), kWalHeaderSize);
}

// Lets a caller that places records itself learn a unit's framed size and have the length limit
// checked first, as write_wal_records reports no errors.
StorageResult<size_t> framed_wal_unit_size(const StagedList& staged, size_t begin, WalUnit unit) {
  const size_t payload = wal_unit_payload_size(staged, begin, unit);
  if (payload > std::numeric_limits<uint32_t>::max()) return core::Err(payload_too_large(payload));
  return kWalRecordHeaderSize + payload;
}

StorageError too_many_wal_records(size_t count) { return too_many_records(count); }

// The returned CRC starts from 0 and covers these records alone, so it has to be combined with
// those of the bytes around them. `begin` and `end` must lie on unit boundaries, or a run is cut
// differently than in the whole batch.
uint32_t write_wal_records(const StagedList& staged, size_t begin, size_t end, char* out) {
  return write_records(staged, begin, end, out, 0);
}

// Measures the piece before writing it, so `written` is set along with the returned CRC; `out`
// must already have the room, as nothing here checks it. `base` keeps the cuts aligned: with a
// maximum run of 4096 and a base of 4000, the first unit can take at most 96 mutations.
uint32_t write_wal_records(std::span<const StagedMutation> staged, size_t base, char* out, size_t& written) {
  written = 0;
  const bool runs = wal_run_records_on();
  for (size_t i = 0; i < staged.size();) {
    const WalUnit unit = next_wal_unit(staged, i, staged.size(), runs, base);
    written += kWalRecordHeaderSize + wal_unit_payload_size(staged, i, unit);
    i = unit.end;
  }
  return write_records(staged, 0, staged.size(), out, 0, base);
}

StorageResult<std::string> encode_staged_wal_segment(std::span<const StagedMutation> staged) {
  return encode_staged(staged);
}

StorageResult<std::string> encode_staged_wal_segment(const StagedList& staged) { return encode_staged(staged); }

StorageResult<WalSegmentBytes> encode_staged_wal_segment(const StagedList& staged, IoPool* pool) {
  // One part per kMinPartRecords mutations, at least one, and at most one per pool thread plus the
  // calling thread. 100000 mutations give 100000 / 32768 = 3 parts when the pool has two or more
  // threads.
  const size_t parts =
      pool == nullptr ? 1 : std::clamp<size_t>(staged.size() / kMinPartRecords, 1, pool->size() + 1);
  VELKOR_ASSIGN_OR_RETURN(SegmentLayout layout, lay_out(staged, parts));
  // The buffer starts uninitialised, which works because header, parts and trailer fill all
  // `total` bytes between them.
  WalSegmentBytes out{std::make_unique_for_overwrite<char[]>(layout.total), layout.total};
  write_segment(staged, layout, out.data.get(), pool);
  return out;
}

StorageResult<std::vector<WalRecord>> decode_wal_segment(std::shared_ptr<const std::string> bytes, uint64_t seq) {
  VELKOR_ASSIGN_OR_RETURN(std::vector<WalRecordView> views, decode_wal_segment_views(*bytes, seq));
  std::vector<WalRecord> records;
  records.reserve(views.size());
  // The views point into *bytes, so each record also holds the shared buffer and stays valid after
  // the caller lets go of its own pointer.
  for (const WalRecordView& view : views) records.push_back(WalRecord{view.lsn, bytes, view.payload, view.entries});
  return records;
}

// The returned views borrow from `all`, so the caller must keep those bytes alive and unmoved.
// `seq` only labels error messages.
StorageResult<std::vector<WalRecordView>> decode_wal_segment_views(std::string_view all, uint64_t seq) {
  auto corrupted = [seq](std::string detail) {
    return core::Err(StorageError::corrupted(segment_label(seq), std::move(detail)));
  };
  // Guarantees that the fixed header and trailer reads below stay inside the buffer.
  if (all.size() < kWalHeaderSize + kWalTrailerSize) {
    return corrupted("buffer too short (" + std::to_string(all.size()) + " bytes)");
  }
  std::string_view body = all.substr(0, all.size() - kWalTrailerSize);
  const char* trailer = all.data() + body.size();
  if (std::memcmp(trailer, kWalTrailerMagic, 4) != 0) return corrupted("footer magic mismatch");
  uint32_t declared = load_le32(trailer + 4);
  // Checked before any header field is used, so a damaged count or version is reported as a CRC
  // mismatch.
  uint32_t actual = crc32_ieee(body);
  if (declared != actual) return corrupted("footer crc mismatch: declared " + hex(declared) + ", actual " + hex(actual));
  if (std::memcmp(body.data(), kWalHeaderMagic, 4) != 0) return corrupted("header magic mismatch");
  uint16_t version = static_cast<uint16_t>(static_cast<uint8_t>(body[4]) | (static_cast<uint8_t>(body[5]) << 8));
  // Only newer versions are refused; an equal or lower number is read with the layout below.
  if (version > kWalFormatVersion) {
    return corrupted("WAL format version " + std::to_string(version) + " is newer than supported " +
                     std::to_string(kWalFormatVersion));
  }
  // The header counts mutations; a run record holds several.
  uint32_t count = load_le32(body.data() + 8);
  std::vector<WalRecordView> records;
  // 28 is the 20-byte header plus the 8-byte trailer. Since each record needs at least its own
  // header, the buffer's size bounds the reservation whatever count is declared.
  records.reserve(std::min<size_t>(count, (all.size() - 28) / kWalRecordHeaderSize));
  size_t pos = kWalHeaderSize;
  size_t entries = 0;
  // Runs until the declared number of mutations is reached; `i` counts records and serves the
  // messages.
  for (size_t i = 0; entries < count; ++i) {
    if (body.size() - pos < kWalRecordHeaderSize) return corrupted("truncated record at index " + std::to_string(i));
    uint32_t length = load_le32(body.data() + pos);
    uint32_t stored_crc = load_le32(body.data() + pos + 4);
    uint64_t lsn = load_le64(body.data() + pos + 8);
    pos += kWalRecordHeaderSize;
    size_t left = body.size() - pos;
    // Comparing with the bytes left, instead of adding `length` to `pos`, keeps `pos` from ever
    // passing the end of the body, so the subtractions here cannot wrap.
    if (length > left) {
      return corrupted("payload short by " + std::to_string(length - left) + " bytes at record " + std::to_string(i));
    }
    std::string_view payload = body.substr(pos, length);
    // The LSN's 8 bytes lie just before the payload.
    uint32_t computed = crc32_ieee(body.substr(pos - 8, 8 + length));
    if (computed != stored_crc) {
      return corrupted("record " + std::to_string(i) + " crc mismatch: declared " + hex(stored_crc) + ", actual " +
                       hex(computed));
    }
    // Gives 0 for a run whose count is zero or cut off. Only the count is read here; the run's
    // entries are checked when it is decoded.
    const uint32_t held = wal_record_entries(payload);
    if (held == 0) return corrupted("record " + std::to_string(i) + " is a run without entries");
    // The loop condition keeps `entries` below `count`, so the subtraction cannot wrap. With a
    // count of 10 and 8 already seen, a run of 3 is refused.
    if (held > count - entries) {
      return corrupted("record " + std::to_string(i) + " holds mutations past the header's count of " +
                       std::to_string(count));
    }
    entries += held;
    records.push_back(WalRecordView{lsn, payload, held});
    pos += length;
  }
  // A count that is too low ends the loop early and shows up here as leftover bytes.
  if (pos != body.size()) return corrupted(std::to_string(body.size() - pos) + " trailing bytes after records");
  return records;
}

// An object already stored under this sequence number becomes a precondition error, so callers can
// tell a lost race from a store failure, which is passed on wrapped.
StorageError wal_put_error(StoreError error, uint64_t seq) {
  if (error.is_already_exists()) {
    return StorageError::precondition("WAL segment " + std::to_string(seq) +
                                      " already exists; another writer raced ahead");
  }
  return StorageError(std::move(error));
}

StorageResult<ObjectPath> put_wal_segment_bytes(const NamespaceStore& ns, std::string_view bytes, uint64_t seq) {
  ObjectPath path = wal_segment_path(ns.location, seq);
  // Create mode makes the put fail if the path is taken, so a segment is not overwritten and one
  // writer wins each sequence number.
  auto put = ns.store->put(path, bytes, PutOptions{PutMode::create()});
  if (!put.ok()) return core::Err(wal_put_error(std::move(put).error(), seq));
  return path;
}

StorageResult<ObjectPath> append_wal_segment(const NamespaceStore& ns, const std::vector<WalRecord>& records,
                                             uint64_t seq) {
  // Encoding comes first, so a batch over the format's limits fails without touching the store.
  VELKOR_ASSIGN_OR_RETURN(std::string bytes, encode_wal_segment(records));
  return put_wal_segment_bytes(ns, bytes, seq);
}

StorageResult<ObjectPath> append_staged_wal_segment(const NamespaceStore& ns, const StagedList& staged, uint64_t seq) {
  VELKOR_ASSIGN_OR_RETURN(std::string bytes, encode_staged_wal_segment(staged));
  return put_wal_segment_bytes(ns, bytes, seq);
}

StorageResult<WalSegmentRead> read_wal_segment_views(const NamespaceStore& ns, uint64_t seq) {
  auto got = ns.store->get(wal_segment_path(ns.location, seq));
  if (!got.ok()) return core::Err(StorageError(std::move(got).error()));
  WalSegmentRead out;
  // The string sits behind a pointer because the records are views into it: moving the result
  // moves the pointer and leaves the characters in place. The decoding below must therefore read
  // *out.bytes.
  out.bytes = std::make_unique<const std::string>(std::move(got.value().bytes));
  VELKOR_ASSIGN_OR_RETURN(out.records, decode_wal_segment_views(*out.bytes, seq));
  return out;
}

StorageResult<std::vector<WalRecord>> read_wal_segment(const NamespaceStore& ns, uint64_t seq) {
  auto got = ns.store->get(wal_segment_path(ns.location, seq));
  if (!got.ok()) return core::Err(StorageError(std::move(got).error()));
  auto bytes = std::make_shared<const std::string>(std::move(got.value().bytes));
  // Unlike the views version, each record shares ownership of the buffer, so records can outlive
  // the returned vector.
  return decode_wal_segment(std::move(bytes), seq);
}

// Reads a hexadecimal number in either case, after at most one leading '+', and gives nullopt for
// no digits, any other character or overflow. "1f" becomes 1, then 1 * 16 + 15 = 31.
std::optional<uint64_t> parse_wal_seq(std::string_view stem) {
  if (!stem.empty() && stem.front() == '+') stem.remove_prefix(1);
  if (stem.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : stem) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Tested before the shift, which would drop the top four bits. Leading zeros never trip it, so
    // the value is limited and not the number of digits.
    if (value > (std::numeric_limits<uint64_t>::max() >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

StorageResult<std::vector<ListedWalSegment>> list_wal_segments(const NamespaceStore& ns) {
  auto listed = ns.store->list(wal_prefix_path(ns.location));
  if (!listed.ok()) return core::Err(StorageError(std::move(listed).error()));
  constexpr std::string_view kSuffix = ".wal";
  std::vector<ListedWalSegment> segments;
  for (const ObjectMeta& meta : listed.value()) {
    if (meta.location.empty()) {
      return core::Err(StorageError::invariant("WAL object has no filename: " + meta.location.text()));
    }
    std::string_view name = meta.location.filename();
    // Objects without the suffix are skipped, while a .wal name whose stem does not parse fails
    // the whole listing, so no segment is silently left out.
    if (name.size() < kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) continue;
    std::optional<uint64_t> seq = parse_wal_seq(name.substr(0, name.size() - kSuffix.size()));
    if (!seq) {
      return core::Err(StorageError::corrupted(
          meta.location.text(), "WAL filename '" + std::string(name) + "' is not a 16-hex-digit seq"));
    }
    segments.push_back(ListedWalSegment{meta.location, *seq});
  }
  // Orders by number and does not rely on the store's listing order. Names that parse to the same
  // number, such as "1.wal" and "01.wal", keep the order in which they were listed.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const ListedWalSegment& a, const ListedWalSegment& b) { return a.seq < b.seq; });
  return segments;
}

}  // namespace velkor::storage
