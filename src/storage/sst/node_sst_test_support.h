// Test helpers for node tables: rows from property maps, kept alive with
// their encoded records.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "core/write_record.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/sst/node_sst_record.h"
#include "storage/sst/node_sst_writer.h"
#include "storage/sst/sst_packaging.h"

namespace velkor::storage::testing {

inline IdBytes node_id(uint64_t n) {
  IdBytes id{};
  for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  id[0] = 0x01;
  return id;
}

// Rows whose JSON records live as long as the builder.
class NodeRows {
 public:
  NodeRows& live(IdBytes id, uint64_t lsn, core::PropertyMap properties,
                 std::vector<uint32_t> labels = {}, uint64_t schema_version = 1) {
    core::NodeWriteRecord r{std::move(properties), schema_version, std::move(labels)};
    texts_.push_back(core::encode_node_json(r).value());
    rows_.push_back({id, lsn, std::string_view(texts_.back())});
    return *this;
  }
  NodeRows& raw(IdBytes id, uint64_t lsn, std::string json) {
    texts_.push_back(std::move(json));
    rows_.push_back({id, lsn, std::string_view(texts_.back())});
    return *this;
  }
  NodeRows& tombstone(IdBytes id, uint64_t lsn) {
    rows_.push_back({id, lsn, std::nullopt});
    return *this;
  }
  const std::vector<NodeSstRecord>& rows() const { return rows_; }

 private:
  std::deque<std::string> texts_;
  std::vector<NodeSstRecord> rows_;
};

inline core::PropertyDefRepr prop(std::string name, core::DataType type) {
  return {std::move(name), type, true, false, false};
}

// The descriptor a manifest lists for the table `encoded` stored at `path`.
inline SstDescriptor descriptor_of(const EncodedNodeSst& encoded, std::string path) {
  SstDescriptor d;
  d.path = std::move(path);
  describe_node_table_bytes(encoded, d);
  return d;
}

}  // namespace velkor::storage::testing
