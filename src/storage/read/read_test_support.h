// File: storage/read/read_test_support.h  (tests and benchmarks only)
//
// ReadFixture: a namespace in a real in-memory store whose state the test
// sets up directly: a manifest (schema, label dictionary, table list), a
// committed memtable and an optional staged overlay. Tables are written
// with the real node and edge table writers and uploaded to the store;
// every change publishes a new manifest version, as commits and flushes do.
//
// CountingStore wraps a store and logs each get with its range, so tests
// can see exactly what a read fetched.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/tagged_json.h"
#include "core/write_record.h"
#include "storage/manifest/loaded_manifest.h"
#include "storage/memtable/memtable.h"
#include "storage/namespace_paths.h"
#include "storage/read/snapshot.h"
#include "storage/session/read_view.h"
#include "storage/sst/edges/edge_sst_writer.h"
#include "storage/sst/node_sst_test_support.h"
#include "storage/sst/node_sst_writer.h"
#include "storage/sst/sst_packaging.h"
#include "storage/store/memory_store.h"

namespace velkor::storage::testing {

class CountingStore final : public ObjectStore {
 public:
  struct Get {
    std::string path;
    std::optional<GetRange> range;
  };
  explicit CountingStore(std::shared_ptr<ObjectStore> inner) : inner_(std::move(inner)) {}

  std::vector<Get> gets() const {
    std::lock_guard lock(mutex_);
    return gets_;
  }
  size_t get_count() const { return gets().size(); }
  void clear() {
    std::lock_guard lock(mutex_);
    gets_.clear();
  }

  using ObjectStore::get;
  using ObjectStore::put;

  std::string describe() const override { return "CountingStore"; }
  // Answers small_reads_are_cheap as a remote store would (false, the
  // default) or a local one (true), whatever the inner store says.
  void set_small_reads_cheap(bool cheap) { cheap_ = cheap; }
  bool small_reads_are_cheap() const override { return cheap_; }
  StoreResult<PutResult> put(const ObjectPath& path, std::string_view data, const PutOptions& options) override {
    return inner_->put(path, data, options);
  }
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override {
    return inner_->put_multipart(path);
  }
  StoreResult<GetResult> get(const ObjectPath& path, const GetOptions& options) override {
    if (!options.head) {
      std::lock_guard lock(mutex_);
      gets_.push_back(Get{path.text(), options.range});
    }
    return inner_->get(path, options);
  }
  StoreResult<void> delete_object(const ObjectPath& path) override { return inner_->delete_object(path); }
  StoreResult<std::vector<ObjectMeta>> list(const std::optional<ObjectPath>& prefix) override {
    return inner_->list(prefix);
  }
  StoreResult<ListResult> list_with_delimiter(const std::optional<ObjectPath>& prefix) override {
    return inner_->list_with_delimiter(prefix);
  }
  StoreResult<void> copy(const ObjectPath& from, const ObjectPath& to) override { return inner_->copy(from, to); }

 private:
  std::shared_ptr<ObjectStore> inner_;
  mutable std::mutex mutex_;
  std::vector<Get> gets_;
  std::atomic<bool> cheap_{false};
};

inline core::NodeId nid(uint64_t n, uint8_t high = 0) {
  std::array<uint8_t, 16> bytes{};
  bytes[0] = high;
  for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return core::NodeId(bytes);
}

// One node version to write: tombstone when `properties` is absent.
struct NodeVersion {
  core::NodeId id;
  uint64_t lsn = 0;
  std::vector<std::string> labels;
  std::optional<core::PropertyMap> properties;
};

struct EdgeVersion {
  core::NodeId src;
  core::NodeId dst;
  uint64_t lsn = 0;
  std::optional<core::PropertyMap> properties;  // absent: tombstone
};

// The descriptor of a node table just written, under a new id (no scope,
// side-cars or statistics beyond the keys, LSNs and row count).
inline SstDescriptor describe_node_table(const EncodedNodeSst& encoded) {
  const core::NodeId id = core::NodeId::new_v7();
  SstDescriptor d = descriptor_of(encoded, sst_relative_path(core::format_node_id(id) + "-nodes.parquet"));
  d.id = id;
  d.kind = SstKind::kNodes;
  return d;
}

class ReadFixture {
 public:
  explicit ReadFixture(NamespaceLocation location = {"tenants", "ns1"})
      : memory_(InMemoryStore::create()),
        store_(std::make_shared<CountingStore>(memory_)),
        location_(std::move(location)) {
    manifest_.version = 1;
  }

  std::shared_ptr<CountingStore> store() const { return store_; }
  NamespaceStore ns() const { return NamespaceStore{store_, location_}; }
  Manifest& manifest() { return manifest_; }
  core::Schema& schema() { return manifest_.schema; }
  Memtable& memtable() { return memtable_; }

  uint32_t label_id(const std::string& name) { return manifest_.label_dict.intern(name).value(); }

  std::string node_json(const std::vector<std::string>& labels, const core::PropertyMap& properties,
                        uint64_t schema_version = 1) {
    core::NodeWriteRecord record{properties, schema_version, {}};
    for (const auto& l : labels) record.labels.push_back(label_id(l));
    return core::encode_node_json(record).value();
  }
  static std::string edge_json(const core::PropertyMap& properties) {
    return core::encode_edge_json(core::EdgeWriteRecord{properties, 1}).value();
  }

  // Committed memtable entries; each publishes a new manifest version.
  void put_node(const NodeVersion& v) {
    if (v.properties) {
      memtable_.insert(MemKey::node(v.id), v.lsn, MemValue::put(make_record_bytes(node_json(v.labels, *v.properties))));
    } else {
      memtable_.insert(MemKey::node(v.id), v.lsn, MemValue::tombstone());
    }
    ++manifest_.version;
  }
  // A memtable put of record bytes as given, such as a record no reader can
  // decode (as an older writer could leave in a log).
  void put_raw(const MemKey& key, uint64_t lsn, std::string record) {
    memtable_.insert(key, lsn, MemValue::put(make_record_bytes(std::move(record))));
  }

  void put_edge(const std::string& type, const EdgeVersion& e) {
    MemValue value = e.properties ? MemValue::put(make_record_bytes(edge_json(*e.properties))) : MemValue::tombstone();
    memtable_.insert(MemKey::edge(type, e.src, e.dst), e.lsn, std::move(value));
    ++manifest_.version;
  }
  // Staged (uncommitted) entries, visible only to staged views.
  void stage_node(const NodeVersion& v) {
    MemValue value = v.properties ? MemValue::put(make_record_bytes(node_json(v.labels, *v.properties)))
                                  : MemValue::tombstone();
    staged_.insert(MemKey::node(v.id), MemEntry{std::move(value), v.lsn});
  }
  void stage_edge(const std::string& type, const EdgeVersion& e) {
    MemValue value = e.properties ? MemValue::put(make_record_bytes(edge_json(*e.properties))) : MemValue::tombstone();
    staged_.insert(MemKey::edge(type, e.src, e.dst), MemEntry{std::move(value), e.lsn});
  }

  // Writes one node table of `label` (rows sorted here) and lists it.
  SstDescriptor& add_node_table(const std::string& label, std::vector<NodeVersion> rows) {
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    std::vector<std::string> records;
    records.reserve(rows.size());
    std::vector<NodeSstRecord> input;
    for (const NodeVersion& v : rows) {
      records.push_back(v.properties ? node_json(v.labels, *v.properties) : std::string());
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      input.push_back(NodeSstRecord{rows[i].id.bytes(), rows[i].lsn,
                                    rows[i].properties ? std::optional<std::string_view>(records[i]) : std::nullopt});
    }
    core::LabelDef def = label_def_or_empty(manifest_.schema, label);
    EncodedNodeSst encoded = write_node_sst(def, input).value();
    SstDescriptor d = describe_node_table(encoded);
    d.scope = label;
    (void)store_->put(object_path(ns().location, {d.path}), *encoded.bytes);
    if (encoded.bloom) {
      auto bloom = build_bloom_sidecar(ns().location, d.id, "nodes", "", encoded.bloom).value();
      (void)store_->put(bloom->object_path, bloom->bytes);
      d.bloom = bloom->descriptor;
    }
    manifest_.ssts.push_back(d);
    ++manifest_.version;
    return manifest_.ssts.back();
  }

  // Writes the forward and inverse tables of `type` and lists them.
  void add_edge_tables(const std::string& type, const std::vector<EdgeVersion>& edges) {
    const core::EdgeTypeDef* def = nullptr;
    if (auto found = manifest_.schema.edge_types.find(type); found != manifest_.schema.edge_types.end()) {
      def = &found->second;
    }
    for (bool inverse : {false, true}) {
      std::vector<EdgeSstRecord> records;
      for (const EdgeVersion& e : edges) {
        EdgeSstRecord r;
        r.key = (inverse ? e.dst : e.src).bytes();
        r.partner = (inverse ? e.src : e.dst).bytes();
        r.lsn = e.lsn;
        r.tombstone = !e.properties;
        core::PropertyMap rest = e.properties.value_or(core::PropertyMap{});
        if (def) {
          for (const auto& p : def->properties) {
            auto found = rest.find(p.name);
            if (found == rest.end()) {
              r.properties.push_back(std::nullopt);
              continue;
            }
            std::string text;
            core::encode_tagged_value(found->second, text);
            r.properties.push_back(text);
            rest.erase(found);
          }
        }
        if (!rest.empty()) {
          std::string text;
          core::encode_property_map(rest, text);
          r.overflow_json = text;
        }
        records.push_back(std::move(r));
      }
      std::sort(records.begin(), records.end(),
                [](const auto& a, const auto& b) { return std::tie(a.key, a.partner) < std::tie(b.key, b.partner); });
      EncodedEdgeSst encoded = write_edge_sst(type, def, records, inverse).value();
      PendingSst pending = package_edge_sst(ns().location, type, inverse, std::move(encoded)).value();
      (void)store_->put(pending.object_path, *pending.table_bytes);
      if (pending.bloom) {
        (void)store_->put(pending.bloom->object_path, pending.bloom->bytes);
      }
      manifest_.ssts.push_back(pending.descriptor);
    }
    ++manifest_.version;
  }

  // Lists one encoded edge table (records already sorted by the caller).
  void add_edge_table(const std::string& type, bool inverse, std::span<const EdgeSstRecord> records) {
    EncodedEdgeSst encoded = write_edge_sst(type, nullptr, records, inverse).value();
    PendingSst pending = package_edge_sst(ns().location, type, inverse, std::move(encoded)).value();
    (void)store_->put(pending.object_path, *pending.table_bytes);
    if (pending.bloom) (void)store_->put(pending.bloom->object_path, pending.bloom->bytes);
    manifest_.ssts.push_back(pending.descriptor);
    ++manifest_.version;
  }

  // A flush: memtable entries leave, the new tables stay listed.
  void clear_memtable() {
    memtable_ = Memtable();
    ++manifest_.version;
  }

  ReadView view(bool staged = false) const {
    auto loaded = std::make_shared<const LoadedManifest>(build_loaded_manifest({}, std::nullopt, std::nullopt, manifest_));
    auto dict = std::make_shared<const core::NameInterner>(manifest_.label_dict);
    std::shared_ptr<const MemMap> overlay;
    if (staged) overlay = std::make_shared<const MemMap>(staged_);
    return ReadView{loaded, dict, ns(), memtable_.view(), overlay, staged};
  }

  std::unique_ptr<Snapshot> snapshot(const SessionCaches& caches, bool staged = false) const {
    return std::make_unique<Snapshot>(view(staged), caches);
  }

 private:
  std::shared_ptr<InMemoryStore> memory_;
  std::shared_ptr<CountingStore> store_;
  NamespaceLocation location_;
  Manifest manifest_;
  Memtable memtable_;
  MemMap staged_;
};

inline SessionCaches all_caches(uint64_t budget = 64 << 20) {
  SessionCaches caches;
  caches.sst_cache = build_byte_cache(budget);
  caches.node_cache = std::make_shared<NodeCache>(budget);
  caches.adjacency_cache = std::make_shared<AdjacencyCache>(budget);
  caches.property_indexes = std::make_shared<PropertyIndexRegistry>();
  return caches;
}

inline core::PropertyMap props(std::initializer_list<std::pair<const std::string, core::PropertyValue>> list) {
  return core::PropertyMap(list);
}

}  // namespace velkor::storage::testing
