// File: storage/sst/node_sst_writer.h
//
// The node table writer: turns node versions (strictly ascending ids) into
// one Parquet file in the layout of node_sst_schema, in memory, with the
// figures of its manifest entry: counts, id/LSN/schema-version ranges, one
// column statistic per declared property (null count, min, max from the
// column-chunk statistics, a HyperLogLog sketch), and the Bloom filter of
// the ids (kept for files of at least 262,144 bytes).
//
// Parquet settings: Zstandard level 1, dictionary encoding, data page v2,
// chunk statistics, page index, a CRC-32 page checksum in every page
// header, row groups of at most 131,072 rows, write batches of 8,192 rows,
// 1 MiB data and dictionary pages, the "ARROW:schema" entry, Parquet root
// named "arrow_schema".
//
// Errors: invariant violations (texts in node_sst_writer.cc and
// node_batch.cc) and the storage Json case for an undecodable record. No
// partial result on failure. Synchronous; no shared state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/schema.h"
#include "core/write_record.h"
#include "storage/manifest/table_stats.h"
#include "storage/sst/bloom_filter.h"
#include "storage/sst/node_sst_record.h"
#include "storage/sst/property_predicate.h"
#include "storage/sst/shared_bytes.h"
#include "storage/storage_error.h"

namespace arrow {
class RecordBatch;
class Schema;
}
namespace parquet {
class SchemaDescriptor;
namespace schema {
class Node;
}
}

namespace velkor::storage {

inline constexpr int64_t kNodeRowGroupRows = 131072;
// Rows the writer hands Parquet at a time; it cuts a data page after each,
// so a data page holds at most this many rows.
inline constexpr int64_t kNodeWriteBatchRows = 8192;
inline constexpr uint64_t kNodeBloomMinTableBytes = 262144;

struct EncodedNodeSst {
  SharedBytes bytes;
  std::vector<PropertyColumnStats> property_stats;  // declaration order
  uint64_t row_count = 0;
  uint64_t tombstone_count = 0;
  IdBytes min_key{};
  IdBytes max_key{};
  uint64_t min_lsn = UINT64_MAX;
  uint64_t max_lsn = 0;
  uint64_t schema_version_min = UINT64_MAX;
  uint64_t schema_version_max = 0;
  std::optional<BloomFilter> bloom;
};

StorageResult<EncodedNodeSst> write_node_sst(const core::LabelDef& label,
                                             std::span<const NodeSstRecord> rows);

// write_node_sst in steps, so that a caller can hand the rows over a row
// group at a time and keep only that much of them decoded:
//
//   auto writer = NodeSstStreamWriter::open(label, rows.size());
//   for (each run of at most kNodeRowGroupRows rows) writer->write(run, decoded);
//   EncodedNodeSst table = writer->finish();
//
// Each write() call starts row groups of its own (of at most
// kNodeRowGroupRows rows), so runs of exactly kNodeRowGroupRows rows (the
// last one shorter) give the row groups of one write_node_sst call.
// `decoded` is as for build_node_batch. Errors as write_node_sst's, the
// sort check running across calls; after an error the writer is not used
// again.
//
// write() is prepare() then write() of its result: prepare() builds a
// run's columns and reads nothing that write() changes, so runs may be
// prepared on several threads at once while one thread writes them in row
// order. The file's bytes are those of writing the same runs one by one.
class NodeSstStreamWriter {
 public:
  // A run's columns as the file stores them, not yet written.
  class Run {
   public:
    Run(Run&&) noexcept;
    Run& operator=(Run&&) noexcept;
    ~Run();

   private:
    friend class NodeSstStreamWriter;
    Run();
    std::shared_ptr<arrow::RecordBatch> batch_;
    std::shared_ptr<arrow::RecordBatch> file_batch_;
  };

  // `total_rows` sizes the Bloom filter of the ids.
  static StorageResult<NodeSstStreamWriter> open(const core::LabelDef& label, uint64_t total_rows);
  StorageResult<void> write(std::span<const NodeSstRecord> rows,
                            std::span<const core::NodeWriteRecord* const> decoded = {});
  // Thread safety: may run on any thread, also while another calls write().
  StorageResult<Run> prepare(std::span<const NodeSstRecord> rows,
                             std::span<const core::NodeWriteRecord* const> decoded = {}) const;
  StorageResult<void> write(Run run);
  // Runs written as one, with the bytes of one run of all their rows (in
  // order): a caller may prepare a row group in pieces.
  StorageResult<void> write(std::vector<Run> runs);
  StorageResult<EncodedNodeSst> finish();

  NodeSstStreamWriter(NodeSstStreamWriter&&) noexcept;
  NodeSstStreamWriter& operator=(NodeSstStreamWriter&&) noexcept;
  ~NodeSstStreamWriter();

 private:
  struct State;
  explicit NodeSstStreamWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The Parquet schema the writer gives a file of Arrow schema `file_schema`
// (node_sst_file_schema of some definition): the root group named
// "arrow_schema", list leaves named "item". Readers check the tables they
// open against it. Errors: invariant "parquet schema: {}".
StorageResult<std::shared_ptr<parquet::SchemaDescriptor>> node_table_parquet_schema(const arrow::Schema& file_schema);

// The root group's fields of node_table_parquet_schema, one node per field of
// `file_schema`, derived by the same conversion without building the
// descriptor (which renders every column path). Errors: as above.
StorageResult<std::vector<std::shared_ptr<parquet::schema::Node>>> node_table_parquet_fields(
    const arrow::Schema& file_schema);

// The first four id bytes as eight hex digits and "…", e.g. "01938a7f…".
std::string short_id_text(const IdBytes& id);

}  // namespace velkor::storage
