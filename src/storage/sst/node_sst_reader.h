// File: storage/sst/node_sst_reader.h
//
// The node table reader: validates a node table (a Parquet file in the
// layout of node_sst_schema) against the label it is read for, and reads it:
//   open_node_sst       checks the file's Arrow schema against the layout;
//   find_node_in_sst    the row of one id, pruning row groups by the
//                       node_id statistics, then finding the row from the
//                       node_id column alone and decoding only the data
//                       page that holds it in each other column (a damaged
//                       page elsewhere in the row group does not fail it);
//   decode_node_sst     the batches of a label scan, pruning row groups by
//                       pushed-down predicates and reading only projected
//                       columns;
//   decode_node_row, decode_column_value, decode_row_labels: the decoding
//                       of one row, one typed cell, one label list.
// The *_ranged variants read through a RandomAccessFile (see
// node_table_range_reader.h) instead of bytes held in memory.
//
// List columns are accepted with their child named "item" (our writer) or
// "element" (the Parquet-compliant name other writers use). Every file is
// opened with page checksum verification (table_validation.h): a page whose
// CRC-32 does not match fails the read.
//
// Errors: invariant ("parquet open: {}", "parquet build: {}", "parquet read:
// {}", the column texts in the .cc), corrupted {"<in-memory>", ...} from
// open_node_sst, and the Json case for overflow and Json cells. Parquet C++
// exceptions never leave these functions; library texts are one line.
//
// Thread safety: NodeSstReader is immutable; every function may run
// concurrently on one reader. Nothing is cached between calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <arrow/type_fwd.h>

#include "core/property_value.h"
#include "core/schema.h"
#include "storage/sst/id_bytes.h"
#include "storage/sst/property_predicate.h"
#include "storage/sst/shared_bytes.h"
#include "storage/storage_error.h"

namespace arrow::io {
class RandomAccessFile;
}
namespace parquet {
class FileMetaData;
}

namespace velkor::storage {

struct NodeSstReader {
  core::LabelDef label;
  SharedBytes bytes;
  std::shared_ptr<arrow::Schema> schema;
};

struct NodeRowTombstone {
  uint64_t lsn = 0;
  friend bool operator==(const NodeRowTombstone&, const NodeRowTombstone&) = default;
};
struct NodeRowLive {
  IdBytes id{};
  std::set<std::string> labels;  // byte order, no duplicates
  core::PropertyMap properties;
  uint64_t lsn = 0;
  uint64_t schema_version = 0;
  friend bool operator==(const NodeRowLive&, const NodeRowLive&) = default;
};
struct NodeRowAbsent {
  friend bool operator==(const NodeRowAbsent&, const NodeRowAbsent&) = default;
};
using NodeRowState = std::variant<NodeRowTombstone, NodeRowLive, NodeRowAbsent>;

// Label names by id (the label dictionary's list).
using LabelNames = std::span<const std::string>;

using RecordBatches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

StorageResult<NodeSstReader> open_node_sst(core::LabelDef label, SharedBytes bytes);

StorageResult<NodeRowState> find_node_in_sst(const NodeSstReader& reader,
                                             std::span<const core::PropertyDefRepr> properties,
                                             const IdBytes& id, LabelNames dictionary,
                                             std::string_view label_name);

// Projection: absent reads every column; present (possibly empty) reads the
// six engine columns plus the named declared properties.
StorageResult<RecordBatches> decode_node_sst(const NodeSstReader& reader,
                                             std::span<const PropertyPredicate> predicates,
                                             const std::optional<std::vector<std::string>>& projection);

// The same two reads over a file served piecewise, with its already parsed
// metadata when the caller has it.
StorageResult<NodeRowState> find_node_in_sst_ranged(
    const std::shared_ptr<arrow::io::RandomAccessFile>& file,
    const std::shared_ptr<parquet::FileMetaData>& metadata,
    std::span<const core::PropertyDefRepr> properties, const IdBytes& id, LabelNames dictionary,
    std::string_view label_name);
StorageResult<RecordBatches> decode_node_sst_ranged(
    const std::shared_ptr<arrow::io::RandomAccessFile>& file,
    const std::shared_ptr<parquet::FileMetaData>& metadata,
    std::span<const core::PropertyDefRepr> properties, std::span<const PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection);

StorageResult<NodeRowState> decode_node_row(const RecordBatches& batches, const IdBytes& id,
                                            std::span<const core::PropertyDefRepr> properties,
                                            LabelNames dictionary, std::string_view label_name);

StorageResult<std::optional<core::PropertyValue>> decode_column_value(const arrow::Array& column,
                                                                      int64_t row,
                                                                      const core::DataType& type);

std::set<std::string> decode_row_labels(const arrow::RecordBatch& batch, int64_t row,
                                        LabelNames dictionary, std::string_view label_name);

}  // namespace velkor::storage
