// File: storage/memtable/record_arena.h
//
// RecordArena: where the writer session keeps the record bytes of the
// mutations it stages. Records are copied back to back into large shared
// chunks, so a staged record costs its bytes and no allocation of its own;
// each MemValue holds a share of its chunk, which lives as long as any
// record in it is referenced (by the pending batch, the memtable, a view).
//
//   RecordArena arena;
//   MemValue v = arena.put(json, /*canonical=*/true);
//
// A chunk is sized once and never grows: bytes handed out never move, and
// the bytes after them are written while readers may be reading earlier
// records of the same chunk (distinct bytes, no shared field changes).
// Records too large for a chunk get a buffer of their own.
//
// Thread safety: owned by the writer session and used under its lock; the
// values it returns may be read from any thread.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "storage/memtable/mem_entry.h"

namespace velkor::storage {

class RecordArena {
 public:
  static constexpr size_t kChunkBytes = size_t{1} << 20;
  // Records above this get their own buffer, so a chunk wastes little.
  static constexpr size_t kLargeRecordBytes = kChunkBytes / 8;

  // A Put of a copy of `bytes`.
  MemValue put(std::string_view bytes, bool canonical) {
    if (bytes.size() > kLargeRecordBytes) {
      // Bytes of their own; also marked when canonical.
      if (bytes.size() > MemValue::kMaxSliceBytes) return MemValue::put(make_record_bytes(std::string(bytes)));
      return MemValue::put_slice(make_record_bytes(std::string(bytes)), 0, bytes.size(), canonical);
    }
    if (!chunk_ || kChunkBytes - used_ < bytes.size()) {
      auto fresh = std::make_shared<std::string>(kChunkBytes, '\0');
      base_ = fresh->data();
      chunk_ = std::move(fresh);
      used_ = 0;
    }
    std::memcpy(base_ + used_, bytes.data(), bytes.size());
    MemValue value = MemValue::put_slice(chunk_, used_, bytes.size(), canonical);
    used_ += bytes.size();
    return value;
  }

 private:
  RecordBytes chunk_;
  char* base_ = nullptr;  // the chunk's bytes, written only here
  size_t used_ = 0;
};

}  // namespace velkor::storage
