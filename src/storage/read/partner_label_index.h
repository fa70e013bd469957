// File: storage/read/partner_label_index.h
//
// Whether one node table's label-index side-car holds given ids (under one
// label, or under any), read without keeping the side-car whole: it is
// many megabytes for a large table, and a test asks about a few ids.
//
// The side-car is `u64 label count`, then per label `u32 label | u64 id
// count | ids` (16 bytes each, ascending). A sample table (every stride-th
// id of each label, checked ascending) is kept in the byte cache:
//   - on a store whose small reads are cheap (local files, memory), and when
//     the table's descriptor gives each label's id count, the samples are
//     read alone (stride 4096, so 4096 ids between two); a test reads the
//     256 ids around where its id lies if ids spread evenly between the two
//     samples, and only when those do not bracket the id, the 4096 ids
//     whole, whose every 256th id is then kept so later tests in that block
//     read one slice of 256;
//   - otherwise the side-car is read once whole (one request) to build the
//     samples at stride 256, and a test reads one slice.
// The ids of one call are tested with one ranged read per table (two when
// a window misses), or, when they are about as many as the side-car's
// slices, against the side-car read whole. What answers is checked first: ascending, starting at
// its sample (a window: not below it) and ending below the next one.
//
// read_label_ids reads one label's ids whole instead, for a caller that
// walks them all (one ranged read, checked ascending).
//
// Errors: the store's; a side-car that is not its documented shape (or
// disagrees with its descriptor) is corrupted, naming its path.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

// One id to test: `index` into the caller's answers.
struct LabelProbe {
  size_t index = 0;
  const core::NodeId* id = nullptr;
};

// The number of probes from which one call reads the side-car whole
// (`side_car_bytes` long) instead of by slices: about one per slice it
// holds, when slice reads would fetch most of it anyway.
uint64_t whole_read_probes(uint64_t side_car_bytes);

// Sets out[probe.index] to true for each probe whose id `table`'s label
// index holds under `label` (any label when absent); leaves the others.
StorageResult<void> probe_label_index(const Snapshot& snap, const SstDescriptor& table,
                                      std::optional<uint32_t> label, std::span<const LabelProbe> probes,
                                      std::vector<std::optional<bool>>& out);

// The ids of one label's entry, read whole: count ids of 16 bytes from
// `first` on, ascending.
struct LabelIds {
  std::string bytes;  // the entry as read, its 12-byte head first
  uint64_t count = 0;
  const uint8_t* first() const { return reinterpret_cast<const uint8_t*>(bytes.data()) + 12; }
};

// Whether a caller whose read of a label index failed with `error` reads
// the table instead: the side-car only speeds up what the table itself
// answers, so a damaged or missing one costs time, never the answer. Only
// the read's deadline stops the caller.
bool reads_table_instead(const StorageError& error);

// Every id that `table`'s label index lists under `label`, in one ranged
// read placed by the descriptor's per-label counts, its head checked
// against them and its ids checked ascending; nothing when the descriptor
// does not place the label (no label index, no per-label counts, or none
// for the label).
StorageResult<std::optional<LabelIds>> read_label_ids(const Snapshot& snap, const SstDescriptor& table,
                                                      uint32_t label);

}  // namespace velkor::storage
