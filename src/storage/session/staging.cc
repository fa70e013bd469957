// Staging operations of WriterSession (declared in writer_session.h).
#include <algorithm>

#include "core/object_name_rule.h"
#include "core/write_record.h"
#include "storage/session/writer_session.h"

namespace velkor::storage {

StorageResult<void> WriterSession::stage_wal_entry(MemKey key, MemValue value, uint64_t lsn) {
  batch_.stage(std::move(key), std::move(value), lsn);
  return {};
}

// A run of edges with one type builds the name once; types A, B, A build it three times, because
// only the latest is remembered. The result refers to the member itself, so a later call with
// another type changes what an earlier reference shows.
const EdgeTypeName& WriterSession::shared_edge_type(std::string_view edge_type) {
  if (recent_edge_type_ != edge_type) recent_edge_type_ = EdgeTypeName(edge_type);
  return recent_edge_type_;
}

StorageResult<uint64_t> WriterSession::stage_node_upsert(std::optional<std::string_view> label,
                                                         const core::NodeId& id, WriteInput input) {
  // The LSN is taken before interning and encoding, either of which can fail. The number is then
  // spent, but the batch is unchanged, since staging is the last step.
  VELKOR_ASSIGN_OR_RETURN(uint64_t lsn, take_lsn());
  core::NodeWriteRecord record{std::move(input.properties), input.schema_version, {}};
  if (label) {
    VELKOR_ASSIGN_OR_RETURN(uint32_t label_id, intern_label(*label));
    record.labels.push_back(label_id);
  }
  VELKOR_ASSIGN_OR_RETURN(std::string json, core::encode_node_json(record));
  // keep_record copies the text into the arena, so the staged value does not depend on the local
  // json string.
  VELKOR_TRY(stage_wal_entry(MemKey::node(id), keep_record(json), lsn));
  return lsn;
}

StorageResult<uint64_t> WriterSession::stage_node_upsert(const std::vector<std::string>& labels,
                                                         const core::NodeId& id, WriteInput input) {
  VELKOR_ASSIGN_OR_RETURN(uint64_t lsn, take_lsn());
  core::NodeWriteRecord record{std::move(input.properties), input.schema_version, {}};
  for (const std::string& label : labels) {
    VELKOR_ASSIGN_OR_RETURN(uint32_t label_id, intern_label(label));
    record.labels.push_back(label_id);
  }
  // Sorting comes first because std::unique drops only neighbouring repeats: ids 7, 3, 7 become 3,
  // 7, 7 and then 3, 7.
  std::sort(record.labels.begin(), record.labels.end());
  record.labels.erase(std::unique(record.labels.begin(), record.labels.end()), record.labels.end());
  VELKOR_ASSIGN_OR_RETURN(std::string json, core::encode_node_json(record));
  VELKOR_TRY(stage_wal_entry(MemKey::node(id), keep_record(json), lsn));
  return lsn;
}

// Whether the node exists is not looked up here; a tombstone is appended for whatever id is given.
StorageResult<uint64_t> WriterSession::stage_node_tombstone(const core::NodeId& id) {
  VELKOR_ASSIGN_OR_RETURN(uint64_t lsn, take_lsn());
  VELKOR_TRY(stage_wal_entry(MemKey::node(id), MemValue::tombstone(), lsn));
  return lsn;
}

StorageResult<uint64_t> WriterSession::stage_edge_upsert(std::string_view edge_type, const core::NodeId& src,
                                                         const core::NodeId& dst, WriteInput input) {
  // Checked before take_lsn, so a refused name uses up no LSN and never reaches shared_edge_type,
  // which leaves the remembered name as it was.
  VELKOR_TRY(core::check_edge_type_name(edge_type));
  VELKOR_ASSIGN_OR_RETURN(uint64_t lsn, take_lsn());
  core::EdgeWriteRecord record{std::move(input.properties), input.schema_version};
  VELKOR_ASSIGN_OR_RETURN(std::string json, core::encode_edge_json(record));
  VELKOR_TRY(stage_wal_entry(MemKey::edge(shared_edge_type(edge_type), src, dst), keep_record(json), lsn));
  return lsn;
}

StorageResult<uint64_t> WriterSession::stage_edge_tombstone(std::string_view edge_type, const core::NodeId& src,
                                                            const core::NodeId& dst) {
  // Tombstones carry the type in their key just as upserts do, so they pass the same check, again
  // ahead of the LSN.
  VELKOR_TRY(core::check_edge_type_name(edge_type));
  VELKOR_ASSIGN_OR_RETURN(uint64_t lsn, take_lsn());
  VELKOR_TRY(stage_wal_entry(MemKey::edge(shared_edge_type(edge_type), src, dst), MemValue::tombstone(), lsn));
  return lsn;
}

}  // namespace velkor::storage
