// File: storage/memtable/mem_entry.h
//
// The value side of the memtable and of the pending batch:
//   MemValue        a Put (the JSON write record of a node or an edge) or a
//                   Tombstone. A Put's bytes are one immutable shared buffer,
//                   so the staged mutation, the memtable entry, every
//                   published view and every overlay refer to the same bytes.
//   MemEntry        what the memtable holds per key: value and LSN.
//   StagedMutation  one mutation of the pending batch.
//
// Thread safety: plain values; the shared record bytes are never changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "storage/memtable/mem_key.h"

namespace velkor::storage {

// Immutable bytes shared by reference count.
using RecordBytes = std::shared_ptr<const std::string>;

inline RecordBytes make_record_bytes(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

class MemValue {
 public:
  // Numbered as the variant index of the value's binary encoding.
  enum class Kind : uint8_t { kPut = 0, kTombstone = 1 };

  // A Tombstone.
  MemValue() = default;
  static MemValue tombstone() { return MemValue(); }
  // REQUIRES: record is not null.
  static MemValue put(RecordBytes record) { return MemValue(std::move(record)); }

  Kind kind() const { return record_ ? Kind::kPut : Kind::kTombstone; }
  bool is_put() const { return record_ != nullptr; }
  bool is_tombstone() const { return record_ == nullptr; }
  // The record's bytes; empty for a tombstone.
  std::string_view record() const { return record_ ? std::string_view(*record_) : std::string_view(); }
  // The shared buffer (null for a tombstone).
  const RecordBytes& shared_record() const { return record_; }

  // Equal kinds and equal bytes.
  friend bool operator==(const MemValue& a, const MemValue& b) {
    return a.is_put() == b.is_put() && a.record() == b.record();
  }

 private:
  explicit MemValue(RecordBytes record) : record_(std::move(record)) {}
  RecordBytes record_;
};

struct MemEntry {
  MemValue value;
  uint64_t lsn = 0;
  friend bool operator==(const MemEntry&, const MemEntry&) = default;
};

struct StagedMutation {
  MemKey key;
  uint64_t lsn = 0;
  MemValue value;
  friend bool operator==(const StagedMutation&, const StagedMutation&) = default;
};

}  // namespace velkor::storage
