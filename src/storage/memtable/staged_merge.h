// File: storage/memtable/staged_merge.h
//
// merge_staged: a key-sorted list of staged mutations merged into a
// memtable in one pass. For each key the mutation placed last in the list
// stays, as inserting them one by one in list order would leave it.
#pragma once

#include <cstddef>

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

}  // namespace velkor::storage
