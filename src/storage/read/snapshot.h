// File: storage/read/snapshot.h
//
// Snapshot: the read view of one operation over a writer session. It fixes
// the manifest version (schema, label dictionary, table list and index),
// the published memtable view, optionally the session's staged writes, the
// object store and the shared caches; two memos (l1 nodes, decoded node
// tables) live only as long as the snapshot.
//
//   Snapshot snap(session.take_snapshot(), caches);
//   snap.set_sst_cache(client_cache);               // before the first read
//   auto node = snap.lookup_node("Person", id);
//
// Last-writer-wins: every version of a key (memtable entry, staged entry,
// table row) carries the LSN of the mutation that wrote it; a read keeps
// per key the version with the strictly greatest LSN, a tombstone counting
// like any version. Each read states which source wins on equal LSNs.
// Node reads resolve an id across the memtable and every node table,
// whatever the table's label, and test the asked label on the newest
// version only.
//
// A snapshot built from a staged view (snapshot_with_staged) carries no
// node cache and no property-index registry, so nothing resting on
// uncommitted writes enters those session-wide caches.
//
// Errors: StorageError values as each read states; nothing partial is
// returned after a failure.
//
// Thread safety: a snapshot is used by one operation at a time; its memos
// are locked internally (leaf locks, l1 before the node cache's locks).
// Everything it shares with the session is immutable or locked.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/name_interner.h"
#include "core/node_id.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/edge_record.h"
#include "storage/read/label_value_indexes.h"
#include "storage/read/manifest_version_memo.h"
#include "storage/read/equivalent_version_memo.h"
#include "storage/read/node_cache.h"
#include "storage/read/node_lsn.h"
#include "storage/read/node_record.h"
#include "storage/read/node_scan_rows.h"
#include "storage/read/node_versions.h"
#include "storage/read/property_index_registry.h"
#include "storage/read/read_deadline.h"
#include "storage/read/sst_cache.h"
#include "storage/session/read_view.h"
#include "storage/session/session_settings.h"
#include "storage/sst/node_sst_reader.h"
#include "storage/sst/node_table_range_reader.h"
#include "storage/sst/property_predicate.h"
#include "storage/storage_error.h"

namespace velkor::storage {

// Node tables of at least this size are read by ranged requests in lookups.
inline constexpr uint64_t kRangedReadThreshold = 16777216;
// The same where small reads are cheap (a local directory) and the session
// asks for it: there a table read whole costs the first statement all its
// bytes (and their page faults) for the few pages it needs.
inline constexpr uint64_t kCheapRangedReadThreshold = 1048576;

// The ranged-read threshold of reads from `store`.
uint64_t ranged_read_threshold_for(const ObjectStore& store, bool small_ranged_reads);

// The caches a writer session holds for its lifetime.
struct SessionCaches {
  std::shared_ptr<SstCache> sst_cache;                 // null when switched off
  std::shared_ptr<NodeCache> node_cache;               // null when switched off
  std::shared_ptr<AdjacencyCache> adjacency_cache;     // null when switched off
  std::shared_ptr<PropertyIndexRegistry> property_indexes;
  // Committed value indexes of labels, for lookups of staged views
  // (staged_value_lookup.h); null: built for each lookup.
  std::shared_ptr<LabelValueIndexes> value_indexes = std::make_shared<LabelValueIndexes>();
  // What planning derives from the current manifest version.
  std::shared_ptr<ManifestVersionMemo> planning_memo = std::make_shared<ManifestVersionMemo>();
  // The plans of the read statements run on the current manifest version.
  std::shared_ptr<ManifestVersionMemo> plan_memo = std::make_shared<ManifestVersionMemo>();
  // The oldest version reading the current tables (node cache keys), and
  // the oldest planned as the current one (statistics, plans).
  std::shared_ptr<TablesVersionMemo> tables_version = std::make_shared<TablesVersionMemo>();
  std::shared_ptr<PlanningVersionMemo> planning_version = std::make_shared<PlanningVersionMemo>();

  // Whether reads of a store where small reads are cheap use
  // kCheapRangedReadThreshold.
  bool small_ranged_reads = false;

  // The caches the settings read at open ask for; the registry always.
  static SessionCaches from_settings(const SessionSettings& settings);
};

// The schema's definition of `label`, or one with that name and no
// properties when the schema declares none.
core::LabelDef label_def_or_empty(const core::Schema& schema, std::string_view label);

// A (partial) projection of property names; absent = all properties.
using Projection = std::optional<std::vector<std::string>>;

class Snapshot {
 public:
  Snapshot(ReadView view, const SessionCaches& caches);
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // ---- The state read.
  const ReadView& view() const { return view_; }
  const Manifest& manifest() const { return view_.manifest->manifest; }
  uint64_t version() const { return manifest().version; }
  // The node cache's version for `id`: this snapshot's own when the
  // memtable holds the id, else the oldest version known to read the same
  // tables (equivalent_version_memo.h), so that commits that leave the tables
  // as they are keep what was resolved from them.
  uint64_t node_cache_version(const core::NodeId& id) const;
  const core::Schema& schema() const { return manifest().schema; }
  const std::vector<SstDescriptor>& ssts() const { return manifest().ssts; }
  const SstIndex& sst_index() const;
  const core::NameInterner& label_dict() const { return *view_.label_dict; }
  bool has_staged() const { return view_.staged_overlay != nullptr; }

  const std::shared_ptr<SstCache>& sst_cache() const { return sst_cache_; }
  // Replaces the byte cache; only before the first read.
  void set_sst_cache(std::shared_ptr<SstCache> cache) { sst_cache_ = std::move(cache); }
  const std::shared_ptr<NodeCache>& node_cache() const { return node_cache_; }
  const std::shared_ptr<AdjacencyCache>& adjacency_cache() const { return adjacency_cache_; }
  const std::shared_ptr<PropertyIndexRegistry>& property_indexes() const { return property_indexes_; }
  uint64_t ranged_read_threshold() const { return ranged_read_threshold_; }
  void TEST_set_ranged_read_threshold(uint64_t bytes) { ranged_read_threshold_ = bytes; }
  // How batch_lookup_nodes reads a node table holding some of its ids:
  // as its rule chooses, or always whole, or always page by page (tests).
  enum class BatchTableRead { kChosen, kWhole, kByPages };
  void TEST_set_batch_table_read(BatchTableRead read) { batch_table_read_ = read; }

  // ---- Objects (object_fetch.cc).
  // The object path text of a path relative to the namespace root. Corrupted
  // {relative, "table path leaves the namespace"} when it is empty, absolute,
  // or has an empty, "." or ".." segment.
  StorageResult<std::string> sst_object_path(std::string_view relative) const;
  // The object's bytes through the byte cache (when present); no deadline.
  // `buffer`, when given, is memory for the bytes (GetOptions::buffer).
  StorageResult<SharedBytes> fetch_object_inner(const std::string& path, std::string* buffer = nullptr) const;
  // A whole table, after the statement deadline check.
  StorageResult<SharedBytes> fetch_object_cached(const SstDescriptor& table) const;
  // False only when the table's Bloom side-car proves the key absent.
  StorageResult<bool> probe_sst_bloom(const SstDescriptor& table, const core::NodeId& key,
                                      std::string* buffer = nullptr) const;

  // ---- Nodes.
  // The point reads take NodeLsn::kOmitted from callers that never show a
  // record's LSN (see node_lsn.h); the answer is otherwise the same.
  StorageResult<std::optional<NodeRecord>> lookup_node(std::string_view label, const core::NodeId& id,
                                                       NodeLsn lsn = NodeLsn::kExact) const;
  StorageResult<std::vector<NodeRecord>> scan_label_nodes(std::string_view label, const Projection& projection,
                                                          std::span<const PropertyPredicate> predicates) const;
  // The answer of scan_label_nodes without predicates, by reference (every
  // live node when `label` is absent): table rows point into the
  // decoded-group cache where it can hold them, so repeated scans neither
  // parse nor copy rows. The rows carry every property; a scan that needs
  // only some reads scan_label_projected (label_projected_scan.h) instead.
  StorageResult<NodeScanRows> scan_label_rows(std::optional<std::string_view> label) const;
  // Every live node whatever its labels (none included), in id order.
  StorageResult<std::vector<NodeRecord>> scan_all_nodes(const Projection& projection,
                                                        std::span<const PropertyPredicate> predicates) const;
  // The first `limit` records of scan_label_nodes (of scan_all_nodes when
  // `label` is absent), the same records in the same order, decoding only
  // the row groups and rows the merge needs to reach them.
  StorageResult<std::vector<NodeRecord>> scan_first_nodes(std::optional<std::string_view> label,
                                                          const Projection& projection,
                                                          std::span<const PropertyPredicate> predicates,
                                                          size_t limit) const;
  // The node with `id` whatever its labels, or nothing.
  StorageResult<std::optional<NodeRecord>> lookup_node_any_label(const core::NodeId& id,
                                                                 NodeLsn lsn = NodeLsn::kExact) const;
  // lookup_node_any_label's answer when the snapshot's memo or the node
  // cache already holds it; nullopt when it would read storage.
  std::optional<CachedNode> cached_node_any_label(const core::NodeId& id, NodeLsn lsn = NodeLsn::kExact) const;
  // The nodes of `ids` under `label`, one answer per position. A node table
  // holding many of the ids is decoded whole (kept for the snapshot); a few
  // ids of a large one are read page by page, on the kept scan threads.
  StorageResult<std::vector<std::optional<NodeRecord>>> batch_lookup_nodes(std::string_view label,
                                                                           std::span<const core::NodeId> ids) const;
  StorageResult<std::optional<NodeRecord>> lookup_node_by_property(std::string_view label, std::string_view property,
                                                                   std::string_view value) const;
  StorageResult<std::vector<NodeRecord>> lookup_nodes_by_property(std::string_view label, std::string_view property,
                                                                  std::string_view value) const;

  // ---- Edges.
  StorageResult<std::vector<EdgeRecord>> edge_lookup_via_sst(const core::NodeId& node, std::string_view edge_type,
                                                             EdgeDirection direction) const;
  // The opened table at `path` (the object of `table`), checked against
  // `table` when first opened, and the decoded property streams of such a
  // table (those of the type's declared properties and the overflow
  // stream). Both come from the byte cache, else are made and kept there;
  // one its budget cannot hold is kept by this snapshot for its later
  // reads instead (by path, for the snapshot's life: a statement's working
  // set beyond the budget), so that reads of node after node open and
  // decode each table once.
  StorageResult<std::shared_ptr<const EdgeSstReader>> fetch_edge_reader(const SstDescriptor& table,
                                                                       const std::string& path) const;
  StorageResult<std::shared_ptr<const EdgePropertyStreams>> fetch_edge_streams(const std::string& path,
                                                                               std::string_view edge_type,
                                                                               const EdgeSstReader& reader) const;
  // The edges of `node`, with their properties unless `with_properties` is
  // false (then the CSR path may serve and table edges carry none).
  StorageResult<std::vector<EdgeRecord>> out_edges(std::string_view edge_type, const core::NodeId& node,
                                                   bool with_properties = true) const;
  StorageResult<std::vector<EdgeRecord>> in_edges(std::string_view edge_type, const core::NodeId& node,
                                                  bool with_properties = true) const;
  // The live edge of `edge_type` from `src` to `dst` with its properties,
  // as out_edges(edge_type, src) lists it; memtable and staged entries are
  // found by key, table edges among the source's.
  StorageResult<std::optional<EdgeRecord>> edge_between(std::string_view edge_type, const core::NodeId& src,
                                                        const core::NodeId& dst) const;
  // Direction code 0 out, 1 in, anything else both (out first, then in;
  // a self-loop once).
  StorageResult<std::vector<EdgeRecord>> expand_neighbors(const core::NodeId& node, std::string_view edge_type,
                                                          uint8_t direction, bool with_properties) const;
  StorageResult<std::vector<EdgeRecord>> scan_edge_type_edges(std::string_view edge_type) const;
  StorageResult<uint64_t> count_edge_type(std::string_view edge_type) const;
  // The (source, destination) pairs of the live edges count_edge_type
  // counts, in no set order.
  StorageResult<std::vector<std::pair<core::NodeId, core::NodeId>>> live_edge_pairs(std::string_view edge_type) const;
  // Every edge type named by the schema, an edge table or a memtable edge
  // (committed or staged), ascending, without duplicates.
  std::vector<std::string> edge_type_names() const;
  // Table edges come back without properties. REQUIRES: adjacency_cache().
  StorageResult<std::vector<EdgeRecord>> edge_lookup_via_csr(const core::NodeId& node, std::string_view edge_type,
                                                             EdgeDirection direction) const;
  StorageResult<std::vector<core::NodeId>> sorted_partners(const core::NodeId& node, std::string_view edge_type,
                                                           EdgeDirection direction) const;
  // A cached CSR block of `edge_type` and `direction` that alone decides
  // every node's live partners: the tables' block where it holds no
  // tombstone and no memtable edge of that type exists, else that block
  // merged with the memtable's edges, its tombstones dropped
  // (merged_partner_block.h). Then csr_neighbors(block, node)->partners is
  // sorted_partners(node, ...) without a copy, and a node that is no key
  // has none. Nothing when the adjacency path is off or a staged edge of
  // the type exists.
  StorageResult<std::optional<SharedCsr>> exact_partner_block(std::string_view edge_type,
                                                              EdgeDirection direction) const;

  // ---- Reads answered from memory alone (memory_reads.cc), for callers
  // that would rather not give up a lock of their own around a read that
  // costs microseconds. Each gives exactly what its ordinary read gives
  // when the node cache, the memtable view and the byte cache's objects,
  // Bloom filters, parsed tables and decoded row groups hold everything the
  // answer needs; nullopt when the answer would fetch an object, parse or
  // decode a table, or meets any error. The caller then runs the ordinary
  // read, which does that work and reports any error in its own words.
  // Neither adds anything to the caches but what the ordinary read would.
  std::optional<CachedNode> lookup_node_in_memory(std::string_view label, const core::NodeId& id) const;
  // out_edges / in_edges with properties.
  std::optional<std::vector<EdgeRecord>> node_edges_in_memory(std::string_view edge_type, const core::NodeId& node,
                                                              EdgeDirection direction) const;

  // ---- Helpers shared by the reads.
  // The label names of `ids` known to the dictionary (byte order).
  std::set<std::string> label_names(std::span<const uint32_t> ids) const;
  // The node version of a memtable entry: a record, or nothing for a tombstone.
  StorageResult<std::optional<NodeRecord>> decode_mem_node(const core::NodeId& id, const MemEntry& entry) const;
  // Calls fn(key, entry) for the committed entries, then the staged ones,
  // each in key order; node keys only when `nodes_only`.
  template <class Fn>
  StorageResult<void> for_each_mem_entry(bool nodes_only, Fn&& fn) const;
  // The definition a node table was written with: its own prop_ columns,
  // typed as the schema declares them where the types agree.
  StorageResult<core::LabelDef> table_label_def(const SstDescriptor& table, const SharedBytes& bytes) const;
  // Every position of a node table, ascending.
  std::vector<size_t> all_node_sst_positions() const;
  // The row number of `id` in a node table (as its typed-columns side-car
  // numbers rows), found through the table's page index by its node_id
  // pages alone: -1 when the table holds no row of it; nullopt when that
  // cannot answer (no byte cache, no usable page index, a failed read),
  // and the caller reads the node instead, which reports any fault.
  std::optional<int64_t> node_table_row(const SstDescriptor& table, const core::NodeId& id) const;
  // node_table_row of each of `ids` (one answer per position), the table's
  // path, memos and page index resolved once for all of them.
  std::vector<std::optional<int64_t>> node_table_rows(const SstDescriptor& table,
                                                      std::span<const core::NodeId> ids) const;
  // Reads what the first lookups of a node table read by ranges would read
  // first (its Bloom side-car, checked footer and page index) into the
  // byte cache's memos; any failure leaves them as they are, and the
  // lookup that meets the fault reports it.
  void read_ahead_node_table(const SstDescriptor& table) const;
  // The footer of a node table and the definition it was written with,
  // checked once per object (as a lookup by ranges checks them), read by
  // the footer's suffix alone; `range` reads the table's other bytes.
  struct NodeTableFooter {
    std::shared_ptr<parquet::FileMetaData> metadata;
    std::shared_ptr<const core::LabelDef> written;
    NodeTableRangeReader range;
  };
  StorageResult<NodeTableFooter> node_table_footer(const SstDescriptor& table) const;
  // What one read derives and the later reads of the same snapshot (one
  // statement) would derive again, by a key the read chooses; opaque here.
  // Kept for the snapshot's life.
  std::shared_ptr<const void> derived_get(const std::string& key) const;
  void derived_put(std::string key, std::shared_ptr<const void> value) const;

 private:
  struct L1Key {
    std::string label;
    core::NodeId id;
    friend bool operator==(const L1Key&, const L1Key&) = default;
  };
  struct L1KeyHash {
    size_t operator()(const L1Key& key) const {
      return std::hash<std::string>()(key.label) * 31 + std::hash<core::NodeId>()(key.id);
    }
  };

  // What a table read was asked for and did about the row's LSN: with
  // kOmitted a paged read leaves it out (`omitted`: the version carries 0).
  struct TableLsn {
    NodeLsn wanted = NodeLsn::kExact;
    bool omitted = false;
  };

  StorageResult<std::optional<NodeRecord>> lookup_node_as(std::optional<std::string_view> label,
                                                          const core::NodeId& id, NodeLsn lsn) const;
  // The answer the l1 map or the node cache holds under `key`, copied into
  // the l1 map on a node-cache hit.
  std::optional<CachedNode> held_lookup(const L1Key& key) const;
  // The held answer for a caller wanting `lsn`: the exact one, or for
  // kOmitted also one read without its LSN.
  std::optional<CachedNode> held_lookup(const L1Key& key, NodeLsn lsn) const;
  StorageResult<std::vector<NodeRecord>> scan_nodes(std::optional<std::string_view> label,
                                                    const Projection& projection,
                                                    std::span<const PropertyPredicate> predicates) const;
  // Whether a lookup reads `table` while its Bloom side-car is checked.
  bool overlaps_side_car_check(const SstDescriptor& table) const;
  StorageResult<std::optional<std::pair<uint64_t, std::optional<NodeRecord>>>> lookup_in_table(
      const SstDescriptor& table, const core::NodeId& id, TableLsn& lsn) const;
  // probe_sst_bloom from the Bloom memo alone; nullopt when that is not enough.
  std::optional<bool> probe_bloom_in_memory(const SstDescriptor& table, const core::NodeId& key) const;
  // lookup_in_table from the byte cache's decoded groups alone.
  std::optional<std::optional<std::pair<uint64_t, std::optional<NodeRecord>>>> lookup_in_table_in_memory(
      const SstDescriptor& table, const core::NodeId& id) const;
  // The answer of a resolved lookup (the newest version, when it carries
  // key.label or `any_label`), remembered in the l1 map and node cache; a
  // record whose LSN was not read (`lsn_omitted`) under a key of its own
  // (lsn_omitted_cache_label), which callers wanting the LSN never ask for.
  CachedNode remember_lookup(L1Key key, bool any_label,
                             std::optional<std::pair<uint64_t, std::optional<NodeRecord>>> best,
                             bool lsn_omitted = false) const;
  // The decoded-group cache of the bundle (REQUIRES: sst_cache_): the row
  // groups of a node table, and one row group decoded whole (kept when the
  // budget allows; with `use_once` also returned when it does not). Null
  // when the table or group cannot be read that way; the caller then reads
  // it the ordinary way, which reports any error in its usual words.
  std::shared_ptr<const std::vector<NodeSstGroup>> node_table_groups(const std::string& path, const SharedBytes& bytes,
                                                                     const core::LabelDef& def,
                                                                     std::optional<NodeSstReader>& reader) const;
  std::shared_ptr<const DecodedNodeGroup> decoded_node_group(const std::string& path, const SharedBytes& bytes,
                                                             const core::LabelDef& def, const NodeSstGroup& group,
                                                             size_t g, std::optional<NodeSstReader>& reader,
                                                             bool use_once) const;
  std::optional<StorageResult<std::optional<std::pair<uint64_t, std::optional<NodeRecord>>>>>
  lookup_in_decoded_groups(const SstDescriptor& table, const std::string& path, const SharedBytes& bytes,
                           const core::LabelDef& def, const core::NodeId& id, bool memory_only = false) const;
  // One of the first lookups of a table held whole, read page by page
  // (SstCache::page_first_lookup); nullopt when it is not one of them or pages
  // cannot answer. Reads answered from memory alone do not use it: decoding
  // pages is work for a read that releases the interpreter lock.
  std::optional<StorageResult<std::optional<std::pair<uint64_t, std::optional<NodeRecord>>>>>
  lookup_first_by_pages(const SstDescriptor& table, const std::string& path, const SharedBytes& bytes,
                        const core::LabelDef& def, const core::NodeId& id, TableLsn& lsn) const;
  // The decoded-group cache's key of row group `g` of the table at `path`.
  static std::string decoded_group_key(const std::string& path, size_t g);
  StorageResult<std::optional<std::pair<uint64_t, std::optional<NodeRecord>>>> ranged_node_table_read(
      const SstDescriptor& table, const std::string& path, const core::NodeId& id, TableLsn& lsn) const;
  // A node table read by ranges with its footer at hand and checked (once
  // per object): what its lookups and its read-ahead share.
  struct RangedNodeTable;
  StorageResult<RangedNodeTable> open_ranged_node_table(const SstDescriptor& table, const std::string& path) const;
  struct DecodedNodeTable {
    core::LabelDef def;  // as written
    RecordBatches batches;
  };
  StorageResult<std::shared_ptr<const DecodedNodeTable>> decoded_table(const SstDescriptor& table) const;
  // The versions of `ids` in `table` (nullopt where it holds none) from the
  // cache bundle's decoded row groups, decoding into it the groups missing;
  // nullopt when that way cannot answer (no bundle, a group the budget
  // cannot hold, a fault, or a table this snapshot holds decoded whole).
  std::optional<std::vector<std::optional<std::pair<uint64_t, std::optional<NodeRecord>>>>>
  versions_from_decoded_groups(const SstDescriptor& table, std::span<const core::NodeId> ids) const;
  StorageResult<SharedCsr> csr_block(std::string_view edge_type, EdgeDirection direction) const;
  // The cached block, or the one built now once enough reads of this
  // version have asked for it; null before that (the caller reads the
  // tables' own sorted index instead, which answers the same).
  StorageResult<SharedCsr> csr_block_when_due(std::string_view edge_type, EdgeDirection direction) const;
  // edge_lookup_via_sst; without `table_properties` table edges carry no
  // properties (as on the CSR path) and no property stream is decoded.
  StorageResult<std::vector<EdgeRecord>> edge_lookup_in_tables(const core::NodeId& node, std::string_view edge_type,
                                                               EdgeDirection direction, bool table_properties) const;
  // The decoded rows of every row group of a node table, through the
  // decoded-group cache; nullopt when any group cannot be read that way
  // (the caller then decodes the table itself and reports any error).
  std::optional<std::vector<std::shared_ptr<const DecodedNodeColumns>>> decoded_table_rows(
      const std::string& path, const SharedBytes& bytes, const core::LabelDef& def, std::string_view scope) const;
  StorageResult<NodeScanRows> scan_rows(std::optional<std::string_view> label, const Projection& projection) const;
  StorageResult<void> scan_table_refs(const SstDescriptor& table, const Projection& projection, NodeScanRows& rows,
                                      NodeRefVersions& versions) const;
  StorageResult<void> scan_table_rows(const SstDescriptor& table, const Projection& projection,
                                      std::span<const PropertyPredicate> predicates, NodeVersions& versions) const;

  ReadView view_;
  std::shared_ptr<SstCache> sst_cache_;
  std::shared_ptr<NodeCache> node_cache_;
  std::shared_ptr<AdjacencyCache> adjacency_cache_;
  std::shared_ptr<PropertyIndexRegistry> property_indexes_;
  uint64_t tables_version_ = 0;  // see node_cache_version
  uint64_t ranged_read_threshold_ = kRangedReadThreshold;
  BatchTableRead batch_table_read_ = BatchTableRead::kChosen;

  mutable std::mutex l1_mutex_;
  mutable std::unordered_map<L1Key, CachedNode, L1KeyHash> l1_nodes_;  // guarded by l1_mutex_
  mutable std::mutex memo_mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const DecodedNodeTable>>
      decoded_table_memo_;  // guarded by memo_mutex_
  mutable std::unordered_map<std::string, std::shared_ptr<const void>> derived_;  // guarded by memo_mutex_
};

template <class Fn>
StorageResult<void> Snapshot::for_each_mem_entry(bool nodes_only, Fn&& fn) const {
  uint32_t since_check = 0;
  for (const MemMap* map : {view_.memtable.get(), view_.staged_overlay.get()}) {
    if (map == nullptr) continue;
    for (auto it = map->begin(); it.valid(); it.next()) {
      if (nodes_only && !it.key().is_node()) break;  // node keys sort first
      // A large memtable is a long walk: the statement may stop during it.
      if (++since_check == 1024) {
        since_check = 0;
        VELKOR_TRY(check_read_deadline());
      }
      VELKOR_TRY(fn(it.key(), it.value()));
    }
  }
  return {};
}

}  // namespace velkor::storage
