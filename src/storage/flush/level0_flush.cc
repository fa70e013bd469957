#include "storage/flush/level0_flush.h"

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "core/tagged_json.h"
#include "core/write_record.h"
#include "storage/flush/node_table_flush.h"
#include "storage/flush/table_upload.h"
#include "storage/sst/edges/edge_sst_writer.h"
#include "storage/sst/node_sst_writer.h"

namespace velkor::storage {
namespace {

struct EdgeEntry {
  core::NodeId src;
  core::NodeId dst;
  uint64_t lsn = 0;
  const MemValue* value = nullptr;  // into the memtable, which outlives the flush
};

struct Grouped {
  std::vector<NodeSstRecord> nodes;
  std::map<std::string, std::vector<EdgeEntry>> edges;  // by edge type, ascending bytes
};

Grouped group(const MemMap& memtable) {
  Grouped out;
  memtable.for_each([&](const MemKey& key, const MemEntry& entry) {
    if (key.is_node()) {
      NodeSstRecord row{key.id.bytes(), entry.lsn, std::nullopt};
      if (entry.value.is_put()) row.record = entry.value.record();
      out.nodes.push_back(row);
    } else {
      out.edges[key.edge_type].push_back(EdgeEntry{key.id, key.dst, entry.lsn, &entry.value});
    }
  });
  return out;
}

StorageResult<std::vector<EdgeSstRecord>> forward_records(const std::vector<EdgeEntry>& entries,
                                                          const core::EdgeTypeDef* def) {
  const size_t k = def ? def->properties.size() : 0;
  std::vector<EdgeSstRecord> records;
  records.reserve(entries.size());
  for (const EdgeEntry& e : entries) {
    EdgeSstRecord record;
    record.properties.resize(k);
    record.key = e.src.bytes();
    record.partner = e.dst.bytes();
    record.lsn = e.lsn;
    record.tombstone = e.value->is_tombstone();
    if (e.value->is_put()) {
      VELKOR_ASSIGN_OR_RETURN(core::EdgeWriteRecord decoded, core::decode_edge_json(e.value->record()));
      core::PropertyMap overflow;
      for (auto& [name, value] : decoded.properties) {
        size_t i = 0;
        while (i < k && def->properties[i].name != name) ++i;
        if (i < k) {
          std::string text;
          core::encode_tagged_value(value, text);
          record.properties[i] = std::move(text);
        } else {
          overflow.emplace(name, std::move(value));
        }
      }
      if (!overflow.empty()) {
        std::string text;
        core::encode_property_map(overflow, text);
        record.overflow_json = std::move(text);
      }
    }
    records.push_back(std::move(record));
  }
  return records;
}

// Turns the forward records into the inverse ones in place: key and
// partner exchanged, then sorted again (no second copy of every record).
void invert_records(std::vector<EdgeSstRecord>& records) {
  for (EdgeSstRecord& r : records) std::swap(r.key, r.partner);
  std::stable_sort(records.begin(), records.end(), [](const EdgeSstRecord& a, const EdgeSstRecord& b) {
    return std::tie(a.key, a.partner) < std::tie(b.key, b.partner);
  });
}

StorageResult<void> package_edges(const NamespaceStore& ns, const core::Schema& schema, const std::string& type,
                                  const std::vector<EdgeEntry>& entries, std::vector<FlushTable>& packages) {
  auto found = schema.edge_types.find(type);
  const core::EdgeTypeDef* def = found == schema.edge_types.end() ? nullptr : &found->second;
  VELKOR_ASSIGN_OR_RETURN(std::vector<EdgeSstRecord> records, forward_records(entries, def));
  VELKOR_ASSIGN_OR_RETURN(EncodedEdgeSst fwd, write_edge_sst(type, def, records, false));
  invert_records(records);
  VELKOR_ASSIGN_OR_RETURN(EncodedEdgeSst inv, write_edge_sst(type, def, records, true));
  records = {};
  VELKOR_ASSIGN_OR_RETURN(PendingSst fwd_package, package_edge_sst(ns.location, type, false, std::move(fwd)));
  VELKOR_ASSIGN_OR_RETURN(PendingSst inv_package, package_edge_sst(ns.location, type, true, std::move(inv)));
  packages.push_back(make_flush_table(std::move(fwd_package)));
  packages.push_back(make_flush_table(std::move(inv_package)));
  return {};
}

}  // namespace

std::vector<core::PropertyDefRepr> indexed_property_list(const core::Schema& schema) {
  std::map<std::string, core::PropertyDefRepr> by_name;
  for (const auto& [label, def] : schema.labels) {
    for (const core::PropertyDefRepr& p : def.properties) {
      if (!p.indexed || by_name.count(p.name)) continue;
      core::PropertyDefRepr copy = p;
      copy.unique = false;
      by_name.emplace(p.name, std::move(copy));
    }
  }
  std::vector<core::PropertyDefRepr> out;
  for (auto& [name, def] : by_name) out.push_back(std::move(def));
  return out;
}

StorageResult<LoadedManifest> write_l0_ssts(const NamespaceStore& ns, IoPool* pool, const core::Schema& schema,
                                            const WriterIdentity& writer, const LoadedManifest& base,
                                            const MemMap& memtable) {
  if (base.manifest.epoch > writer.epoch) return core::Err(StorageError::fenced(writer.epoch, base.manifest.epoch));
  if (memtable.empty()) return base;

  Grouped grouped = group(memtable);
  // The node table and each edge type's pair of tables are encoded at once,
  // on the pool when there is one (each encoding is independent and reads
  // only the memtable), then listed in the order node table, edge types by
  // name, whatever order they finish in.
  using Encoded = StorageResult<std::vector<FlushTable>>;
  std::vector<std::function<Encoded()>> jobs;
  if (!grouped.nodes.empty()) {
    jobs.push_back([&]() -> Encoded {
      VELKOR_ASSIGN_OR_RETURN(EncodedNodeSst written, write_node_sst(core::LabelDef{}, grouped.nodes));
      VELKOR_ASSIGN_OR_RETURN(FlushTable node_package,
                              flush_node_sst(ns, indexed_property_list(schema), grouped.nodes, std::move(written),
                                             schema.labels, base.manifest.label_dict));
      std::vector<FlushTable> out;
      out.push_back(std::move(node_package));
      return out;
    });
  }
  for (const auto& [type, entries] : grouped.edges) {
    jobs.push_back([&, type_name = &type, edge_entries = &entries]() -> Encoded {
      std::vector<FlushTable> out;
      VELKOR_TRY(package_edges(ns, schema, *type_name, *edge_entries, out));
      return out;
    });
  }
  std::vector<Encoded> encoded;
  if (pool != nullptr && pool->size() > 1 && jobs.size() > 1 && !pool->on_pool_thread()) {
    std::vector<std::future<Encoded>> running;
    for (size_t i = 1; i < jobs.size(); ++i) running.push_back(pool->submit(jobs[i]));
    encoded.push_back(jobs[0]());
    for (auto& job : running) encoded.push_back(job.get());
  } else {
    for (auto& job : jobs) encoded.push_back(job());
  }
  std::vector<FlushTable> packages;
  for (Encoded& tables : encoded) {
    if (!tables.ok()) return core::Err(std::move(tables).error());
    for (FlushTable& table : *tables) packages.push_back(std::move(table));
  }

  VELKOR_TRY(upload_pending_ssts(ns.store, pool, packages));

  Manifest next = next_manifest(base.manifest, writer.writer_id);
  next.schema = schema;
  for (FlushTable& p : packages) next.ssts.push_back(std::move(p.sst.descriptor));
  next.wal_segments.clear();
  return commit_manifest(ns, writer, base, std::move(next));
}

}  // namespace velkor::storage
