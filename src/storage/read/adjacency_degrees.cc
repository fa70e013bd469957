#include "storage/read/adjacency_degrees.h"

#include <cstring>
#include <string>

#include "core/profile.h"
#include "storage/manifest/loaded_manifest.h"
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
  auto it = mem->lower_bound(MemKey::edge(std::string(edge_type), core::NodeId(), core::NodeId()));
  return it.valid() && it.key().is_edge() && it.key().edge_type == edge_type;
}

// The degrees as kept in the byte cache: key_count u64 | edge_count u64 |
// self-loop count u64 | repeated u8 | degrees (u32 each) | self-loop
// ordinals (u32 each), native byte order (never stored). The keys are kept
// apart, as the Keys section was read.
constexpr size_t kPackedHead = 8 * 3 + 1;

std::string pack(const EdgeSstDegrees& d, uint64_t edge_count) {
  const uint64_t keys = d.degrees.size();
  const uint64_t loops = d.self_loop_keys.size();
  std::string out(kPackedHead + keys * 4 + loops * 4, '\0');
  char* p = out.data();
  std::memcpy(p, &keys, 8);
  std::memcpy(p + 8, &edge_count, 8);
  std::memcpy(p + 16, &loops, 8);
  p[24] = d.repeated_partner ? 1 : 0;
  p += kPackedHead;
  if (keys > 0) std::memcpy(p, d.degrees.data(), keys * 4);
  p += keys * 4;
  if (loops > 0) std::memcpy(p, d.self_loop_keys.data(), loops * 4);
  return out;
}

// The degrees side-car's bytes beside the table at `table_relative_path`;
// none when it cannot be read. Straight from the store: the degrees made
// from them are what the byte cache keeps.
std::optional<std::string> fetch_degrees_sidecar(const Snapshot& snap, std::string_view table_relative_path) {
  std::optional<std::string> relative = edge_degrees_path(table_relative_path);
  if (!relative) return std::nullopt;
  auto path = snap.sst_object_path(*relative);
  if (!path.ok()) return std::nullopt;
  auto parsed = ObjectPath::parse(*path);
  if (!parsed.ok()) return std::nullopt;
  auto fetched = snap.view().ns.store->get(*parsed);
  if (!fetched.ok()) return std::nullopt;
  return std::move(fetched->bytes);
}

struct PackedParts {
  SharedBytes keys;
  SharedBytes degrees;
};

// The table's Keys section and its packed degrees (each through the byte
// cache), or none when the table's degrees do not decide its nodes' live
// partners.
StorageResult<std::optional<PackedParts>> read_packed(const Snapshot& snap, std::string_view edge_type,
                                                      EdgeDirection direction, bool decode_partners) {
  using Out = std::optional<PackedParts>;
  if (mem_holds_edge_type(snap.view().memtable.get(), edge_type) ||
      mem_holds_edge_type(snap.view().staged_overlay.get(), edge_type)) {
    return Out();
  }
  std::span<const size_t> tables = manifest_sst_index_lookup(snap.sst_index(), edge_table_kind(direction), edge_type);
  if (tables.size() != 1) return Out();
  const SstDescriptor& table = snap.ssts()[tables.front()];
  VELKOR_ASSIGN_OR_RETURN(std::string path, snap.sst_object_path(table.path));
  VELKOR_ASSIGN_OR_RETURN(SharedBytes head, table_head(snap, path, table.size_bytes));
  VELKOR_ASSIGN_OR_RETURN(RangedEdgeTable ranged, open_ranged_edge_table(std::move(head)));
  const EdgeSstReader& frame = ranged.frame;
  if ((frame.flags & edge_flags::kHasTombstones) != 0 || find_edge_section(frame, SectionKind::kTombstones) != nullptr) {
    return Out();
  }
  const SectionKind kinds[3] = {SectionKind::kKeys, SectionKind::kOffsets, SectionKind::kPartners};
  for (SectionKind kind : kinds) {
    if (find_edge_section(frame, kind) == nullptr) {
      return core::Err(StorageError::corrupted("<edges>", "edge SST missing a mandatory section"));
    }
  }
  auto read_section = [&](SectionKind kind) -> StorageResult<std::string> {
    const SectionEntry* entry = find_edge_section(frame, kind);
    VELKOR_ASSIGN_OR_RETURN(std::vector<std::string> read,
                            read_object_ranges(snap, path, {ByteRange{entry->offset, entry->offset + entry->length}}));
    return std::move(read.front());
  };
  // The Keys section kept as read, checked: 16 bytes a key, no copy.
  auto read_keys = [&]() {
    return cached_bytes(snap, path + "#edge-degree-keys", [&]() -> StorageResult<SharedBytes> {
      VELKOR_ASSIGN_OR_RETURN(std::string keys, read_section(SectionKind::kKeys));
      VELKOR_TRY(check_edge_sst_keys(frame, keys));
      return make_shared_bytes(std::move(keys));
    });
  };
  std::optional<StorageResult<SharedBytes>> keys;
  const std::string key = path + (decode_partners ? "#edge-degrees-decoded" : "#edge-degrees");
  VELKOR_ASSIGN_OR_RETURN(SharedBytes packed, cached_bytes(snap, key, [&]() -> StorageResult<SharedBytes> {
    core::profile::ProfileSpan span("adjacency::read_node_degrees");
    // Keys, Offsets and the degrees side-car at once; the Partners section
    // only when the side-car does not answer.
    std::optional<StorageResult<std::string>> offsets;
    std::optional<std::string> sidecar;
    spread_reads(snap, 3, [&](size_t i) {
      if (i == 0) keys = read_keys();
      if (i == 1) offsets = read_section(SectionKind::kOffsets);
      if (i == 2) sidecar = fetch_degrees_sidecar(snap, table.path);
    });
    if (!keys->ok()) return core::Err(keys->error());
    if (!offsets->ok()) return core::Err(offsets->error());
    const std::string_view key_bytes(*keys->value());
    if (sidecar) {
      VELKOR_ASSIGN_OR_RETURN(std::optional<EdgeSstDegrees> stored,
                              read_edge_sst_degrees_sidecar(frame, key_bytes, offsets->value(), *sidecar));
      core::profile::record(stored ? "adjacency.degrees_sidecar_read" : "adjacency.degrees_sidecar_ignored", 0);
      if (stored) {
        // Undecoded degrees tell neither: as the Partners section read gives them.
        if (!decode_partners) {
          stored->self_loop_keys.clear();
          stored->repeated_partner = false;
        }
        return make_shared_bytes(pack(*stored, frame.edge_count));
      }
    }
    const uint64_t partners_at = find_edge_section(frame, SectionKind::kPartners)->offset;
    auto read_piece = [&](uint64_t start, uint64_t end) -> StorageResult<std::string> {
      VELKOR_ASSIGN_OR_RETURN(std::vector<std::string> piece,
                              read_object_ranges(snap, path, {ByteRange{partners_at + start, partners_at + end}}));
      return std::move(piece.front());
    };
    VELKOR_ASSIGN_OR_RETURN(EdgeSstDegrees degrees,
                            read_edge_sst_degrees(frame, key_bytes, offsets->value(), read_piece, decode_partners));
    return make_shared_bytes(pack(degrees, frame.edge_count));
  }));
  // A pair listed twice: only the LSNs tell which stands.
  if ((*packed)[24] != 0) return Out();
  // The keys read with the degrees, or kept from before (read again when
  // the cache gave them up meanwhile).
  if (!keys) keys = read_keys();
  if (!keys->ok()) return core::Err(keys->error());
  if (keys->value()->size() != frame.key_count * 16) {
    return core::Err(StorageError::corrupted("<edges>", "edge SST Keys section of the wrong length"));
  }
  return Out(PackedParts{std::move(keys->value()), std::move(packed)});
}

}  // namespace

PackedNodeDegrees::PackedNodeDegrees(SharedBytes keys, SharedBytes degrees)
    : keys_bytes_(std::move(keys)), bytes_(std::move(degrees)) {
  const char* p = bytes_->data();
  uint64_t keys_count = 0, loops = 0;
  std::memcpy(&keys_count, p, 8);
  std::memcpy(&edge_count_, p + 8, 8);
  std::memcpy(&loops, p + 16, 8);
  size_ = static_cast<size_t>(keys_count);
  loops_ = static_cast<size_t>(loops);
  keys_ = reinterpret_cast<const uint8_t*>(keys_bytes_->data());
  degrees_ = reinterpret_cast<const uint8_t*>(p) + kPackedHead;
  self_loops_ = degrees_ + size_ * 4;
}

StorageResult<std::optional<PackedNodeDegrees>> read_packed_node_degrees(const Snapshot& snap,
                                                                         std::string_view edge_type,
                                                                         EdgeDirection direction,
                                                                         bool decode_partners) {
  VELKOR_ASSIGN_OR_RETURN(std::optional<PackedParts> packed, read_packed(snap, edge_type, direction, decode_partners));
  if (!packed) return std::optional<PackedNodeDegrees>();
  return std::optional<PackedNodeDegrees>(PackedNodeDegrees(std::move(packed->keys), std::move(packed->degrees)));
}

StorageResult<std::optional<NodeDegrees>> read_node_degrees(const Snapshot& snap, std::string_view edge_type,
                                                            EdgeDirection direction, bool decode_partners) {
  VELKOR_ASSIGN_OR_RETURN(std::optional<PackedNodeDegrees> packed,
                          read_packed_node_degrees(snap, edge_type, direction, decode_partners));
  if (!packed) return std::optional<NodeDegrees>();
  NodeDegrees out;
  out.edge_count = packed->edge_count();
  out.nodes.reserve(packed->size());
  out.degrees.reserve(packed->size());
  for (size_t i = 0; i < packed->size(); ++i) {
    out.nodes.push_back(packed->node(i));
    out.degrees.push_back(packed->degree(i));
  }
  for (size_t j = 0; j < packed->self_loop_count(); ++j) out.self_loops.push_back(packed->self_loop(j));
  return std::optional<NodeDegrees>(std::move(out));
}

}  // namespace velkor::storage
