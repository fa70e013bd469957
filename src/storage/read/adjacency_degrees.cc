/*
 * Gives per-node partner counts, or just the node list, from a single edge table's sections
 * instead of an adjacency block. Each reader first goes through one gate, answering_table, which
 * decides whether that table alone settles the question and opens it by its head. The Keys section
 * and the degrees are then fetched through the byte cache as two separate entries whose positions
 * match, and are either wrapped as in-place views or copied into vectors. An empty optional means
 * the table does not decide and the caller needs another way; it is distinct from an error, which
 * reports a failed read or check.
 */
#include "storage/read/adjacency_degrees.h"

#include <cassert>
#include <cstring>
#include <string>

#include "core/profile.h"
#include "storage/manifest/loaded_manifest.h"
#include "storage/read/derived_object_fetch.h"
#include "storage/read/partner_object_ranges.h"
#include "storage/read/partner_ranged_read.h"
#include "storage/read/snapshot.h"
#include "storage/read/spread_reads.h"
#include "storage/sst/edges/edge_degrees_file.h"
#include "storage/sst/edges/edge_sst_degrees.h"
#include "storage/sst/edges/edge_sst_ranged.h"
#include "storage/store/object_path.h"

namespace velkor::storage {
namespace {

bool mem_holds_edge_type(const MemMap* mem, std::string_view edge_type) {
  if (mem == nullptr || mem->empty()) return false;
  // The seek uses default node ids to land at the front of the type's edges. When the type has
  // none it lands on whatever key follows, or past the end, so the kind and type are compared
  // before answering. The value is not looked at: a tombstone counts as an edge held, since it too
  // can change a node's partners.
  auto it = mem->lower_bound(MemKey::edge(std::string(edge_type), core::NodeId(), core::NodeId()));
  return it.valid() && it.key().is_edge() && it.key().edge_type == edge_type;
}

// The degrees side-car's bytes beside the table at `table_relative_path`;
// none when it cannot be read. Straight from the store: the degrees made
// from them are what the byte cache keeps.
std::optional<std::string> fetch_degrees_sidecar(const Snapshot& snap, std::string_view table_relative_path) {
  return fetch_derived_object(snap, edge_degrees_path(table_relative_path));
}

// The one table of a type and direction whose degrees decide its nodes'
// live partners, opened by its head.
struct AnsweringTable {
  // The resolved object path, used for ranged reads and as the prefix of the byte cache keys. The
  // side-car is found from table->path instead, the relative one.
  std::string path;
  RangedEdgeTable ranged;
  // Borrowed from the snapshot's table list, so it must not be used after the snapshot is gone.
  const SstDescriptor* table = nullptr;
};

// The table, or none when its degrees do not decide (edges of the type in
// memory, another table of it, tombstones).
StorageResult<std::optional<AnsweringTable>> answering_table(const Snapshot& snap, std::string_view edge_type,
                                                             EdgeDirection direction, bool tables_only) {
  using Out = std::optional<AnsweringTable>;
  // tables_only lifts the memtable check alone. Staged edges still refuse, because
  // memtable_edges_of_type does not return them and the caller could not weigh them that way.
  if ((!tables_only && mem_holds_edge_type(snap.view().memtable.get(), edge_type)) ||
      mem_holds_edge_type(snap.view().staged_overlay.get(), edge_type)) {
    return Out();
  }
  std::span<const size_t> tables = manifest_sst_index_lookup(snap.sst_index(), edge_table_kind(direction), edge_type);
  // No table refuses as well as several. With two tables the same pair may stand in both, and
  // adding their degrees would count one partner twice.
  if (tables.size() != 1) return Out();
  const SstDescriptor& table = snap.ssts()[tables.front()];
  VELKOR_ASSIGN_OR_RETURN(std::string path, snap.sst_object_path(table.path));
  VELKOR_ASSIGN_OR_RETURN(SharedBytes head, table_head(snap, path, table));
  VELKOR_ASSIGN_OR_RETURN(RangedEdgeTable ranged, open_ranged_edge_table(std::move(head)));
  const EdgeSstReader& frame = ranged.frame;
  // Either sign of tombstones is enough to refuse: a degree is a bare count and does not show
  // which of the counted edges are deleted.
  if ((frame.flags & edge_flags::kHasTombstones) != 0 || find_edge_section(frame, SectionKind::kTombstones) != nullptr) {
    return Out();
  }
  // Checked once here so that read_section and read_packed can use what find_edge_section returns
  // for these three kinds without a null test.
  const SectionKind kinds[3] = {SectionKind::kKeys, SectionKind::kOffsets, SectionKind::kPartners};
  for (SectionKind kind : kinds) {
    if (find_edge_section(frame, kind) == nullptr) {
      return core::Err(StorageError::corrupted("<edges>", "edge SST missing a mandatory section"));
    }
  }
  return Out(AnsweringTable{std::move(path), std::move(ranged), &table});
}

StorageResult<std::string> read_section(const Snapshot& snap, const AnsweringTable& at, SectionKind kind) {
  // `kind` must be one of the three that answering_table checked, as the entry is used
  // unconditionally. One range is asked for, so one string comes back: a section at offset 4096 of
  // length 320 is read as 4096 to 4416.
  const SectionEntry* entry = find_edge_section(at.ranged.frame, kind);
  VELKOR_ASSIGN_OR_RETURN(std::vector<std::string> read,
                          read_object_ranges(snap, at.path, {ByteRange{entry->offset, entry->offset + entry->length}}));
  return std::move(read.front());
}

// The Keys section kept as read, checked: 16 bytes a key, no copy.
StorageResult<SharedBytes> read_keys(const Snapshot& snap, const AnsweringTable& at) {
  // The entry's name does not depend on decode_partners, so both kinds of degree reads and
  // read_packed_node_keys share one copy. The key check runs inside the loader, so a cache hit
  // does not repeat it.
  VELKOR_ASSIGN_OR_RETURN(SharedBytes keys,
                          cached_bytes(snap, at.path + "#edge-degree-keys", [&]() -> StorageResult<SharedBytes> {
                            VELKOR_ASSIGN_OR_RETURN(std::string keys, read_section(snap, at, SectionKind::kKeys));
                            VELKOR_TRY(check_edge_sst_keys(at.ranged.frame, keys));
                            return make_shared_bytes(std::move(keys));
                          }));
  // Runs on cache hits too. PackedNodeKeys gets its size by dividing by 16, which would hide a
  // stray tail: 50 bytes would pass for 3 keys, where 3 keys must take exactly 48.
  if (keys->size() != at.ranged.frame.key_count * 16) {
    return core::Err(StorageError::corrupted("<edges>", "edge SST Keys section of the wrong length"));
  }
  return keys;
}

// Entry i of the degrees belongs to key i. The two are cached separately, so one may be evicted
// while the other stays.
struct PackedParts {
  SharedBytes keys;
  SharedBytes degrees;
};

// The table's Keys section and its packed degrees (each through the byte
// cache), or none when the table's degrees do not decide its nodes' live
// partners.
StorageResult<std::optional<PackedParts>> read_packed(const Snapshot& snap, std::string_view edge_type,
                                                      EdgeDirection direction, bool decode_partners,
                                                      bool tables_only = false) {
  using Out = std::optional<PackedParts>;
  VELKOR_ASSIGN_OR_RETURN(std::optional<AnsweringTable> answering,
                          answering_table(snap, edge_type, direction, tables_only));
  if (!answering) return Out();
  const AnsweringTable& at = *answering;
  const EdgeSstReader& frame = at.ranged.frame;
  // Stays empty when the degrees come from the cache, because the loader below, which fills it,
  // does not run then.
  std::optional<StorageResult<SharedBytes>> keys;
  // The two modes are cached apart: degrees counted without decoding do not tell self-loops or
  // repeated pairs, and must not be served to a caller that asked for them.
  const std::string key = at.path + (decode_partners ? "#edge-degrees-decoded" : "#edge-degrees");
  VELKOR_ASSIGN_OR_RETURN(SharedBytes packed, cached_bytes(snap, key, [&]() -> StorageResult<SharedBytes> {
    core::profile::ProfileSpan span("adjacency::read_node_degrees");
    // Keys, Offsets and the degrees side-car at once; the Partners section
    // only when the side-car does not answer.
    std::optional<StorageResult<std::string>> offsets;
    std::optional<std::string> sidecar;
    // Each index writes a variable of its own, so the reads share no result. The outcomes are
    // looked at only after the call returns.
    spread_reads(snap, 3, [&](size_t i) {
      if (i == 0) keys = read_keys(snap, at);
      if (i == 1) offsets = read_section(snap, at, SectionKind::kOffsets);
      if (i == 2) sidecar = fetch_degrees_sidecar(snap, at.table->path);
    });
    // A failed Keys or Offsets read ends the call, while a side-car that could not be fetched only
    // leads to counting from the Partners section.
    if (!keys->ok()) return core::Err(keys->error());
    if (!offsets->ok()) return core::Err(offsets->error());
    const std::string_view key_bytes(*keys->value());
    // The side-car itself when it holds the table's degrees; else the
    // degrees counted from the Partners section, laid out as a side-car.
    if (sidecar) {
      // A side-car that does not match is passed over and the count goes on below; only an error
      // from the check itself is returned.
      VELKOR_ASSIGN_OR_RETURN(bool matches, edge_degrees_sidecar_matches(frame, key_bytes, offsets->value(), *sidecar));
      core::profile::record(matches ? "adjacency.degrees_sidecar_read" : "adjacency.degrees_sidecar_ignored", 0);
      if (matches) return make_shared_bytes(std::move(*sidecar));
    }
    const uint64_t partners_at = find_edge_section(frame, SectionKind::kPartners)->offset;
    // The degree reader asks for positions within the Partners section, shifted here to positions
    // in the object: with the section at 10000, piece 0 to 512 is read as 10000 to 10512.
    auto read_piece = [&](uint64_t start, uint64_t end) -> StorageResult<std::string> {
      VELKOR_ASSIGN_OR_RETURN(std::vector<std::string> piece,
                              read_object_ranges(snap, at.path, {ByteRange{partners_at + start, partners_at + end}}));
      return std::move(piece.front());
    };
    VELKOR_ASSIGN_OR_RETURN(EdgeSstDegrees degrees,
                            read_edge_sst_degrees(frame, key_bytes, offsets->value(), read_piece, decode_partners));
    return make_shared_bytes(encode_edge_degrees(edge_degrees_binding(frame), degrees.degrees, degrees.self_loop_keys,
                                                 degrees.repeated_partner));
  }));
  // A pair listed twice: only the LSNs tell which stands (undecoded
  // degrees do not tell it, as the Partners section's counts do not).
  if (decode_partners && accepted_edge_degrees(*packed).repeated_partner) return Out();
  // The keys read with the degrees, or kept from before (read again when
  // the cache gave them up meanwhile).
  if (!keys) keys = read_keys(snap, at);
  // Reached with an error only when the degrees were a cache hit and the keys had to be read on
  // their own; a failure inside the loader has already returned.
  if (!keys->ok()) return core::Err(keys->error());
  return Out(PackedParts{std::move(keys->value()), std::move(packed)});
}

}  // namespace

PackedNodeKeys::PackedNodeKeys(SharedBytes keys) : keys_bytes_(std::move(keys)) {
  size_ = keys_bytes_->size() / 16;
  // Points into the buffer that keys_bytes_ holds, so the pointer is good for as long as that
  // member is.
  keys_ = reinterpret_cast<const uint8_t*>(keys_bytes_->data());
}

PackedNodeDegrees::PackedNodeDegrees(SharedBytes keys, SharedBytes degrees, bool with_self_loops)
    : PackedNodeKeys(std::move(keys)), bytes_(std::move(degrees)) {
  // Reads through bytes_ and not the parameter, which has been moved from; the view's pointers
  // kept below lead into that same buffer.
  const EdgeDegreesView view = accepted_edge_degrees(*bytes_);
  // degree(i) is indexed by key position without a bounds check, so both buffers must cover the
  // same number of keys.
  assert(view.binding.key_count == size());
  edge_count_ = view.binding.edge_count;
  // Zero without with_self_loops means that loops were not asked for, not that the table has none.
  loops_ = with_self_loops ? static_cast<size_t>(view.self_loop_count) : 0;
  degrees_ = view.degrees;
  self_loops_ = view.self_loops;
}

StorageResult<std::optional<PackedNodeDegrees>> read_packed_node_degrees(const Snapshot& snap,
                                                                         std::string_view edge_type,
                                                                         EdgeDirection direction,
                                                                         bool decode_partners, bool tables_only) {
  VELKOR_ASSIGN_OR_RETURN(std::optional<PackedParts> packed,
                          read_packed(snap, edge_type, direction, decode_partners, tables_only));
  if (!packed) return std::optional<PackedNodeDegrees>();
  return std::optional<PackedNodeDegrees>(
      PackedNodeDegrees(std::move(packed->keys), std::move(packed->degrees), decode_partners));
}

// Does not refuse a table that lists a pair twice: a repeated pair changes a node's count, not
// whether it has a partner.
StorageResult<std::optional<PackedNodeKeys>> read_packed_node_keys(const Snapshot& snap, std::string_view edge_type,
                                                                   EdgeDirection direction, bool tables_only) {
  using Out = std::optional<PackedNodeKeys>;
  VELKOR_ASSIGN_OR_RETURN(std::optional<AnsweringTable> answering,
                          answering_table(snap, edge_type, direction, tables_only));
  if (!answering) return Out();
  VELKOR_ASSIGN_OR_RETURN(SharedBytes keys, read_keys(snap, *answering));
  return Out(PackedNodeKeys(std::move(keys)));
}

std::optional<size_t> key_position(const PackedNodeKeys& keys, const core::NodeId& node) {
  // Joins the halves the way PackedNodeKeys::key does, so that one integer comparison follows the
  // order of the ids.
  const unsigned __int128 wanted = static_cast<unsigned __int128>(node.high()) << 64 | node.low();
  size_t low = 0;
  size_t high = keys.size();
  // Narrows to the first key not below `wanted`. For keys 10, 20, 30, 40 and wanted 30: mid 2 sets
  // high to 2, mid 0 + 1 = 1 sets low to 2, and the loop ends at position 2.
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (keys.key(mid) < wanted) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  // `low` equals the size when every key is smaller or the list is empty, so the bound is tested
  // before the key is read.
  if (low < keys.size() && keys.key(low) == wanted) return low;
  return std::nullopt;
}

StorageResult<std::optional<NodeDegrees>> read_node_degrees(const Snapshot& snap, std::string_view edge_type,
                                                            EdgeDirection direction, bool decode_partners,
                                                            bool tables_only) {
  VELKOR_ASSIGN_OR_RETURN(std::optional<PackedParts> parts,
                          read_packed(snap, edge_type, direction, decode_partners, tables_only));
  if (!parts) return std::optional<NodeDegrees>();
  std::optional<PackedNodeDegrees> packed(
      PackedNodeDegrees(std::move(parts->keys), std::move(parts->degrees), decode_partners));
  NodeDegrees out;
  out.edge_count = packed->edge_count();
  out.nodes.reserve(packed->size());
  out.degrees.reserve(packed->size());
  for (size_t i = 0; i < packed->size(); ++i) {
    out.nodes.push_back(packed->node(i));
    out.degrees.push_back(packed->degree(i));
  }
  // Copies nothing unless decode_partners was set, as the view then reports a count of zero.
  for (size_t j = 0; j < packed->self_loop_count(); ++j) out.self_loops.push_back(packed->self_loop(j));
  return std::optional<NodeDegrees>(std::move(out));
}

bool edges_only_in_tables(const Snapshot& snap, std::string_view edge_type) {
  return !mem_holds_edge_type(snap.view().memtable.get(), edge_type) &&
         !mem_holds_edge_type(snap.view().staged_overlay.get(), edge_type);
}

std::vector<MemEdge> memtable_edges_of_type(const Snapshot& snap, std::string_view edge_type) {
  std::vector<MemEdge> out;
  const MemMap* mem = snap.view().memtable.get();
  if (mem == nullptr || mem->empty()) return out;
  for (auto it = mem->lower_bound(MemKey::edge(std::string(edge_type), core::NodeId(), core::NodeId())); it.valid();
       it.next()) {
    const MemKey& key = it.key();
    // Edges of one type lie together in key order, so the first key of another kind or type ends
    // the walk.
    if (!key.is_edge() || key.edge_type != edge_type) break;
    // Tombstones are returned with put false, not dropped, so that the caller can take them off a
    // table's degrees. The pair is source and destination whatever the direction: for incoming
    // degrees the node to adjust is dst.
    out.push_back(MemEdge{key.src(), key.dst, it.value().value.is_put()});
  }
  return out;
}

}  // namespace velkor::storage
