#include "storage/read/node_scan_columns.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

#include <arrow/api.h>

#include "core/tagged_json.h"
#include "storage/read/node_batch_columns.h"
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"
#include "storage/sst/arrow_bytes.h"
#include "storage/sst/node_column_chunks.h"
#include "storage/sst/node_sst_reader.h"
#include "storage/sst/node_sst_schema.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

// Row groups of one table decoded at once; the scan's own threads, as a
// snapshot has no handle on the client's I/O pool.
constexpr int kScanThreads = 8;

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
  // The code of `value` (1 + its index), shared with every equal scalar.
  uint32_t intern(core::PropertyValue value) {
    std::optional<std::string> key = scalar_key(value);
    if (key) {
      auto [it, inserted] = index_.try_emplace(std::move(*key), static_cast<uint32_t>(out_.values.size() + 1));
      if (!inserted) return it->second;
    }
    out_.values.push_back(std::move(value));
    return static_cast<uint32_t>(out_.values.size());
  }
  void add(std::optional<core::PropertyValue> value) { out_.codes.push_back(value ? intern(std::move(*value)) : 0); }
  NodeTableColumn& out() { return out_; }
  NodeTableColumn take() { return std::move(out_); }

 private:
  NodeTableColumn out_;
  std::unordered_map<std::string, uint32_t> index_;
};

// The overflow objects of one row group, each distinct text parsed once:
// per text, the code of each asked property, or kNotInOverflow.
constexpr uint32_t kNotInOverflow = std::numeric_limits<uint32_t>::max();

class OverflowCodes {
 public:
  OverflowCodes(std::span<const std::string> names, std::vector<ColumnBuilder>& builders)
      : names_(names), builders_(builders) {}

  // The codes of the overflow cell `row` of `chunk`, or null for no object.
  StorageResult<const uint32_t*> at(const arrow::Array& chunk, size_t chunk_index, int64_t row) {
    if (chunk.IsNull(row)) return nullptr;
    if (chunk.type_id() == arrow::Type::DICTIONARY) {
      const auto& dictionary = static_cast<const arrow::DictionaryArray&>(chunk);
      const auto& indices = static_cast<const arrow::Int32Array&>(*dictionary.indices());
      const auto& texts = static_cast<const arrow::StringArray&>(*dictionary.dictionary());
      std::vector<int32_t>& slots = by_index_[chunk_index];
      if (slots.empty()) slots.assign(static_cast<size_t>(texts.length()), -1);
      const int32_t index = indices.Value(row);
      if (index < 0 || index >= texts.length()) return core::Err(StorageError::invariant("overflow dictionary index out of range"));
      int32_t& slot = slots[static_cast<size_t>(index)];
      if (slot < 0) {
        VELKOR_ASSIGN_OR_RETURN(slot, parse(texts.GetView(index)));
      }
      return codes_.data() + static_cast<size_t>(slot) * names_.size();
    }
    const std::string_view text = static_cast<const arrow::StringArray&>(chunk).GetView(row);
    auto found = by_text_.find(text);
    if (found == by_text_.end()) {
      VELKOR_ASSIGN_OR_RETURN(int32_t slot, parse(text));
      found = by_text_.emplace(text, slot).first;
    }
    return codes_.data() + static_cast<size_t>(found->second) * names_.size();
  }

  void reset(size_t chunks) {
    by_index_.assign(chunks, {});
    by_text_.clear();
  }

 private:
  StorageResult<int32_t> parse(std::string_view text) {
    auto overflow = core::decode_property_map_json(text);
    if (!overflow.ok()) return core::Err(StorageError(std::move(overflow).error()));
    const int32_t slot = static_cast<int32_t>(codes_.size() / std::max<size_t>(names_.size(), 1));
    for (size_t p = 0; p < names_.size(); ++p) {
      auto it = overflow->find(names_[p]);
      codes_.push_back(it == overflow->end() ? kNotInOverflow : builders_[p].intern(std::move(it->second)));
    }
    if (names_.empty()) codes_.push_back(kNotInOverflow);  // keeps slots distinct
    return slot;
  }

  std::span<const std::string> names_;
  std::vector<ColumnBuilder>& builders_;
  std::vector<uint32_t> codes_;
  std::vector<std::vector<int32_t>> by_index_;  // per chunk, per dictionary entry: a slot or -1
  std::unordered_map<std::string_view, int32_t> by_text_;
};

// One row group's share of the table's columns, built on a worker thread:
// label lists and property columns with dictionaries of its own.
struct GroupPart {
  std::vector<uint32_t> label_offsets{0};
  std::vector<uint32_t> label_ids;
  std::vector<ColumnBuilder> builders;  // per property
};

// What one scan asks a table for and no cache entry holds.
struct Missing {
  bool rows = false;
  bool with_ids = false;
  std::vector<std::string> properties;
};

struct Built {
  std::optional<NodeTableRows> rows;
  std::vector<NodeTableColumn> columns;  // as Missing::properties
};

StorageResult<void> fill_group(const NodeChunkColumns& group, const core::LabelDef& def, const Missing& missing,
                               int64_t first_row, NodeTableRows* rows, GroupPart& part) {
  const int64_t n = group.rows;
  if (rows != nullptr) {
    for (int64_t r = 0; r < n; ++r) rows->tombstones[first_row + r] = group.tombstone->Value(r) ? 1 : 0;
    if (missing.with_ids) {
      for (int64_t r = 0; r < n; ++r) {
        rows->ids[first_row + r] = core::NodeId::from_bytes(group.node_id->GetValue(r));
        rows->lsns[first_row + r] = group.lsn->Value(r);
      }
    }
    part.label_offsets.reserve(static_cast<size_t>(n) + 1);
    for (int64_t r = 0; r < n; ++r) {
      if (group.labels != nullptr && group.labels->IsValid(r)) {
        const auto& ids = static_cast<const arrow::UInt32Array&>(*group.labels->values());
        for (int64_t i = group.labels->value_offset(r); i < group.labels->value_offset(r + 1); ++i) {
          if (!ids.IsNull(i)) part.label_ids.push_back(ids.Value(i));
        }
      }
      part.label_offsets.push_back(static_cast<uint32_t>(part.label_ids.size()));
    }
  }
  const size_t properties = missing.properties.size();
  part.builders.resize(properties);
  if (properties == 0) return {};
  std::vector<const core::PropertyDefRepr*> declared(properties, nullptr);
  for (size_t p = 0; p < properties; ++p) {
    for (const core::PropertyDefRepr& d : def.properties) {
      if (d.name == missing.properties[p]) declared[p] = &d;
    }
    part.builders[p].out().codes.reserve(static_cast<size_t>(n));
  }
  OverflowCodes overflow(missing.properties, part.builders);
  overflow.reset(group.overflow.size());
  size_t chunk = 0;
  int64_t chunk_start = 0;
  for (int64_t r = 0; r < n; ++r) {
    while (chunk < group.overflow.size() && r - chunk_start >= group.overflow[chunk]->length()) {
      chunk_start += group.overflow[chunk]->length();
      ++chunk;
    }
    // A tombstone row has no properties to read.
    if (group.tombstone->Value(r)) {
      for (ColumnBuilder& builder : part.builders) builder.add(std::nullopt);
      continue;
    }
    const uint32_t* codes = nullptr;
    if (chunk < group.overflow.size()) {
      VELKOR_ASSIGN_OR_RETURN(codes, overflow.at(*group.overflow[chunk], chunk, r - chunk_start));
    }
    for (size_t p = 0; p < properties; ++p) {
      ColumnBuilder& builder = part.builders[p];
      if (codes != nullptr && codes[p] != kNotInOverflow) {
        builder.out().codes.push_back(codes[p]);
        continue;
      }
      const arrow::Array* column = declared[p] ? group.properties[p].get() : nullptr;
      if (column == nullptr) {
        builder.add(std::nullopt);
        continue;
      }
      VELKOR_ASSIGN_OR_RETURN(std::optional<core::PropertyValue> value,
                              decode_column_value(*column, r, declared[p]->data_type));
      builder.add(std::move(value));
    }
  }
  return {};
}

// Joins the row groups' label lists and works out the per-table facts.
void finish_rows(NodeTableRows& rows, std::vector<GroupPart>& parts) {
  rows.label_offsets.assign(1, 0);
  rows.label_offsets.reserve(rows.size() + 1);
  for (GroupPart& part : parts) {
    const uint32_t base = static_cast<uint32_t>(rows.label_ids.size());
    rows.label_ids.insert(rows.label_ids.end(), part.label_ids.begin(), part.label_ids.end());
    for (size_t i = 1; i < part.label_offsets.size(); ++i) rows.label_offsets.push_back(base + part.label_offsets[i]);
    part.label_ids = {};
    part.label_offsets = {};
  }
  for (size_t r = 0; r < rows.size(); ++r) rows.live_rows += rows.tombstones[r] == 0 ? 1 : 0;
  if (rows.with_ids) {
    for (size_t r = 1; r < rows.ids.size() && rows.ascending; ++r) rows.ascending = rows.ids[r - 1] < rows.ids[r];
  } else {
    rows.ascending = false;
  }
  // Tombstone rows are never read for their labels (the writer leaves them
  // none), so they do not count against uniform labels.
  size_t first_live = 0;
  while (first_live < rows.size() && rows.tombstones[first_live] != 0) ++first_live;
  if (first_live == rows.size()) return;
  const uint32_t* first = rows.label_ids.data() + rows.label_offsets[first_live];
  const uint32_t first_size = rows.label_offsets[first_live + 1] - rows.label_offsets[first_live];
  for (size_t r = first_live + 1; r < rows.size() && rows.uniform_labels; ++r) {
    if (rows.tombstones[r] != 0) continue;
    const uint32_t begin = rows.label_offsets[r];
    const uint32_t size = rows.label_offsets[r + 1] - begin;
    rows.uniform_labels = size == first_size && std::equal(first, first + size, rows.label_ids.data() + begin);
  }
}

// Joins the row groups' columns of property `p` under one dictionary.
NodeTableColumn finish_column(std::vector<GroupPart>& parts, size_t p, size_t rows) {
  ColumnBuilder joined;
  joined.out().codes.reserve(rows);
  for (GroupPart& part : parts) {
    NodeTableColumn local = part.builders[p].take();
    std::vector<uint32_t> global(local.values.size() + 1, 0);
    for (size_t v = 0; v < local.values.size(); ++v) global[v + 1] = joined.intern(std::move(local.values[v]));
    for (uint32_t code : local.codes) joined.out().codes.push_back(global[code]);
  }
  return joined.take();
}

StorageResult<Built> build_missing(NodeTableSource& source, const Missing& missing) {
  VELKOR_TRY(source.load());
  VELKOR_ASSIGN_OR_RETURN(auto metadata, node_table_metadata(source.table().path, source.bytes()));
  const std::vector<int64_t> group_rows = node_row_group_rows(*metadata);
  std::vector<int64_t> first_rows;
  int64_t total = 0;
  for (int64_t rows : group_rows) {
    first_rows.push_back(total);
    total += rows;
  }
  Built built;
  if (missing.rows) {
    built.rows.emplace();
    built.rows->with_ids = missing.with_ids;
    built.rows->tombstones.resize(static_cast<size_t>(total));
    if (missing.with_ids) {
      built.rows->ids.resize(static_cast<size_t>(total));
      built.rows->lsns.resize(static_cast<size_t>(total));
    }
  }
  std::vector<GroupPart> parts(group_rows.size());
  NodeChunkRequest request;
  request.ids_and_lsns = missing.with_ids;
  for (const std::string& name : missing.properties) {
    for (const core::PropertyDefRepr& d : source.def().properties) {
      if (d.name == name) request.properties.push_back(name);
    }
  }
  // The declared columns come back in request order; fill_group reads them
  // by the position of each missing property.
  std::vector<int> declared_slot(missing.properties.size(), -1);
  for (size_t p = 0, d = 0; p < missing.properties.size(); ++p) {
    if (d < request.properties.size() && request.properties[d] == missing.properties[p]) declared_slot[p] = static_cast<int>(d++);
  }
  const std::optional<ReadClock::time_point> deadline = current_read_deadline();
  NodeTableRows* rows = built.rows ? &*built.rows : nullptr;
  VELKOR_TRY(for_each_node_row_group(
      bytes_reader(source.bytes()), metadata, request, kScanThreads,
      [&](int g, const NodeChunkColumns& group) -> StorageResult<void> {
        ReadDeadlineScope scope(deadline);
        VELKOR_TRY(check_read_deadline());
        NodeChunkColumns by_property = group;
        by_property.properties.assign(missing.properties.size(), nullptr);
        for (size_t p = 0; p < missing.properties.size(); ++p) {
          if (declared_slot[p] >= 0) by_property.properties[p] = group.properties[static_cast<size_t>(declared_slot[p])];
        }
        return fill_group(by_property, source.def(), missing, first_rows[static_cast<size_t>(g)], rows,
                          parts[static_cast<size_t>(g)]);
      }));
  if (rows != nullptr) finish_rows(*rows, parts);
  for (size_t p = 0; p < missing.properties.size(); ++p) {
    built.columns.push_back(finish_column(parts, p, static_cast<size_t>(total)));
  }
  return built;
}

uint64_t rows_weight(const NodeTableRows& rows) {
  return rows.size() * (1 + sizeof(uint32_t)) + rows.ids.size() * (sizeof(core::NodeId) + sizeof(uint64_t)) +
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

template <class T>
void keep(SstCache* sst, DecodedCache<T>& (*kind)(NodeScanCache&), const std::string& key,
          const std::shared_ptr<const T>& entry, uint64_t weight) {
  if (sst == nullptr) return;
  DecodedCache<T>& cache = kind(sst->node_scans_for_insert());
  if (cache.fits(key.size() + weight)) cache.insert(key, entry, weight);
}

DecodedCache<NodeTableRows>& rows_cache(NodeScanCache& caches) { return caches.rows(); }
DecodedCache<NodeTableColumn>& columns_cache(NodeScanCache& caches) { return caches.columns(); }

}  // namespace

StorageResult<void> NodeTableSource::load() {
  if (loaded_) return {};
  VELKOR_ASSIGN_OR_RETURN(bytes_, snapshot_.fetch_object_cached(table_));
  VELKOR_ASSIGN_OR_RETURN(def_, snapshot_.table_label_def(table_, bytes_));
  loaded_ = true;
  return {};
}

StorageResult<NodeTableScan> node_table_scan(NodeTableSource& source, bool with_ids,
                                             std::span<const std::string> properties) {
  const Snapshot& snapshot = source.snapshot();
  SstCache* sst = snapshot.sst_cache().get();
  VELKOR_ASSIGN_OR_RETURN(std::string path, snapshot.sst_object_path(source.table().path));
  const std::string rows_key = path;
  const std::string bare_rows_key = path + "#without-ids";
  auto column_key = [&](const std::string& property) { return path + '#' + property; };

  NodeTableScan out;
  out.columns.resize(properties.size());
  Missing missing;
  if (sst != nullptr) {
    out.rows = sst->node_scans().rows().get(rows_key);
    if (!out.rows && !with_ids) out.rows = sst->node_scans().rows().get(bare_rows_key);
    for (size_t p = 0; p < properties.size(); ++p) out.columns[p] = sst->node_scans().columns().get(column_key(properties[p]));
  }
  missing.rows = out.rows == nullptr;
  missing.with_ids = with_ids;
  for (size_t p = 0; p < properties.size(); ++p) {
    if (!out.columns[p]) missing.properties.push_back(properties[p]);
  }
  if (!missing.rows && missing.properties.empty()) return out;

  VELKOR_ASSIGN_OR_RETURN(Built built, build_missing(source, missing));
  if (built.rows) {
    auto rows = std::make_shared<const NodeTableRows>(std::move(*built.rows));
    keep(sst, rows_cache, with_ids ? rows_key : bare_rows_key, rows, rows_weight(*rows));
    out.rows = std::move(rows);
  }
  for (size_t p = 0, m = 0; p < properties.size(); ++p) {
    if (out.columns[p]) continue;
    auto column = std::make_shared<const NodeTableColumn>(std::move(built.columns[m++]));
    keep(sst, columns_cache, column_key(properties[p]), column, column_weight(*column));
    out.columns[p] = std::move(column);
  }
  return out;
}

}  // namespace velkor::storage
