/*
 * Expands one record's payload, single entry or run, into a vector of entries, and fails as a
 * whole at the first fault.
 */
#include "storage/wal/wal_run_record.h"

namespace velkor::storage {

CodecValue<std::vector<WalEntry>> decode_wal_record_entries(uint64_t lsn, std::string_view payload) {
  std::vector<WalEntry> out;
  if (!is_wal_run(payload)) {
    VELKOR_ASSIGN_OR_RETURN(WalEntry entry, decode_wal_entry(payload));
    if (entry.lsn != lsn) {
      return core::Err("WalEntry.lsn=" + std::to_string(entry.lsn) + " differs from the record's " +
                       std::to_string(lsn));
    }
    out.push_back(std::move(entry));
    return out;
  }
  // Each entry takes at least 17 bytes, so a damaged count cannot reserve more than the payload
  // could hold: 170 bytes allow 10.
  out.reserve(std::min<size_t>(wal_record_entries(payload), payload.size() / (core::NodeId::kSize + 1)));
  EdgeTypeName recent;
  VELKOR_TRY(decode_wal_run(payload, lsn, 0, recent, nullptr, [&out](StagedMutation&& m) {
    out.push_back(WalEntry{std::move(m.key), std::move(m.value), m.lsn});
  }));
  return out;
}

}  // namespace velkor::storage
