#include "python/unique_check.h"

#include <map>
#include <set>

#include <arrow/api.h>

#include "core/tagged_json.h"
#include "core/value_debug.h"
#include "core/write_record.h"
#include "storage/namespace_paths.h"
#include "storage/sst/node_sst_reader.h"
#include "storage/sst/node_sst_schema.h"

namespace velkor::python {
namespace {

// What one unique rule asks of a live node: the label and, for each named
// property, the value the new node gives it.
struct UniqueRule {
  std::string label;
  std::vector<std::pair<std::string, const core::PropertyValue*>> values;
  bool composite = false;
};

std::vector<UniqueRule> rules_for(const core::Schema& schema, const std::vector<std::string>& labels,
                                  const core::PropertyMap& properties) {
  std::vector<UniqueRule> rules;
  for (const std::string& label : labels) {
    for (const std::string& name : unique_properties_of(schema, label)) {
      auto it = properties.find(name);
      if (it != properties.end()) rules.push_back(UniqueRule{label, {{name, &it->second}}, false});
    }
  }
  for (const core::Constraint& constraint : schema.constraints) {
    if (constraint.properties.size() < 2) continue;
    if (std::find(labels.begin(), labels.end(), constraint.label) == labels.end()) continue;
    UniqueRule rule{constraint.label, {}, true};
    for (const std::string& name : constraint.properties) {
      auto it = properties.find(name);
      if (it == properties.end() || it->second.is_null()) break;
      rule.values.emplace_back(name, &it->second);
    }
    if (rule.values.size() == constraint.properties.size()) rules.push_back(std::move(rule));
  }
  return rules;
}

std::string violation_message(const UniqueRule& rule) {
  if (!rule.composite) {
    return rule.label + "." + rule.values[0].first + " = " + core::property_value_debug(*rule.values[0].second) +
           " already exists (unique constraint)";
  }
  std::string pairs;
  for (const auto& [name, value] : rule.values) {
    if (!pairs.empty()) pairs += ", ";
    pairs += name + " = " + core::property_value_debug(*value);
  }
  return "(" + pairs + ") already exists (composite unique constraint on " + rule.label + ")";
}

// The newest row of a node in the node tables.
struct TableNode {
  uint64_t lsn = 0;
  bool tombstone = false;
  core::NodeWriteRecord record;
};

template <class ArrayType>
std::shared_ptr<ArrayType> column_of(const arrow::RecordBatch& batch, std::string_view name) {
  return std::dynamic_pointer_cast<ArrayType>(batch.GetColumnByName(std::string(name)));
}

// Reads the rows of one node table into `newest`, keeping the row with the
// highest LSN of each id. The flush keeps every property of a node table in
// its overflow column.
storage::StorageResult<void> read_node_table(const storage::ReadView& view, const storage::SstDescriptor& sst,
                                             std::map<core::NodeId, TableNode>& newest) {
  storage::ObjectPath path = storage::object_path(view.ns.location, {sst.path});
  VELKOR_ASSIGN_OR_RETURN(storage::GetResult object, view.ns.store->get(path, storage::GetOptions{}));
  VELKOR_ASSIGN_OR_RETURN(storage::NodeSstReader reader,
                          storage::open_node_sst(core::LabelDef{}, storage::make_shared_bytes(std::move(object.bytes))));
  VELKOR_ASSIGN_OR_RETURN(storage::RecordBatches batches, storage::decode_node_sst(reader, {}, std::nullopt));
  for (const auto& batch : batches) {
    auto ids = column_of<arrow::FixedSizeBinaryArray>(*batch, storage::kNodeIdColumn);
    auto tombstones = column_of<arrow::BooleanArray>(*batch, storage::kTombstoneColumn);
    auto lsns = column_of<arrow::UInt64Array>(*batch, storage::kLsnColumn);
    auto labels = column_of<arrow::ListArray>(*batch, storage::kLabelsColumn);
    auto overflow = column_of<arrow::StringArray>(*batch, storage::kOverflowColumn);
    if (!ids || !tombstones || !lsns || !labels || !overflow) {
      return core::Err(storage::StorageError::invariant("node table " + sst.path + " lacks an engine column"));
    }
    auto label_ids = std::dynamic_pointer_cast<arrow::UInt32Array>(labels->values());
    if (!label_ids) return core::Err(storage::StorageError::invariant("node table " + sst.path + " has bad labels"));
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      core::NodeId id = core::NodeId::from_bytes(ids->GetValue(row));
      TableNode& node = newest[id];
      if (node.lsn > lsns->Value(row)) continue;
      node = TableNode{lsns->Value(row), tombstones->Value(row), {}};
      if (node.tombstone) continue;
      for (int64_t i = labels->value_offset(row); i < labels->value_offset(row + 1); ++i) {
        node.record.labels.push_back(label_ids->Value(i));
      }
      if (overflow->IsValid(row)) {
        VELKOR_ASSIGN_OR_RETURN(node.record.properties, core::decode_property_map_json(overflow->GetView(row)));
      }
    }
  }
  return {};
}

bool node_matches(const core::NodeWriteRecord& record, const core::NameInterner& labels, const UniqueRule& rule) {
  bool has_label = false;
  for (uint32_t id : record.labels) {
    const std::string* name = labels.name(id);
    has_label = has_label || (name != nullptr && *name == rule.label);
  }
  if (!has_label) return false;
  for (const auto& [name, value] : rule.values) {
    auto it = record.properties.find(name);
    if (it == record.properties.end() || !(it->second == *value)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> unique_properties_of(const core::Schema& schema, std::string_view label) {
  std::vector<std::string> names;
  auto def = schema.labels.find(std::string(label));
  if (def == schema.labels.end()) return names;
  for (const core::PropertyDefRepr& property : def->second.properties) {
    if (property.unique) names.push_back(property.name);
  }
  return names;
}

std::optional<std::string> check_unique_constraints(const storage::WriterSession& session,
                                                    const std::vector<std::string>& labels,
                                                    const core::PropertyMap& properties,
                                                    const core::NodeId& writing) {
  std::vector<UniqueRule> rules = rules_for(session.manifest().manifest.schema, labels, properties);
  if (rules.empty()) return std::nullopt;

  // The newest entry of every node of the committed memtable and the
  // staged batch.
  storage::ReadView view = session.snapshot_with_staged();
  std::set<core::NodeId> ids;
  auto collect = [&ids](const storage::MemKey& key, const storage::MemEntry&) {
    if (key.is_node()) ids.insert(key.id);
  };
  if (view.memtable) view.memtable->for_each(collect);
  if (view.staged_overlay) view.staged_overlay->for_each(collect);

  for (const core::NodeId& id : ids) {
    if (id == writing) continue;
    const storage::MemEntry* entry = view.find(storage::MemKey::node(id));
    if (entry == nullptr || entry->value.is_tombstone()) continue;
    auto record = core::decode_node_json(entry->value.record());
    if (!record.ok()) return "storage: " + storage::StorageError(record.error()).message();
    for (const UniqueRule& rule : rules) {
      if (node_matches(record.value(), *view.label_dict, rule)) return violation_message(rule);
    }
  }

  // Flushed nodes, unless the memtable or the batch holds a newer version.
  std::map<core::NodeId, TableNode> flushed;
  for (const storage::SstDescriptor& sst : view.manifest->manifest.ssts) {
    if (sst.kind != storage::SstKind::kNodes) continue;
    auto read = read_node_table(view, sst, flushed);
    if (!read.ok()) return "storage: " + read.error().message();
  }
  for (const auto& [id, node] : flushed) {
    if (id == writing || node.tombstone || ids.count(id) != 0) continue;
    for (const UniqueRule& rule : rules) {
      if (node_matches(node.record, *view.label_dict, rule)) return violation_message(rule);
    }
  }
  return std::nullopt;
}

}  // namespace velkor::python
