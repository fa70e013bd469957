/*
 * Keeps decoded node records under the address of their bytes. The caller decodes after a miss in
 * find and hands the result to keep.
 */
#include "storage/read/mem_node_decodes.h"

namespace velkor::storage {

std::shared_ptr<const core::NodeWriteRecord> MemNodeDecodes::find(const MemValue& value) {
  const std::string_view bytes = value.record();
  const RecordBytes& buffer = value.shared_record();
  std::lock_guard lock(mutex_);
  auto found = entries_.find(bytes.data());
  if (found == entries_.end()) return nullptr;
  const Entry& entry = found->second;
  // Neither owner ordering before the other means the same buffer; this works on an expired weak
  // pointer too, without locking it.
  if (entry.size != bytes.size() || entry.buffer.owner_before(buffer) || buffer.owner_before(entry.buffer)) {
    return nullptr;
  }
  return entry.record;
}

void MemNodeDecodes::keep(const MemValue& value, std::shared_ptr<const core::NodeWriteRecord> record) {
  const std::string_view bytes = value.record();
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kKept) entries_.clear();
  entries_.insert_or_assign(bytes.data(), Entry{value.shared_record(), bytes.size(), std::move(record)});
}

}  // namespace velkor::storage
