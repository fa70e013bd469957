// Snapshot::edge_lookup_via_sst: the edges of one node and type with their
// properties, merged by partner across the memtable view and the edge
// tables whose key range holds the node. Parsed tables and decoded
// property streams are memoised per object path in the byte cache bundle;
// one the bundle's budget cannot hold is kept by the snapshot instead, so
// that a statement walking node after node opens and decodes each table
// once, not once per node.
#include <algorithm>
#include <chrono>

#include "core/profile.h"
#include "core/write_record.h"
#include "storage/read/edge_read_support.h"
#include "storage/read/mem_edge_index.h"
#include "storage/read/ranged_edge_properties.h"
#include "storage/read/snapshot.h"
#include "storage/sst/edges/edge_table_check.h"

namespace velkor::storage {
namespace {

// Records an event under `name` when profiling is on, timed by two
// consecutive clock reads (close to zero).
void record_hit(std::string_view name) {
  if (!core::profile::enabled()) return;
  core::profile::record_since(core::profile::ProfileTimer{name, std::chrono::steady_clock::now()});
}

// An opened table or decoded streams that the byte cache did not keep,
// held by the snapshot under its kind and path.
constexpr std::string_view kSpilledReader = "edge_lookup.reader:";
// The two prefixes keep a table's reader and its streams apart in the snapshot's store, as both
// are held under the same path.
constexpr std::string_view kSpilledStreams = "edge_lookup.streams:";

template <class T>
std::shared_ptr<const T> spilled_part(const Snapshot& snap, std::string_view kind, const std::string& path) {
  // Unchecked cast: T must be the type spill_part stored under this kind. A part not held comes
  // back as null.
  return std::static_pointer_cast<const T>(snap.derived_get(std::string(kind) + path));
}

template <class T>
void spill_part(const Snapshot& snap, std::string_view kind, const std::string& path, std::shared_ptr<const T> value) {
  snap.derived_put(std::string(kind) + path, std::move(value));
}

}  // namespace

// Declared property names of an edge type, in declaration order.
std::vector<std::string> declared_edge_properties(const core::Schema& schema, std::string_view edge_type) {
  std::vector<std::string> names;
  auto found = schema.edge_types.find(std::string(edge_type));
  // An unknown type gives an empty list, not an error.
  if (found == schema.edge_types.end()) return names;
  for (const auto& p : found->second.properties) names.push_back(p.name);
  return names;
}

StorageResult<std::vector<DeclaredStream>> read_edge_property_streams(const EdgeSstReader& reader,
                                                                      std::span<const std::string> names) {
  std::vector<DeclaredStream> out;
  for (const std::string& name : names) {
    VELKOR_ASSIGN_OR_RETURN(auto stream, decode_property_stream_rows(reader, name));
    // A name the table has no stream for is left out, so the result may be shorter than `names`.
    // Each stream therefore carries its name and must not be matched by position.
    if (stream) out.emplace_back(name, std::move(*stream));
  }
  return out;
}

StorageResult<EdgePropertyStreams> decode_edge_streams(const EdgeSstReader& reader,
                                                       std::span<const std::string> names) {
  EdgePropertyStreams streams;
  // Values outside the declared properties' streams are read from the overflow stream, which is
  // decoded for the whole table like the others.
  VELKOR_ASSIGN_OR_RETURN(streams.overflow, decode_property_stream_rows(reader, "__overflow_json"));
  VELKOR_ASSIGN_OR_RETURN(streams.typed, read_edge_property_streams(reader, names));
  return streams;
}

// Looks in the byte cache, then among the snapshot's own parts, and only then fetches and opens
// the object. Whichever way it is found, the reader is shared and const.
StorageResult<std::shared_ptr<const EdgeSstReader>> Snapshot::fetch_edge_reader(const SstDescriptor& table,
                                                                               const std::string& path) const {
  core::profile::ProfileSpan span("Snapshot::fetch_edge_reader");
  if (sst_cache_) {
    if (auto memo = sst_cache_->edge_readers().get(path)) {
      record_hit("Snapshot::fetch_edge_reader.hit");
      return memo;
    }
  }
  if (auto spilled = spilled_part<EdgeSstReader>(*this, kSpilledReader, path)) {
    record_hit("Snapshot::fetch_edge_reader.hit");
    return spilled;
  }
  core::profile::ProfileSpan miss("Snapshot::fetch_edge_reader.miss");
  VELKOR_ASSIGN_OR_RETURN(SharedBytes bytes, fetch_object_inner(path));
  VELKOR_ASSIGN_OR_RETURN(EdgeSstReader reader, open_edge_sst(std::move(bytes)));
  // Checked before it is stored anywhere, so a table that fails the check is never handed out by a
  // later hit.
  VELKOR_TRY(check_edge_table(table, reader));
  auto shared = std::make_shared<const EdgeSstReader>(std::move(reader));
  // insert_edge_reader returning false means the cache did not keep the reader. The snapshot then
  // holds it, and the next node's lookup finds it in the second step above.
  if (!sst_cache_ || !sst_cache_->insert_edge_reader(path, shared)) spill_part(*this, kSpilledReader, path, shared);
  return std::shared_ptr<const EdgeSstReader>(shared);
}

// The streams are held under the path alone, so `edge_type` and `reader` must be those of the
// table at `path`. Same order of places as fetch_edge_reader.
StorageResult<std::shared_ptr<const EdgePropertyStreams>> Snapshot::fetch_edge_streams(
    const std::string& path, std::string_view edge_type, const EdgeSstReader& reader) const {
  core::profile::ProfileSpan span("Snapshot::fetch_edge_streams");
  if (sst_cache_) {
    if (auto memo = sst_cache_->edge_streams().get(path)) {
      record_hit("Snapshot::fetch_edge_streams.hit");
      return memo;
    }
  }
  if (auto spilled = spilled_part<EdgePropertyStreams>(*this, kSpilledStreams, path)) {
    record_hit("Snapshot::fetch_edge_streams.hit");
    return spilled;
  }
  core::profile::ProfileSpan miss("Snapshot::fetch_edge_streams.miss");
  // Decoding a large table's streams is long work: a stopped statement
  // does not start it.
  VELKOR_TRY(check_read_deadline());
  std::vector<std::string> names = declared_edge_properties(schema(), edge_type);
  VELKOR_ASSIGN_OR_RETURN(EdgePropertyStreams streams, decode_edge_streams(reader, names));
  auto shared = std::make_shared<const EdgePropertyStreams>(std::move(streams));
  if (!sst_cache_ || !sst_cache_->insert_edge_streams(path, shared)) {
    spill_part(*this, kSpilledStreams, path, shared);
  }
  return std::shared_ptr<const EdgePropertyStreams>(shared);
}

// The committed map, then the staged overlay; each by key-range reads (see
// mem_edge_index.h) in the key order a scan of the map would visit them.
StorageResult<void> merge_mem_edges(const Snapshot& snap, const core::NodeId& node, std::string_view edge_type,
                                    EdgeDirection direction, PartnerMerge& merge) {
  // Feeds one memtable version into the merge; an error from it ends the whole lookup. All three
  // ways of reading a map below go through it.
  auto visit = [&](const MemKey& key, const MemEntry& entry) -> StorageResult<void> {
    const core::NodeId& partner = direction == EdgeDirection::kOut ? key.dst : key.src();
    // A tombstone is merged with its LSN and not skipped: the tables are read later, and an older
    // row there would otherwise bring the deleted edge back.
    if (entry.value.is_tombstone()) {
      merge_partner_lww(merge, partner, entry.lsn, std::nullopt);
      return {};
    }
    auto decoded = core::decode_edge_json(entry.value.record());
    if (!decoded.ok()) {
      return core::Err(StorageError::undecodable_edge(edge_type, key.src(), key.dst, std::move(decoded).error()));
    }
    // The key already names source and destination, so the record needs no swap for kIn, unlike in
    // merge_table_edges.
    merge_partner_lww(merge, partner, entry.lsn,
                      EdgeRecord{std::string(edge_type), key.src(), key.dst, entry.lsn, std::move(decoded->properties)});
    return {};
  };
  // Walks the addresses of the view's two pointers, so that the body can tell by address which map
  // it is on.
  for (const std::shared_ptr<const MemMap>* map : {&snap.view().memtable, &snap.view().staged_overlay}) {
    if (*map == nullptr || (*map)->empty()) continue;
    if (direction == EdgeDirection::kOut) {
      VELKOR_TRY(for_each_mem_out_edge(**map, edge_type, node, visit));
      continue;
    }
    bool committed = map == &snap.view().memtable;
    // The overlay may come with its in-edges already reversed; then no index is needed.
    if (!committed && snap.view().staged_in_edges) {
      VELKOR_TRY(for_each_reversed_in_edge(*snap.view().staged_in_edges, edge_type, node, visit));
      continue;
    }
    // In-edges need an index by destination. The committed map's index is shared through the
    // cache, so that a walk over many nodes does not build it again for each. The overlay's, or
    // one without a cache, is built for this call alone.
    std::shared_ptr<const MemInEdgeIndex> index =
        committed && snap.sst_cache()
            ? snap.sst_cache()->mem_in_edges.get(*map, edge_type)
            : std::make_shared<const MemInEdgeIndex>(build_mem_in_edge_index(**map, edge_type));
    // The index holds (destination, source) pairs in ascending order, and the default id serves as
    // the lowest source. For node B in (A,x) (B,y) (B,z) (C,x), the search lands on (B,y) and the
    // loop stops at (C,x).
    auto it = std::lower_bound(index->begin(), index->end(), std::pair{node, core::NodeId()});
    for (; it != index->end() && it->first == node; ++it) {
      MemKey key = MemKey::edge(std::string(edge_type), it->second, node);
      // The index gives only the ends; LSN, tombstone mark and properties come from the map's
      // entry.
      const MemEntry* entry = (*map)->find(key);
      if (entry != nullptr) VELKOR_TRY(visit(key, *entry));
    }
  }
  return {};
}

StorageResult<std::vector<EdgeRecord>> Snapshot::edge_lookup_via_sst(const core::NodeId& node,
                                                                     std::string_view edge_type,
                                                                     EdgeDirection direction) const {
  core::profile::ProfileSpan span("Snapshot::edge_lookup_via_sst");
  return edge_lookup_in_tables(node, edge_type, direction, true);
}

// With `table_properties` false, edges from tables come without properties and no property stream
// is read, while edges from the memtable still carry theirs.
StorageResult<std::vector<EdgeRecord>> Snapshot::edge_lookup_in_tables(const core::NodeId& node,
                                                                       std::string_view edge_type,
                                                                       EdgeDirection direction,
                                                                       bool table_properties) const {
  PartnerMerge merge;
  VELKOR_TRY(merge_mem_edges(*this, node, edge_type, direction, merge));
  std::vector<std::string> names;
  if (table_properties) names = declared_edge_properties(schema(), edge_type);
  for (size_t position :
       sst_candidates_for_key(sst_index(), ssts(), edge_table_kind(direction), edge_type, node.bytes())) {
    const SstDescriptor& table = ssts()[position];
    VELKOR_ASSIGN_OR_RETURN(bool may_hold, probe_sst_bloom(table, node));
    // The filter can rule a node out but not prove it present, so a table that passes may still
    // turn out to hold nothing for it.
    if (!may_hold) continue;
    // A large table gives one node's edges and values by ranged reads.
    if (table_properties) {
      VELKOR_ASSIGN_OR_RETURN(RangedEdges ranged, ranged_table_edges(*this, table, node, names));
      if (ranged.answer == RangedEdges::Answer::kFound) {
        VELKOR_TRY(merge_table_edges(node, edge_type, direction, ranged.edges, &ranged.streams, merge));
      }
      // Just kNotServed goes on to the whole-table path below. After kFound the edges are merged
      // already, and for any other answer the table has nothing to add; reading on would repeat
      // the work.
      if (ranged.answer != RangedEdges::Answer::kNotServed) continue;
    }
    VELKOR_ASSIGN_OR_RETURN(std::string path, sst_object_path(table.path));
    VELKOR_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeSstReader> reader, fetch_edge_reader(table, path));
    VELKOR_ASSIGN_OR_RETURN(std::optional<EdgeSstLookup> found, edge_sst_lookup(*reader, node.bytes()));
    if (!found) continue;
    std::shared_ptr<const EdgePropertyStreams> streams;
    // Fetched only once the node is found, so a table that merely passed the filter does not have
    // its streams decoded.
    if (table_properties) {
      VELKOR_ASSIGN_OR_RETURN(streams, fetch_edge_streams(path, edge_type, *reader));
    }
    VELKOR_TRY(merge_table_edges(node, edge_type, direction, *found, streams.get(), merge));
  }
  // Records are taken out after the last table, since until then a further table may still change
  // which version of a partner wins.
  return live_edges(std::move(merge));
}

// Merges one node's run of edges from a table. partners, lsns and tombstones are parallel, one
// slot per edge. `streams` may be null, which gives records with empty properties.
StorageResult<void> merge_table_edges(const core::NodeId& node, std::string_view edge_type, EdgeDirection direction,
                                      const EdgeSstLookup& found, const EdgePropertyStreams* streams,
                                      PartnerMerge& merge) {
  for (size_t i = 0; i < found.partners.size(); ++i) {
    core::NodeId partner(found.partners[i]);
    uint64_t lsn = found.lsns[i];
    if (found.tombstones[i]) {
      merge_partner_lww(merge, partner, lsn, std::nullopt);
      continue;
    }
    core::PropertyMap properties;
    if (streams) {
      // The streams cover the whole table while i counts within the node's run: with first_edge
      // 40, the run's third edge (i = 2) has its values in row 42.
      uint64_t row = found.first_edge + i;
      VELKOR_ASSIGN_OR_RETURN(properties, decode_edge_properties(streams->overflow_at(row), streams->typed, row));
    }
    EdgeRecord record{std::string(edge_type), node, partner, lsn, std::move(properties)};
    // The record was filled as if `node` were the source. In an in-edge table it is the
    // destination: node B with partner A must read as A to B.
    if (direction == EdgeDirection::kIn) std::swap(record.src, record.dst);
    merge_partner_lww(merge, partner, lsn, std::move(record));
  }
  return {};
}

}  // namespace velkor::storage
