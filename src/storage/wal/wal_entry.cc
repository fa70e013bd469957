/*
 * Turns one mutation into the bytes of a WAL record and back by chaining the codec's key, value
 * and integer steps in one fixed order. The encoder measures first and then appends, and the
 * decoders walk the payload with a single cursor, so each read begins where the one before it
 * stopped.
 */
#include "storage/wal/wal_entry.h"

#include <cassert>

namespace velkor::storage {

size_t encoded_wal_entry_size(const MemKey& key, const MemValue& value) {
  return encoded_key_size(key) + encoded_value_size(value) + 8;
}

std::string encode_wal_entry(const MemKey& key, const MemValue& value, uint64_t lsn) {
  std::string out;
  out.reserve(encoded_wal_entry_size(key, value));
  append_mem_key(out, key);
  append_mem_value(out, value);
  put_le64(out, lsn);
  // Ties the size function to the appenders: segment writers place records by this size before
  // writing any bytes, so the two must agree.
  assert(out.size() == encoded_wal_entry_size(key, value));
  return out;
}

CodecValue<WalEntry> decode_wal_entry(std::string_view payload) {
  // Lives for this call alone, so separately decoded entries share no type name.
  EdgeTypeName recent;
  return decode_wal_entry(payload, recent);
}

CodecValue<WalEntry> decode_wal_entry(std::string_view payload, EdgeTypeName& recent) {
  BinaryCursor cursor(payload);
  VELKOR_ASSIGN_OR_RETURN(MemKey key, read_mem_key(cursor, recent));
  VELKOR_ASSIGN_OR_RETURN(MemValue value, read_mem_value(cursor));
  VELKOR_ASSIGN_OR_RETURN(uint64_t lsn, cursor.u64());
  return WalEntry{std::move(key), std::move(value), lsn};
}

CodecValue<WalEntry> decode_wal_entry(std::string_view payload, EdgeTypeName& recent, RecordArena& arena) {
  BinaryCursor cursor(payload);
  VELKOR_ASSIGN_OR_RETURN(MemKey key, read_mem_key(cursor, recent));
  VELKOR_ASSIGN_OR_RETURN(MemValue value, read_mem_value(cursor, arena));
  VELKOR_ASSIGN_OR_RETURN(uint64_t lsn, cursor.u64());
  return WalEntry{std::move(key), std::move(value), lsn};
}

}  // namespace velkor::storage
