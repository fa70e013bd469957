// File: storage/wal/wal_entry.h
//
// WalEntry: the logged form of one mutation, {key, value, lsn}, and its
// byte encoding, the payload of one WAL record: the MemKey, the MemValue
// (storage/wal/mem_codec.h), then the LSN as a u64. A node tombstone is 40
// bytes, a node upsert 48 plus the JSON, an edge tombstone 72 plus the type
// name, an edge upsert 80 plus the name and the JSON.
//
// Decoding reads the fields from the payload's start and ignores bytes that
// follow a complete entry; it fails with the serialiser's message.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/memtable/mem_entry.h"
#include "storage/memtable/mem_key.h"
#include "storage/wal/mem_codec.h"

namespace velkor::storage {

struct WalEntry {
  MemKey key;
  MemValue value;
  uint64_t lsn = 0;
  friend bool operator==(const WalEntry&, const WalEntry&) = default;
};

size_t encoded_wal_entry_size(const MemKey& key, const MemValue& value);
// Encodes into one buffer allocated once at its exact size.
std::string encode_wal_entry(const MemKey& key, const MemValue& value, uint64_t lsn);
CodecValue<WalEntry> decode_wal_entry(std::string_view payload);
// The same, sharing edge type names through `recent` (read_mem_key).
CodecValue<WalEntry> decode_wal_entry(std::string_view payload, EdgeTypeName& recent);
// The same with a Put's record copied into `arena`: a replay of millions of
// records makes no allocation per record.
CodecValue<WalEntry> decode_wal_entry(std::string_view payload, EdgeTypeName& recent, RecordArena& arena);

}  // namespace velkor::storage
