#include "storage/read/ranged_edge_properties.h"

#include <atomic>
#include <memory>

#include "core/profile.h"
#include "storage/read/partner_object_ranges.h"
#include "storage/read/partner_ranged_read.h"
#include "storage/read/snapshot.h"
#include "storage/sst/byte_coding.h"
#include "storage/sst/edges/edge_sst_ranged.h"
#include "storage/sst/edges/property_frames_section.h"

namespace velkor::storage {
namespace {

using Answer = RangedEdges::Answer;

StorageError corrupted(std::string detail) { return StorageError::corrupted("<edges>", std::move(detail)); }

// One property stream to read: its section and its frames.
struct WantedStream {
  std::string name;
  const SectionEntry* stream = nullptr;
  std::vector<PropertyStreamFrame> frames;
  size_t first = 0;
  size_t end = 0;
};

// The bytes of a small section of the table, kept in the byte cache, and
// whether they match the checksum its footer records.
StorageResult<std::optional<SharedBytes>> verified_section(const Snapshot& snap, const std::string& path,
                                                           const SectionEntry& e, std::string_view what) {
  VELKOR_ASSIGN_OR_RETURN(SharedBytes bytes,
                          cached_bytes(snap, path + "#" + std::string(what) + ":" + e.name,
                                       [&]() -> StorageResult<SharedBytes> {
                                         VELKOR_ASSIGN_OR_RETURN(
                                             std::vector<std::string> read,
                                             read_object_ranges(snap, path, {ByteRange{e.offset, e.offset + e.length}}));
                                         return make_shared_bytes(std::move(read[0]));
                                       }));
  if (bytes->size() != e.length || xxh3_64(*bytes) != e.checksum) return std::optional<SharedBytes>();
  return std::optional<SharedBytes>(std::move(bytes));
}

const SectionEntry* section_named(const EdgeSstReader& f, SectionKind kind, std::string_view name) {
  for (const SectionEntry& e : f.sections) {
    if (e.kind == kind && e.name == name) return &e;
  }
  return nullptr;
}

// The edges in the partner blocks `blocks` (back to back from the window's
// first key), the last being the node's, at `start`: how many precede it,
// and its partners. Each block must fill exactly the bytes the window's
// offsets give it, so that a damaged count cannot shift the node's rows.
StorageResult<std::pair<uint64_t, std::vector<IdBytes>>> count_to_block(std::string_view blocks, uint64_t start,
                                                                         std::string_view offsets, unsigned width) {
  const uint64_t base = load_uint_le(byte_ptr(offsets), width);
  uint64_t before = 0;
  size_t pos = 0;
  std::vector<IdBytes> scratch;
  for (size_t i = 1; pos < start; ++i) {
    if ((i + 1) * width > offsets.size()) return core::Err(corrupted("partner blocks before a key overrun its window"));
    const uint64_t next = load_uint_le(byte_ptr(offsets) + i * width, width) - base;
    VELKOR_ASSIGN_OR_RETURN(size_t size, decode_partner_block_into(blocks, pos, scratch));
    if (scratch.empty() || pos + size != next || next > start) {
      return core::Err(corrupted("partner block at offset " + std::to_string(base + pos) +
                                 " does not fill the bytes its offsets give"));
    }
    before += scratch.size();
    pos = next;
  }
  VELKOR_ASSIGN_OR_RETURN(std::vector<IdBytes> partners, decode_ranged_partners(blocks.substr(start)));
  return std::pair{before, std::move(partners)};
}

// The bytes one snapshot has read by ranges from one table. Past a share
// of the table, a statement that walks many nodes is better served by
// decoding the table's streams once (which the whole read then keeps).
struct RangedBytes {
  mutable std::atomic<uint64_t> bytes{0};
};
constexpr uint64_t kRangedShareDivisor = 8;

std::shared_ptr<const RangedBytes> ranged_bytes(const Snapshot& snap, const std::string& path) {
  const std::string key = "ranged_edges.bytes:" + path;
  if (auto held = snap.derived_get(key)) return std::static_pointer_cast<const RangedBytes>(held);
  auto made = std::make_shared<const RangedBytes>();
  snap.derived_put(key, made);
  return made;
}

uint64_t range_bytes(const std::vector<ByteRange>& ranges) {
  uint64_t total = 0;
  for (const ByteRange& r : ranges) total += r.end - r.start;
  return total;
}

}  // namespace

StorageResult<RangedEdges> ranged_table_edges(const Snapshot& snap, const SstDescriptor& table,
                                              const core::NodeId& node, std::span<const std::string> names) {
  RangedEdges out;
  if (!ranged_read_candidate(snap, table)) return out;
  core::profile::ProfileSpan span("ranged_table_edges");
  VELKOR_ASSIGN_OR_RETURN(std::string path, snap.sst_object_path(table.path));
  // Streams already decoded whole answer for less than any read.
  if (snap.sst_cache() && snap.sst_cache()->edge_streams().get(path)) return out;
  std::shared_ptr<const RangedBytes> spent = ranged_bytes(snap, path);
  if (spent->bytes.load(std::memory_order_relaxed) > table.size_bytes / kRangedShareDivisor) return out;
  VELKOR_ASSIGN_OR_RETURN(SharedBytes head, table_head(snap, path, table));
  VELKOR_ASSIGN_OR_RETURN(RangedEdgeTable ranged, open_ranged_edge_table(std::move(head)));
  const EdgeSstReader& f = ranged.frame;
  const SectionEntry* ordinals_entry = find_edge_section(f, SectionKind::kFenceOrdinals);
  if (!serves_ranged_partners(f) || ordinals_entry == nullptr) return out;

  // Every stream read needs its frames; a table without them is read whole.
  std::vector<WantedStream> wanted;
  auto want = [&](const std::string& name) -> StorageResult<bool> {
    const SectionEntry* stream = section_named(f, SectionKind::kPropertyStream, name);
    if (stream == nullptr) return true;
    const SectionEntry* frames = section_named(f, SectionKind::kPropertyFrames, name);
    if (frames == nullptr || stream->codec != static_cast<uint8_t>(SectionCodec::kZstd)) return false;
    VELKOR_ASSIGN_OR_RETURN(std::optional<SharedBytes> bytes, verified_section(snap, path, *frames, "frames"));
    if (!bytes) return false;
    auto decoded = decode_property_frames_section(name, **bytes, stream->length, f.edge_count);
    if (!decoded.ok()) return false;
    wanted.push_back(WantedStream{name, stream, std::move(decoded).value()});
    return true;
  };
  VELKOR_ASSIGN_OR_RETURN(bool served, want(std::string(kOverflowStreamName)));
  for (size_t i = 0; served && i < names.size(); ++i) {
    VELKOR_ASSIGN_OR_RETURN(served, want(names[i]));
  }
  if (!served) return out;
  VELKOR_ASSIGN_OR_RETURN(std::optional<SharedBytes> ordinals, verified_section(snap, path, *ordinals_entry, "ordinals"));
  if (!ordinals) return out;

  out.answer = Answer::kAbsent;
  VELKOR_ASSIGN_OR_RETURN(std::optional<KeyWindow> window, ranged_key_window(ranged, node.bytes()));
  if (!window) return out;
  VELKOR_ASSIGN_OR_RETURN(std::vector<std::string> first,
                          read_object_ranges(snap, path, {ByteRange{window->keys.start, window->keys.end},
                                                          ByteRange{window->offsets.start, window->offsets.end}}));
  VELKOR_ASSIGN_OR_RETURN(std::optional<TableRange> block,
                          ranged_partner_block(ranged, *window, first[0], first[1], node.bytes()));
  if (!block) return out;
  // The key's first edge: its fence entry's ordinal, then the edges of the
  // blocks between that entry's key and this one.
  const uint64_t entry = window->lo / kFenceStride;
  if (window->lo % kFenceStride != 0 || (entry + 1) * 8 > (*ordinals)->size()) {
    return core::Err(corrupted("fence ordinals hold no entry for key ordinal " + std::to_string(window->lo)));
  }
  const SectionEntry* partners = find_edge_section(f, SectionKind::kPartners);
  const uint64_t lo_offset = partners->offset + load_uint_le(byte_ptr(first[1]), f.offset_width);
  if (lo_offset > block->start) return core::Err(corrupted("partner offsets descend in a fence stride"));
  VELKOR_ASSIGN_OR_RETURN(std::vector<std::string> blocks,
                          read_object_ranges(snap, path, {ByteRange{lo_offset, block->end}}));
  VELKOR_ASSIGN_OR_RETURN(auto counted, count_to_block(blocks[0], block->start - lo_offset, first[1], f.offset_width));
  const uint64_t first_edge = load_u64(byte_ptr(**ordinals) + entry * 8) + counted.first;
  const uint64_t n = counted.second.size();
  if (first_edge > f.edge_count || n > f.edge_count - first_edge) {
    return core::Err(corrupted("edges [" + std::to_string(first_edge) + ", +" + std::to_string(n) +
                               ") of a key lie past edge_count " + std::to_string(f.edge_count)));
  }

  // The edges' LSNs and the frames holding their rows, in one round.
  const SectionEntry* lsn = find_edge_section(f, SectionKind::kLsn);
  std::vector<ByteRange> third{ByteRange{lsn->offset + first_edge * 8, lsn->offset + (first_edge + n) * 8}};
  for (WantedStream& w : wanted) {
    std::tie(w.first, w.end) = frames_holding(w.frames, first_edge, first_edge + n);
    const PropertyStreamFrame& last = w.frames[w.end - 1];
    third.push_back(ByteRange{w.stream->offset + w.frames[w.first].offset, w.stream->offset + last.offset + last.length});
  }
  spent->bytes.fetch_add(range_bytes(third) + (block->end - lo_offset) + window->keys.size() + window->offsets.size(),
                         std::memory_order_relaxed);
  VELKOR_ASSIGN_OR_RETURN(std::vector<std::string> read, read_object_ranges(snap, path, third));
  out.edges.lsns.reserve(n);
  for (uint64_t j = 0; j < n; ++j) out.edges.lsns.push_back(load_u64(byte_ptr(read[0]) + j * 8));
  out.edges.tombstones.assign(n, false);
  out.edges.partners = std::move(counted.second);
  for (size_t s = 0; s < wanted.size(); ++s) {
    const WantedStream& w = wanted[s];
    // Counted whatever the profiling switch says: tests count the frames
    // a read decodes.
    for (size_t i = w.first; i < w.end; ++i) core::profile::record("decode_property_frames", 0);
    VELKOR_ASSIGN_OR_RETURN(PropertyStreamRows rows,
                            decode_property_frames(w.name, w.frames, w.first, w.end, read[s + 1]));
    const uint64_t base = first_edge - w.frames[w.first].first_row;
    std::vector<std::optional<std::string>> texts;
    texts.reserve(n);
    for (uint64_t j = 0; j < n; ++j) {
      std::optional<std::string_view> value = rows.at(base + j);
      texts.push_back(value ? std::optional<std::string>(std::string(*value)) : std::nullopt);
    }
    if (w.name == kOverflowStreamName) {
      out.streams.overflow = PropertyStreamRows(std::move(texts));
    } else {
      out.streams.typed.emplace_back(w.name, PropertyStreamRows(std::move(texts)));
    }
  }
  out.answer = Answer::kFound;
  return out;
}

}  // namespace velkor::storage
