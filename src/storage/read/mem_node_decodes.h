// File: storage/read/mem_node_decodes.h
//
// The decoded form of memtable node records, kept by the record bytes they
// were decoded from. A commit publishes a new memtable map that shares its
// records' bytes with the one before, and every scan of a label weighs all
// of the map's node versions: kept, a record is decoded once for as long
// as it stays in memory, not once per statement.
//
// A record is known by its shared buffer (held weakly, so no other buffer
// can take its place while the entry lives) and the place of its bytes in
// it; those bytes never change. At most kKept records are kept; past that
// the whole memo is let go and filled again.
//
// Thread safety: every method may be called from any thread; the mutex is a
// leaf lock, and records are decoded outside it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/write_record.h"
#include "storage/memtable/mem_entry.h"

namespace velkor::storage {

class MemNodeDecodes {
 public:
  static constexpr size_t kKept = size_t{1} << 17;

  // The decoded record of `value` (a put), or null when none is kept.
  std::shared_ptr<const core::NodeWriteRecord> find(const MemValue& value);
  void keep(const MemValue& value, std::shared_ptr<const core::NodeWriteRecord> record);

 private:
  struct Entry {
    std::weak_ptr<const std::string> buffer;
    size_t size = 0;
    std::shared_ptr<const core::NodeWriteRecord> record;
  };
  std::mutex mutex_;
  std::unordered_map<const char*, Entry> entries_;  // by the record's first byte; guarded by mutex_
};

}  // namespace velkor::storage
