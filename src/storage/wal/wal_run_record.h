// File: storage/wal/wal_run_record.h
//
// Run records: one WAL record for a run of a batch's mutations that share
// their kind of key (nodes, or edges of one type) and have consecutive
// LSNs. A bulk load stages millions of such mutations; framed one by one,
// each repeats its framing, its key's variant and lengths, its type name,
// its LSN twice and, for edges without properties, the same record text.
// A run holds them once. Payload, little-endian, no padding:
//
//   u32 2          the variant after MemKey's Node (0) and Edge (1)
//   u32 n          entries, at least 1
//   u32 kind       0 node keys, 1 edge keys
//   edges only:    u64 len, type name bytes
//   n entries:     16 id bytes (an edge: source, then 16 destination
//                  bytes), u8 value tag:
//                    0  a Put: u32 len, record bytes
//                    1  a Put of the previous entry's record (a Put)
//                    2  a Tombstone
//
// Entry k carries the record's LSN + k. A node entry is 17 bytes plus its
// record, an edge entry 33 (plus its record when it differs from the one
// before).
//
// Which mutations form a run is a function of the batch alone, the same for
// every writer of a segment (whole, in windows, or early in pieces): units
// are taken front to back; a unit starting at i extends over the mutations
// that may join it (same kind and type, next LSN, records of at most
// kWalRunRecordMax bytes) up to the next multiple of kWalRunMaxEntries in
// the batch; one of kWalRunMinEntries or more is a run record, a shorter
// one is the single record of mutation i. So every multiple of
// kWalRunMaxEntries (a StagedList chunk's start) begins a unit, and a scan
// from any unit start finds the same units.
//
// Thread safety: pure functions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "storage/memtable/mem_entry.h"
#include "storage/memtable/record_arena.h"
#include "storage/memtable/staged_list.h"
#include "storage/wal/mem_codec.h"
#include "storage/wal/wal_entry.h"

namespace velkor::storage {

inline constexpr uint32_t kWalRunVariant = 2;
inline constexpr size_t kWalRunMinEntries = 16;
inline constexpr size_t kWalRunMaxEntries = StagedList::kChunkSize;
inline constexpr size_t kWalRunRecordMax = size_t{64} << 10;
inline constexpr size_t kWalRunHeaderSize = 4 + 4 + 4;

enum WalRunTag : uint8_t { kWalRunPut = 0, kWalRunSamePut = 1, kWalRunTombstone = 2 };

// Whether a batch's long runs are logged as run records: only with
// VELKOR_WAL_RUN_RECORDS=1. By default every mutation is a record of its
// own (one WalEntry per record: the segment layout every reader of the
// format takes); segments holding run records are read either way. Read
// once per segment writer's pass, never per unit.
inline bool wal_run_records_on() {
  const char* raw = std::getenv("VELKOR_WAL_RUN_RECORDS");
  return raw != nullptr && std::string_view(raw) == "1";
}

// The mutations [begin, end) of one framed record; a run record when `run`.
struct WalUnit {
  size_t end = 0;
  bool run = false;
};

// The unit starting at `begin` of a batch, looking no further than `limit`;
// with `runs` off (wal_run_records_on) each mutation is a unit of its own.
// `base` is the batch index of staged[0] (a piece of a batch).
template <class Staged>
WalUnit next_wal_unit(const Staged& staged, size_t begin, size_t limit, bool runs, size_t base = 0) {
  if (!runs) return {begin + 1, false};
  const StagedMutation& first = staged[begin];
  if (first.value.record().size() > kWalRunRecordMax) return {begin + 1, false};
  const size_t at = base + begin;
  const size_t cap = std::min(limit, begin + (kWalRunMaxEntries - at % kWalRunMaxEntries));
  size_t end = begin + 1;
  while (end < cap) {
    const StagedMutation& previous = staged[end - 1];
    const StagedMutation& m = staged[end];
    if (m.key.kind != first.key.kind || previous.lsn == std::numeric_limits<uint64_t>::max() ||
        m.lsn != previous.lsn + 1 || m.value.record().size() > kWalRunRecordMax) {
      break;
    }
    if (m.key.is_edge() && !(m.key.edge_type == first.key.edge_type)) break;
    ++end;
  }
  if (end - begin < kWalRunMinEntries) return {begin + 1, false};
  return {end, true};
}

namespace wal_run_detail {

inline bool same_record(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.data() == b.data() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace wal_run_detail

// The payload size of the run record of mutations [begin, end).
template <class Staged>
size_t wal_run_payload_size(const Staged& staged, size_t begin, size_t end) {
  const MemKey& key = staged[begin].key;
  size_t size = kWalRunHeaderSize + (key.is_edge() ? 8 + key.edge_type.size() : 0);
  const size_t entry = (key.is_edge() ? 2 : 1) * core::NodeId::kSize + 1;
  const MemValue* previous = nullptr;
  for (size_t i = begin; i < end; ++i) {
    const MemValue& value = staged[i].value;
    size += entry;
    if (value.is_put() &&
        !(previous != nullptr && wal_run_detail::same_record(previous->record(), value.record()))) {
      size += 4 + value.record().size();
    }
    previous = value.is_put() ? &value : nullptr;
  }
  return size;
}

// Writes the run record's payload of mutations [begin, end) at `out`;
// returns its end.
template <class Staged>
char* write_wal_run_payload(const Staged& staged, size_t begin, size_t end, char* out) {
  const MemKey& key = staged[begin].key;
  out = write_le32(out, kWalRunVariant);
  out = write_le32(out, static_cast<uint32_t>(end - begin));
  out = write_le32(out, static_cast<uint32_t>(key.kind));
  if (key.is_edge()) {
    out = write_le64(out, key.edge_type.size());
    if (key.edge_type.size() != 0) std::memcpy(out, key.edge_type.data(), key.edge_type.size());
    out += key.edge_type.size();
  }
  const MemValue* previous = nullptr;
  for (size_t i = begin; i < end; ++i) {
    const StagedMutation& m = staged[i];
    std::memcpy(out, m.key.id.data(), core::NodeId::kSize);
    out += core::NodeId::kSize;
    if (key.is_edge()) {
      std::memcpy(out, m.key.dst.data(), core::NodeId::kSize);
      out += core::NodeId::kSize;
    }
    if (m.value.is_tombstone()) {
      *out++ = static_cast<char>(kWalRunTombstone);
    } else if (previous != nullptr && wal_run_detail::same_record(previous->record(), m.value.record())) {
      *out++ = static_cast<char>(kWalRunSamePut);
    } else {
      const std::string_view record = m.value.record();
      *out++ = static_cast<char>(kWalRunPut);
      out = write_le32(out, static_cast<uint32_t>(record.size()));
      if (!record.empty()) std::memcpy(out, record.data(), record.size());
      out += record.size();
    }
    previous = m.value.is_put() ? &m.value : nullptr;
  }
  return out;
}

// The payload size of unit `unit` starting at `begin`.
template <class Staged>
size_t wal_unit_payload_size(const Staged& staged, size_t begin, WalUnit unit) {
  if (unit.run) return wal_run_payload_size(staged, begin, unit.end);
  const StagedMutation& m = staged[begin];
  return encoded_wal_entry_size(m.key, m.value);
}

// Writes the payload of unit `unit` starting at `begin` at `out`; returns
// its end.
template <class Staged>
char* write_wal_unit_payload(const Staged& staged, size_t begin, WalUnit unit, char* out) {
  if (unit.run) return write_wal_run_payload(staged, begin, unit.end, out);
  const StagedMutation& m = staged[begin];
  return write_le64(write_mem_value(write_mem_key(out, m.key), m.value), m.lsn);
}

// Whether a record's payload is a run record.
inline bool is_wal_run(std::string_view payload) {
  return payload.size() >= 4 && load_le32(payload.data()) == kWalRunVariant;
}

// How many mutations a record's payload holds: a run's count (0 when the
// count is missing), else 1.
inline uint32_t wal_record_entries(std::string_view payload) {
  if (!is_wal_run(payload)) return 1;
  return payload.size() >= 8 ? load_le32(payload.data() + 4) : 0;
}

// Decodes a run record whose LSN is `lsn`, calling sink(StagedMutation&&)
// for entries [skip, n) in order. Records go to `arena` (or buffers of
// their own without one); an entry repeating the record before it shares
// its bytes. Faults come back as the serialiser's messages ("unexpected
// end of input", "run of no entries", "invalid run key kind {}", "edge type
// name is not valid UTF-8", "invalid run value tag {}", "run repeats a
// record before any", "run LSNs overflow", "{} bytes after a run").
template <class Sink>
CodecResult decode_wal_run(std::string_view payload, uint64_t lsn, size_t skip, EdgeTypeName& recent,
                           RecordArena* arena, Sink&& sink) {
  BinaryCursor cursor(payload);
  VELKOR_ASSIGN_OR_RETURN(uint32_t variant, cursor.u32());
  if (variant != kWalRunVariant) return core::Err("invalid variant index " + std::to_string(variant) + " for a run");
  VELKOR_ASSIGN_OR_RETURN(uint32_t count, cursor.u32());
  if (count == 0) return core::Err(std::string("run of no entries"));
  if (lsn > std::numeric_limits<uint64_t>::max() - (count - 1)) return core::Err(std::string("run LSNs overflow"));
  VELKOR_ASSIGN_OR_RETURN(uint32_t kind, cursor.u32());
  if (kind > 1) return core::Err("invalid run key kind " + std::to_string(kind));
  const bool edges = kind == 1;
  if (edges) {
    VELKOR_ASSIGN_OR_RETURN(std::string_view type, cursor.counted_bytes());
    if (!core::is_valid_utf8(type)) return core::Err(std::string("edge type name is not valid UTF-8"));
    if (recent != type) recent = EdgeTypeName(type);
  }
  auto make = [arena](std::string_view record) {
    return arena != nullptr ? arena->put(record, /*canonical=*/false)
                            : MemValue::put(make_record_bytes(std::string(record)));
  };
  // The last Put's bytes, made into a value once a kept entry needs them
  // (a skipped Put's record may be repeated by a kept entry).
  std::string_view previous_bytes;
  bool have_previous = false;
  MemValue previous;
  bool previous_made = false;
  for (uint32_t k = 0; k < count; ++k) {
    VELKOR_ASSIGN_OR_RETURN(std::string_view ids, cursor.bytes((edges ? 2 : 1) * core::NodeId::kSize + 1));
    const uint8_t tag = static_cast<uint8_t>(ids.back());
    const bool kept = k >= skip;
    MemValue value;
    switch (tag) {
      case kWalRunPut: {
        VELKOR_ASSIGN_OR_RETURN(uint32_t length, cursor.u32());
        VELKOR_ASSIGN_OR_RETURN(previous_bytes, cursor.bytes(length));
        have_previous = true;
        previous_made = false;
        if (kept) {
          previous = make(previous_bytes);
          previous_made = true;
          value = previous;
        }
        break;
      }
      case kWalRunSamePut:
        if (!have_previous) return core::Err(std::string("run repeats a record before any"));
        if (kept) {
          if (!previous_made) {
            previous = make(previous_bytes);
            previous_made = true;
          }
          value = previous;
        }
        break;
      case kWalRunTombstone:
        have_previous = false;
        previous_made = false;
        previous = MemValue();
        break;
      default:
        return core::Err("invalid run value tag " + std::to_string(tag));
    }
    if (!kept) continue;
    const auto* raw = reinterpret_cast<const uint8_t*>(ids.data());
    const core::NodeId id = core::NodeId::from_bytes(raw);
    MemKey key = edges ? MemKey::edge(recent, id, core::NodeId::from_bytes(raw + core::NodeId::kSize))
                       : MemKey::node(id);
    sink(StagedMutation{std::move(key), lsn + k, std::move(value)});
  }
  if (cursor.remaining() != 0) return core::Err(std::to_string(cursor.remaining()) + " bytes after a run");
  return {};
}

// Every mutation of one record (a single entry or a run) as WalEntry
// values, their records in buffers of their own; the serialiser's messages
// (and "WalEntry.lsn={} differs from the record's {}" for a single entry).
CodecValue<std::vector<WalEntry>> decode_wal_record_entries(uint64_t lsn, std::string_view payload);

}  // namespace velkor::storage
