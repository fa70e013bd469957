// File: storage/sst/node_sst_record.h
//
// NodeSstRecord: one node version handed to the node table writer: the id,
// the LSN, and the JSON bytes of its NodeWriteRecord (absent for a
// tombstone). The record bytes are borrowed: they must outlive the call
// they are passed to.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "storage/sst/id_bytes.h"

namespace velkor::storage {

struct NodeSstRecord {
  IdBytes id{};
  uint64_t lsn = 0;
  std::optional<std::string_view> record;
  // The record was written by this process's record encoder (see
  // MemValue::canonical): its property map is exactly the encoder's text.
  bool canonical = false;
};

}  // namespace velkor::storage
