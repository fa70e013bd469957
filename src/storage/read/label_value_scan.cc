#include "storage/read/label_value_scan.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>

#include <arrow/api.h>

#include "core/tagged_json.h"
#include "storage/read/node_batch_columns.h"
#include "storage/read/pruned_row_versions.h"
#include "storage/read/read_deadline.h"
#include "storage/sst/node_sst_reader.h"
#include "storage/sst/node_sst_schema.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

// Where the version of one node came from. A dead version (a tombstone, a
// version without the label, or one that fails a predicate) still hides
// older versions of its node.
constexpr uint32_t kDead = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kMemory = kDead - 1;

struct Version {
  core::NodeId id;
  uint64_t lsn = 0;
  uint32_t source = kDead;  // kMemory, a batch slot, or kDead
  uint32_t index = 0;       // the memory record or the batch row
};

// One decoded batch with the columns of the asked and the tested properties.
struct Batch {
  std::shared_ptr<arrow::RecordBatch> batch;
  NodeBatchColumns engine;
  const arrow::ListArray* labels = nullptr;
  std::string scope;
  // Per name of `names`: the declared column and its type, or null.
  std::vector<std::shared_ptr<arrow::Array>> columns;
  std::vector<const core::DataType*> types;
};

class ValueScan {
 public:
  ValueScan(const Snapshot& snapshot, std::string_view label, std::span<const std::string> properties,
            std::span<const PropertyPredicate> predicates)
      : snapshot_(snapshot), label_(label), properties_(properties), predicates_(predicates) {
    names_.assign(properties.begin(), properties.end());
    for (const PropertyPredicate& p : predicates) {
      if (std::find(names_.begin(), names_.end(), p.property) == names_.end()) names_.push_back(p.property);
    }
    for (const PropertyPredicate& p : predicates) {
      predicate_slots_.push_back(
          static_cast<size_t>(std::find(names_.begin(), names_.end(), p.property) - names_.begin()));
    }
    const std::vector<std::string>& dictionary = snapshot.label_dict().names();
    is_label_.resize(dictionary.size());
    for (size_t i = 0; i < dictionary.size(); ++i) is_label_[i] = dictionary[i] == label;
  }

  StorageResult<LabelValues> run() {
    VELKOR_TRY(snapshot_.for_each_mem_entry(true, [&](const MemKey& key, const MemEntry& entry) -> StorageResult<void> {
      VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> record, snapshot_.decode_mem_node(key.id, entry));
      if (record && record->has_label(label_) && matches_all_predicates(record->properties, predicates_)) {
        add(Version{key.id, entry.lsn, kMemory, static_cast<uint32_t>(memory_.size())});
        memory_.push_back(std::move(*record));
      } else {
        add(Version{key.id, entry.lsn, kDead, 0});
      }
      return {};
    }));
    for (size_t position : snapshot_.all_node_sst_positions()) {
      const SstDescriptor& table = snapshot_.ssts()[position];
      VELKOR_TRY(in_node_table(table.path, scan_table(table)));
    }
    return collect();
  }

 private:
  void add(const Version& version) {
    if (!versions_.empty() && !(versions_.back().id < version.id)) sorted_ = false;
    versions_.push_back(version);
  }

  StorageResult<void> scan_table(const SstDescriptor& table) {
    VELKOR_ASSIGN_OR_RETURN(SharedBytes bytes, snapshot_.fetch_object_cached(table));
    VELKOR_ASSIGN_OR_RETURN(core::LabelDef def, snapshot_.table_label_def(table, bytes));
    VELKOR_ASSIGN_OR_RETURN(NodeSstReader reader, open_node_sst(def, bytes));
    VELKOR_ASSIGN_OR_RETURN(RecordBatches batches, decode_node_sst(reader, predicates_, names_));
    for (const auto& decoded : batches) {
      VELKOR_TRY(check_read_deadline());
      VELKOR_ASSIGN_OR_RETURN(NodeBatchColumns engine, node_batch_columns(*decoded, false));
      Batch batch{decoded, engine, nullptr, table.scope, {}, {}};
      auto labels = batch_column(*decoded, kLabelsColumn);
      if (labels && labels->type_id() == arrow::Type::LIST) {
        batch.labels = static_cast<const arrow::ListArray*>(labels.get());
        if (batch.labels->values()->type_id() != arrow::Type::UINT32) batch.labels = nullptr;
      }
      for (const std::string& name : names_) {
        const core::PropertyDefRepr* declared = nullptr;
        for (const core::PropertyDefRepr& p : def.properties) {
          if (p.name == name) declared = &p;
        }
        batch.columns.push_back(declared ? batch_column(*decoded, property_column_name(name)) : nullptr);
        batch.types.push_back(declared && batch.columns.back() ? &declared->data_type : nullptr);
      }
      batches_.push_back(std::move(batch));
      const uint32_t slot = static_cast<uint32_t>(batches_.size() - 1);
      const Batch& b = batches_.back();
      for (int64_t row = 0; row < decoded->num_rows(); ++row) {
        const core::NodeId id = engine.id(row);
        const uint64_t lsn = engine.lsn->Value(row);
        if (engine.tombstone->Value(row) || !has_label(b, row)) {
          add(Version{id, lsn, kDead, 0});
          continue;
        }
        VELKOR_ASSIGN_OR_RETURN(bool matches, row_matches(b, row));
        add(Version{id, lsn, matches ? slot : kDead, static_cast<uint32_t>(row)});
      }
    }
    if (predicates_.empty()) return {};
    VELKOR_ASSIGN_OR_RETURN(auto pruned, pruned_row_versions(bytes, def.properties, predicates_));
    for (const auto& [id, lsn] : pruned) add(Version{id, lsn, kDead, 0});
    return {};
  }

  // The labels of a table row as a label scan reads them: the dictionary
  // names of its label ids, or the table's own label when none is known.
  bool has_label(const Batch& b, int64_t row) const {
    bool any_known = false;
    if (b.labels != nullptr && b.labels->IsValid(row)) {
      const auto& ids = static_cast<const arrow::UInt32Array&>(*b.labels->values());
      for (int64_t i = b.labels->value_offset(row); i < b.labels->value_offset(row + 1); ++i) {
        if (ids.IsNull(i)) continue;
        const uint32_t id = ids.Value(i);
        if (id >= is_label_.size()) continue;
        if (is_label_[id]) return true;
        any_known = true;
      }
    }
    return !any_known && !b.scope.empty() && b.scope == label_;
  }

  // The value of `names_[slot]` in a table row as a label scan decodes it:
  // the row's overflow entry of that name, else its declared column; none
  // for a null cell or an undeclared name.
  StorageResult<std::optional<core::PropertyValue>> table_value(const Batch& b, int64_t row, size_t slot,
                                                                std::optional<core::PropertyMap>& overflow) const {
    if (!b.engine.overflow->IsNull(row)) {
      if (!overflow) {
        auto decoded = core::decode_property_map_json(b.engine.overflow->GetView(row));
        if (!decoded.ok()) return core::Err(StorageError(std::move(decoded).error()));
        overflow = std::move(decoded).value();
      }
      auto it = overflow->find(names_[slot]);
      if (it != overflow->end()) return std::optional<core::PropertyValue>(it->second);
    }
    if (b.columns[slot] == nullptr) return std::optional<core::PropertyValue>();
    return decode_column_value(*b.columns[slot], row, *b.types[slot]);
  }

  StorageResult<bool> row_matches(const Batch& b, int64_t row) const {
    std::optional<core::PropertyMap> overflow;
    for (size_t i = 0; i < predicates_.size(); ++i) {
      VELKOR_ASSIGN_OR_RETURN(std::optional<core::PropertyValue> value,
                              table_value(b, row, predicate_slots_[i], overflow));
      if (!predicate_matches(predicates_[i], value ? &*value : nullptr)) return false;
    }
    return true;
  }

  StorageResult<LabelValues> collect() {
    std::vector<uint32_t> order;
    if (!sorted_) {
      order.resize(versions_.size());
      for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
      // By id, then greater LSN first, then merge order: the first of each
      // id's run is the version a strictly-greater rule keeps.
      std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const Version& x = versions_[a];
        const Version& y = versions_[b];
        if (x.id != y.id) return x.id < y.id;
        if (x.lsn != y.lsn) return x.lsn > y.lsn;
        return a < b;
      });
    }
    LabelValues out;
    out.columns.resize(properties_.size());
    const size_t n = versions_.size();
    for (size_t i = 0; i < n;) {
      const Version& winner = versions_[sorted_ ? i : order[i]];
      size_t next = i + 1;
      while (next < n && versions_[sorted_ ? next : order[next]].id == winner.id) ++next;
      i = next;
      if (winner.source == kDead) continue;
      out.ids.push_back(winner.id);
      for (size_t p = 0; p < properties_.size(); ++p) {
        if (winner.source == kMemory) {
          const core::PropertyMap& properties = memory_[winner.index].properties;
          auto it = properties.find(properties_[p]);
          out.columns[p].push_back(it == properties.end() ? core::PropertyValue() : it->second);
          continue;
        }
        std::optional<core::PropertyMap> overflow;
        VELKOR_ASSIGN_OR_RETURN(std::optional<core::PropertyValue> value,
                                table_value(batches_[winner.source], winner.index, p, overflow));
        out.columns[p].push_back(value ? std::move(*value) : core::PropertyValue());
      }
    }
    return out;
  }

  const Snapshot& snapshot_;
  std::string_view label_;
  std::span<const std::string> properties_;
  std::span<const PropertyPredicate> predicates_;
  std::vector<std::string> names_;  // the asked properties first, then the tested ones
  std::vector<size_t> predicate_slots_;
  std::vector<bool> is_label_;  // by label id
  std::vector<NodeRecord> memory_;
  std::vector<Batch> batches_;
  std::vector<Version> versions_;
  bool sorted_ = true;  // ids strictly ascending in merge order
};

}  // namespace

StorageResult<LabelValues> scan_label_values(const Snapshot& snapshot, std::string_view label,
                                             std::span<const std::string> properties,
                                             std::span<const PropertyPredicate> predicates) {
  return ValueScan(snapshot, label, properties, predicates).run();
}

}  // namespace velkor::storage
