// File: storage/memtable/mem_entry.h
//
// The value side of the memtable and of the pending batch:
//   MemValue        a Put (the JSON write record of a node or an edge) or a
//                   Tombstone. A Put's bytes live in an immutable shared
//                   buffer (its own, or a slice of an arena chunk many
//                   records share), so the staged mutation, the memtable
//                   entry, every published view and every overlay refer to
//                   the same bytes.
//   MemEntry        what the memtable holds per key: value and LSN.
//   StagedMutation  one mutation of the pending batch.
//
// Thread safety: plain values; the shared record bytes are never changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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

  // Largest record a slice of a shared buffer may hold.
  static constexpr size_t kMaxSliceBytes = (size_t{1} << 31) - 1;

  // A Tombstone.
  MemValue() = default;
  static MemValue tombstone() { return MemValue(); }
  // The whole of `record`. REQUIRES: record is not null.
  static MemValue put(RecordBytes record) { return MemValue(std::move(record), kWhole, 0); }
  // Bytes [offset, offset + size) of `buffer`, a buffer many records share
  // (the record arena). `canonical` marks bytes that this process's record
  // encoder wrote, so that their property map is exactly its text.
  // REQUIRES: buffer is not null, the range lies inside it, offset < 2^32 - 1
  // and size <= kMaxSliceBytes.
  static MemValue put_slice(RecordBytes buffer, size_t offset, size_t size, bool canonical) {
    return MemValue(std::move(buffer), static_cast<uint32_t>(offset),
                    static_cast<uint32_t>(size) | (canonical ? kCanonicalBit : 0));
  }

  Kind kind() const { return record_ ? Kind::kPut : Kind::kTombstone; }
  bool is_put() const { return record_ != nullptr; }
  bool is_tombstone() const { return record_ == nullptr; }
  // The record's bytes; empty for a tombstone.
  std::string_view record() const {
    if (!record_) return {};
    if (offset_ == kWhole) return *record_;
    return std::string_view(record_->data() + offset_, size_ & ~kCanonicalBit);
  }
  // True for a record this process encoded (see put_slice).
  bool canonical() const { return (size_ & kCanonicalBit) != 0; }
  // The shared buffer holding the record (null for a tombstone): the
  // record's own buffer, or the buffer it is a slice of.
  const RecordBytes& shared_record() const { return record_; }

  friend void swap(MemValue& a, MemValue& b) noexcept {
    a.record_.swap(b.record_);
    std::swap(a.offset_, b.offset_);
    std::swap(a.size_, b.size_);
  }

  // Equal kinds and equal bytes.
  friend bool operator==(const MemValue& a, const MemValue& b) {
    return a.is_put() == b.is_put() && a.record() == b.record();
  }

 private:
  static constexpr uint32_t kWhole = UINT32_MAX;
  static constexpr uint32_t kCanonicalBit = uint32_t{1} << 31;

  MemValue(RecordBytes record, uint32_t offset, uint32_t size)
      : record_(std::move(record)), offset_(offset), size_(size) {}
  RecordBytes record_;
  uint32_t offset_ = 0;  // kWhole: the record is all of record_
  uint32_t size_ = 0;    // of a slice, with kCanonicalBit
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
  // Field by field, touching no count: a large commit sorts millions.
  friend void swap(StagedMutation& a, StagedMutation& b) noexcept {
    using std::swap;
    swap(a.key, b.key);
    swap(a.lsn, b.lsn);
    swap(a.value, b.value);
  }
};

}  // namespace velkor::storage
