#include "storage/read/node_scan_columns.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

#include <arrow/api.h>

#include "core/tagged_json.h"
#include "storage/read/node_batch_columns.h"
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"
#include "storage/sst/node_sst_reader.h"
#include "storage/sst/node_sst_schema.h"

namespace velkor::storage {
namespace {

// Every row group of the table with the engine columns and `projection`.
StorageResult<RecordBatches> table_batches(const core::LabelDef& def, const SharedBytes& bytes,
                                           std::vector<std::string> projection) {
  VELKOR_ASSIGN_OR_RETURN(NodeSstReader reader, open_node_sst(def, bytes));
  return decode_node_sst(reader, {}, projection);
}

StorageResult<NodeTableRows> build_rows(const core::LabelDef& def, const SharedBytes& bytes) {
  VELKOR_ASSIGN_OR_RETURN(RecordBatches batches, table_batches(def, bytes, {}));
  NodeTableRows out;
  out.label_offsets.push_back(0);
  for (const auto& batch : batches) {
    VELKOR_TRY(check_read_deadline());
    VELKOR_ASSIGN_OR_RETURN(NodeBatchColumns engine, node_batch_columns(*batch, false));
    const arrow::ListArray* labels = nullptr;
    auto column = batch_column(*batch, kLabelsColumn);
    if (column && column->type_id() == arrow::Type::LIST) {
      labels = static_cast<const arrow::ListArray*>(column.get());
      if (labels->values()->type_id() != arrow::Type::UINT32) labels = nullptr;
    }
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      core::NodeId id = engine.id(row);
      if (!out.ids.empty() && !(out.ids.back() < id)) out.ascending = false;
      out.ids.push_back(id);
      out.lsns.push_back(engine.lsn->Value(row));
      out.tombstones.push_back(engine.tombstone->Value(row) ? 1 : 0);
      if (labels != nullptr && labels->IsValid(row)) {
        const auto& ids = static_cast<const arrow::UInt32Array&>(*labels->values());
        for (int64_t i = labels->value_offset(row); i < labels->value_offset(row + 1); ++i) {
          if (!ids.IsNull(i)) out.label_ids.push_back(ids.Value(i));
        }
      }
      out.label_offsets.push_back(static_cast<uint32_t>(out.label_ids.size()));
      if (engine.tombstone->Value(row) == 0) ++out.live_rows;
      const size_t n = out.label_offsets.size() - 1;  // rows so far
      if (n > 1 && out.uniform_labels) {
        const uint32_t* first = out.label_ids.data();
        const uint32_t first_size = out.label_offsets[1];
        const uint32_t begin = out.label_offsets[n - 1];
        const uint32_t size = out.label_offsets[n] - begin;
        out.uniform_labels = size == first_size && std::equal(first, first + size, out.label_ids.data() + begin);
      }
    }
  }
  return out;
}

// The dictionary key of a scalar value (its kind and its bytes); none for
// the kinds that are not shared (lists, maps, vectors, byte strings).
std::optional<std::string> scalar_key(const core::PropertyValue& value) {
  using K = core::PropertyValue::Kind;
  std::string key(1, static_cast<char>(value.kind()));
  auto bits = [&](const auto& v) { key.append(reinterpret_cast<const char*>(&v), sizeof(v)); };
  switch (value.kind()) {
    case K::kBool: bits(*value.get_if<bool>()); return key;
    case K::kI64: bits(*value.get_if<int64_t>()); return key;
    case K::kF64: bits(*value.get_if<double>()); return key;
    case K::kStr: key += *value.get_if<std::string>(); return key;
    case K::kDate: bits(value.get_if<core::Date>()->days); return key;
    case K::kDateTime: bits(value.get_if<core::DateTime>()->micros); return key;
    default: return std::nullopt;
  }
}

class ColumnBuilder {
 public:
  void add(std::optional<core::PropertyValue> value) {
    if (!value) {
      out_.codes.push_back(0);
      return;
    }
    std::optional<std::string> key = scalar_key(*value);
    if (key) {
      auto [it, inserted] = index_.try_emplace(std::move(*key), static_cast<uint32_t>(out_.values.size() + 1));
      if (!inserted) {
        out_.codes.push_back(it->second);
        return;
      }
    }
    out_.values.push_back(std::move(*value));
    out_.codes.push_back(static_cast<uint32_t>(out_.values.size()));
  }
  NodeTableColumn take() { return std::move(out_); }

 private:
  NodeTableColumn out_;
  std::unordered_map<std::string, uint32_t> index_;
};

StorageResult<NodeTableColumn> build_column(const core::LabelDef& def, const SharedBytes& bytes,
                                            const std::string& property) {
  VELKOR_ASSIGN_OR_RETURN(RecordBatches batches, table_batches(def, bytes, {property}));
  const core::PropertyDefRepr* declared = nullptr;
  for (const core::PropertyDefRepr& p : def.properties) {
    if (p.name == property) declared = &p;
  }
  ColumnBuilder builder;
  for (const auto& batch : batches) {
    VELKOR_TRY(check_read_deadline());
    VELKOR_ASSIGN_OR_RETURN(NodeBatchColumns engine, node_batch_columns(*batch, false));
    std::shared_ptr<arrow::Array> column = declared ? batch_column(*batch, property_column_name(property)) : nullptr;
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      // A tombstone row has no properties to read.
      if (engine.tombstone->Value(row)) {
        builder.add(std::nullopt);
        continue;
      }
      if (!engine.overflow->IsNull(row)) {
        auto overflow = core::decode_property_map_json(engine.overflow->GetView(row));
        if (!overflow.ok()) return core::Err(StorageError(std::move(overflow).error()));
        auto it = overflow->find(property);
        if (it != overflow->end()) {
          builder.add(std::move(it->second));
          continue;
        }
      }
      if (column == nullptr) {
        builder.add(std::nullopt);
        continue;
      }
      VELKOR_ASSIGN_OR_RETURN(std::optional<core::PropertyValue> value,
                              decode_column_value(*column, row, declared->data_type));
      builder.add(std::move(value));
    }
  }
  return builder.take();
}

uint64_t rows_weight(const NodeTableRows& rows) {
  return rows.ids.size() * (sizeof(core::NodeId) + sizeof(uint64_t) + 1 + sizeof(uint32_t)) +
         rows.label_ids.size() * sizeof(uint32_t);
}

uint64_t column_weight(const NodeTableColumn& column) {
  uint64_t weight = column.codes.size() * sizeof(uint32_t);
  for (const core::PropertyValue& value : column.values) {
    weight += sizeof(core::PropertyValue) + 16;
    if (const auto* text = value.get_if<std::string>()) weight += text->size();
  }
  return weight;
}

// The cached entry under `key` in the `kind` cache of `sst`'s scan columns,
// or a fresh one, kept when it fits what the rest of the bundle leaves.
template <class T, class Kind, class Build, class Weigh>
StorageResult<std::shared_ptr<const T>> cached(SstCache* sst, Kind&& kind, const std::string& key, Build&& build,
                                              Weigh&& weigh) {
  if (sst != nullptr) {
    if (auto found = kind(sst->node_scans()).get(key)) return found;
  }
  VELKOR_ASSIGN_OR_RETURN(T built, build());
  auto shared = std::make_shared<const T>(std::move(built));
  if (sst != nullptr) {
    DecodedCache<T>& cache = kind(sst->node_scans_for_insert());
    const uint64_t weight = key.size() + weigh(*shared);
    if (cache.fits(weight)) cache.insert(key, shared, weigh(*shared));
  }
  return std::shared_ptr<const T>(std::move(shared));
}

}  // namespace

StorageResult<void> NodeTableSource::load() {
  if (loaded_) return {};
  VELKOR_ASSIGN_OR_RETURN(bytes_, snapshot_.fetch_object_cached(table_));
  VELKOR_ASSIGN_OR_RETURN(def_, snapshot_.table_label_def(table_, bytes_));
  loaded_ = true;
  return {};
}

StorageResult<std::shared_ptr<const NodeTableRows>> node_table_rows(NodeTableSource& source) {
  const Snapshot& snapshot = source.snapshot();
  VELKOR_ASSIGN_OR_RETURN(std::string path, snapshot.sst_object_path(source.table().path));
  return cached<NodeTableRows>(
      snapshot.sst_cache().get(), [](NodeScanCache& caches) -> auto& { return caches.rows(); }, path,
      [&]() -> StorageResult<NodeTableRows> {
        VELKOR_TRY(source.load());
        return build_rows(source.def(), source.bytes());
      },
      rows_weight);
}

StorageResult<std::shared_ptr<const NodeTableColumn>> node_table_column(NodeTableSource& source,
                                                                        const std::string& property) {
  const Snapshot& snapshot = source.snapshot();
  VELKOR_ASSIGN_OR_RETURN(std::string path, snapshot.sst_object_path(source.table().path));
  return cached<NodeTableColumn>(
      snapshot.sst_cache().get(), [](NodeScanCache& caches) -> auto& { return caches.columns(); },
      path + '#' + property,
      [&]() -> StorageResult<NodeTableColumn> {
        VELKOR_TRY(source.load());
        return build_column(source.def(), source.bytes(), property);
      },
      column_weight);
}

}  // namespace velkor::storage
