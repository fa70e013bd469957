// File: storage/memtable/staged_merge.h
//
// merge_staged: a key-sorted list of staged mutations merged into a
// memtable in one pass. For each key the mutation placed last in the list
// stays, as inserting them one by one in list order would leave it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "storage/memtable/memtable.h"
#include "storage/memtable/staged_list.h"

namespace velkor::storage {

// One merge builds the tree anew and frees the list's chunks as it passes
// them, so the list's memory goes to the memtable's new entries.
inline void merge_staged(StagedList& sorted, Memtable& memtable) {
  const size_t count = sorted.size();
  size_t at = 0;
  memtable.merge_entries(count, [&](MemKey& key, MemEntry& entry) {
    if (at == count) return false;
    while (at + 1 < count && sorted[at + 1].key == sorted[at].key) ++at;  // an earlier mutation of the key
    StagedMutation& m = sorted[at++];
    key = std::move(m.key);
    entry = MemEntry{std::move(m.value), m.lsn};
    sorted.free_chunks_before(at);
    return true;
  });
}

// merge_staged for an empty memtable, the list cut into `parts` runs at
// key changes and the runs turned into entries at once by
// `in_parts(parts, work)` (which runs work(p) for every p in [0, parts) and
// returns once all are done). Each run frees the chunks that lie wholly in
// it as it passes them; the memtable and the list's use are those of
// merge_staged. REQUIRES: memtable.empty(), parts >= 1.
template <class InParts>
void merge_staged_in_parts(StagedList& sorted, Memtable& memtable, size_t parts, InParts&& in_parts) {
  const size_t count = sorted.size();
  std::vector<size_t> bounds(parts + 1, count);
  bounds[0] = 0;
  for (size_t p = 1; p < parts; ++p) {
    // A key's mutations stay in one run: the last one staged wins there.
    size_t at = std::max(bounds[p - 1], p * count / parts);
    while (at > 0 && at < count && sorted[at].key == sorted[at - 1].key) ++at;
    bounds[p] = at;
  }
  memtable.assign_sorted_parts(
      bounds,
      [&](size_t p, auto&& emit) {
        const size_t begin = bounds[p];
        const size_t end = bounds[p + 1];
        // Chunks wholly inside the run are its own to free.
        size_t next_free = StagedList::chunk_of(begin + StagedList::kChunkSize - 1);
        for (size_t at = begin; at < end;) {
          while (at + 1 < end && sorted[at + 1].key == sorted[at].key) ++at;  // an earlier mutation of the key
          StagedMutation& m = sorted[at++];
          emit(std::move(m.key), MemEntry{std::move(m.value), m.lsn});
          for (; (next_free + 1) * StagedList::kChunkSize <= at; ++next_free) sorted.free_chunk(next_free);
        }
      },
      std::forward<InParts>(in_parts));
}

}  // namespace velkor::storage
