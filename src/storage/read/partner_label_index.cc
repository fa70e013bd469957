#include "storage/read/partner_label_index.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/profile.h"
#include "storage/read/partner_object_ranges.h"
#include "storage/read/snapshot.h"
#include "storage/sst/byte_coding.h"

namespace velkor::storage {
namespace {

constexpr uint64_t kIdBytes = 16;
// Ids one test reads, and the stride of the samples kept from a whole read.
constexpr uint64_t kSliceIds = 256;
// Calls of at most this many probes keep the slices and windows they read.
constexpr size_t kMostKeptProbes = 256;
// The stride of the samples read alone. A block of that many ids is read
// whole (64 KiB, its every kSliceIds-th id then kept) only when a window of
// kSliceIds ids around where a probe should lie misses it.
constexpr uint64_t kBlockIds = 4096;
// Reading this many unasked bytes costs less than one more small request.
constexpr uint64_t kSmallReadJoinGap = 4096;

uint64_t load_be64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// memcmp order of two 16-byte ids, without a call per id.
int compare_ids(const char* a, const char* b) {
  uint64_t a0 = load_be64(a), b0 = load_be64(b);
  if (a0 != b0) return a0 < b0 ? -1 : 1;
  uint64_t a1 = load_be64(a + 8), b1 = load_be64(b + 8);
  if (a1 != b1) return a1 < b1 ? -1 : 1;
  return 0;
}

// The number of leading ids of `ids` (n x 16 bytes) below `id`.
uint64_t ids_below(std::string_view ids, const char* id) {
  uint64_t lo = 0, hi = ids.size() / kIdBytes;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (compare_ids(ids.data() + mid * kIdBytes, id) < 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The number of leading ids of `ids` at or below `id`.
uint64_t ids_at_or_below(std::string_view ids, const char* id) {
  uint64_t lo = 0, hi = ids.size() / kIdBytes;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (compare_ids(ids.data() + mid * kIdBytes, id) <= 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

core::Err<StorageError> bad_index(const std::string& path, std::string detail) {
  return core::Err(StorageError::corrupted(path, "label index: " + std::move(detail)));
}

// The first ids not strictly ascending in `ids`, if any.
std::optional<uint64_t> first_unordered(std::string_view ids) {
  uint64_t n = ids.size() / kIdBytes;
  for (uint64_t i = 1; i < n; ++i) {
    if (compare_ids(ids.data() + (i - 1) * kIdBytes, ids.data() + i * kIdBytes) >= 0) return i;
  }
  return std::nullopt;
}

// The sample table of one side-car, as kept in the byte cache:
//   u32 stride | u32 label count, then per label: u32 label | u64 id count |
//   u64 offset of the label's first id in the side-car | u32 sample count s |
//   s x 16-byte id (ids 0, stride, 2 x stride, ... of the label)
struct LabelSamples {
  uint32_t label = 0;
  uint64_t count = 0;
  uint64_t ids_offset = 0;
  std::string_view samples;  // s x 16 bytes
};

void put_label_samples(std::string& out, uint32_t label, uint64_t count, uint64_t ids_offset, uint64_t samples) {
  put_u32(out, label);
  put_u64(out, count);
  put_u64(out, ids_offset);
  put_u32(out, static_cast<uint32_t>(samples));
}

uint64_t sample_count(uint64_t ids, uint64_t stride) { return (ids + stride - 1) / stride; }

// Calls `each(label, count, offset of its first id, ids)` for every label
// of a whole side-car, each label's ids checked ascending first (unless
// `ordered_known`: these very bytes were checked before).
template <typename Each>
StorageResult<void> for_each_whole_label(const std::string& path, std::string_view bytes, Each&& each,
                                         bool ordered_known = false) {
  const uint8_t* p = byte_ptr(bytes);
  if (bytes.size() < 8) return bad_index(path, "truncated label count");
  uint64_t labels = load_u64(p);
  uint64_t at = 8;
  if (labels > (bytes.size() - 8) / 12) return bad_index(path, "label count " + std::to_string(labels) + " too large");
  for (uint64_t l = 0; l < labels; ++l) {
    if (bytes.size() - at < 12) return bad_index(path, "truncated label entry " + std::to_string(l));
    uint32_t label = load_u32(p + at);
    uint64_t count = load_u64(p + at + 4);
    at += 12;
    if (count > (bytes.size() - at) / kIdBytes) {
      return bad_index(path, "label " + std::to_string(label) + " ids truncated");
    }
    std::string_view ids = bytes.substr(at, count * kIdBytes);
    if (std::optional<uint64_t> i = ordered_known ? std::nullopt : first_unordered(ids)) {
      return bad_index(path, "ids of label " + std::to_string(label) + " not ascending at " + std::to_string(*i));
    }
    each(label, count, at, ids);
    at += count * kIdBytes;
  }
  return {};
}

// Samples from the whole side-car, each label's ids checked ascending.
StorageResult<std::string> sample_whole_index(const std::string& path, std::string_view bytes) {
  if (bytes.size() < 8) return bad_index(path, "truncated label count");
  std::string out;
  put_u32(out, static_cast<uint32_t>(kSliceIds));
  put_u32(out, static_cast<uint32_t>(load_u64(byte_ptr(bytes))));
  VELKOR_TRY(for_each_whole_label(path, bytes, [&](uint32_t label, uint64_t count, uint64_t at, std::string_view ids) {
    uint64_t samples = sample_count(count, kSliceIds);
    put_label_samples(out, label, count, at, samples);
    for (uint64_t s = 0; s < samples; ++s) out.append(ids.substr(s * kSliceIds * kIdBytes, kIdBytes));
  }));
  return out;
}

// The whole side-car, through the byte cache: a walk's last level reads it
// on every statement while memory holds relationships of the type.
StorageResult<SharedBytes> read_whole_index(const Snapshot& snap, const std::string& path) {
  return snap.fetch_object_inner(path);
}

// Where each label's entry lies, from the descriptor's per-label counts:
// nothing when the descriptor lacks them or they do not add up to its size.
struct LabelEntry {
  uint32_t label = 0;
  uint64_t count = 0;
  uint64_t offset = 0;  // of the u32 label; the ids follow 12 bytes on
};

std::optional<std::vector<LabelEntry>> entries_from_descriptor(const LabelIndexDescriptor& index) {
  if (index.per_label_counts.empty() || index.per_label_counts.size() != index.label_count) return std::nullopt;
  std::vector<LabelEntry> out;
  uint64_t at = 8;
  for (const auto& [label, count] : index.per_label_counts) {
    if (!out.empty() && out.back().label >= label) return std::nullopt;
    if (at > index.size_bytes || index.size_bytes - at < 12 || count > (index.size_bytes - at - 12) / kIdBytes) {
      return std::nullopt;
    }
    out.push_back(LabelEntry{label, count, at});
    at += 12 + count * kIdBytes;
  }
  if (at != index.size_bytes) return std::nullopt;
  return out;
}

// Samples read alone at stride kBlockIds, with the label count and each
// label's entry checked against the descriptor's.
StorageResult<std::string> sample_by_ranges(const Snapshot& snap, const std::string& path,
                                            const std::vector<LabelEntry>& entries) {
  std::vector<ByteRange> ranges{ByteRange{0, 8}};
  for (const LabelEntry& entry : entries) {
    ranges.push_back(ByteRange{entry.offset, entry.offset + 12});
    uint64_t ids = entry.offset + 12;
    for (uint64_t s = 0; s < sample_count(entry.count, kBlockIds); ++s) {
      uint64_t at = ids + s * kBlockIds * kIdBytes;
      ranges.push_back(ByteRange{at, at + kIdBytes});
    }
  }
  VELKOR_ASSIGN_OR_RETURN(std::vector<std::string> read, read_object_ranges(snap, path, ranges, kSmallReadJoinGap));
  if (load_u64(byte_ptr(read[0])) != entries.size()) return bad_index(path, "label count differs from its descriptor");
  std::string out;
  put_u32(out, static_cast<uint32_t>(kBlockIds));
  put_u32(out, static_cast<uint32_t>(entries.size()));
  size_t next = 1;
  for (const LabelEntry& entry : entries) {
    const uint8_t* head = byte_ptr(read[next++]);
    if (load_u32(head) != entry.label || load_u64(head + 4) != entry.count) {
      return bad_index(path, "entry of label " + std::to_string(entry.label) + " differs from its descriptor");
    }
    uint64_t samples = sample_count(entry.count, kBlockIds);
    put_label_samples(out, entry.label, entry.count, entry.offset + 12, samples);
    size_t first = out.size();
    for (uint64_t s = 0; s < samples; ++s) out.append(read[next++]);
    if (std::optional<uint64_t> i = first_unordered(std::string_view(out).substr(first))) {
      return bad_index(path, "ids of label " + std::to_string(entry.label) + " not ascending at " +
                                 std::to_string(*i * kBlockIds));
    }
  }
  return out;
}

struct SampleTable {
  uint64_t stride = 0;
  std::vector<LabelSamples> labels;
};

SampleTable parse_samples(std::string_view blob) {
  // The blob was built and checked by sample_whole_index or sample_by_ranges.
  SampleTable out;
  const uint8_t* p = byte_ptr(blob);
  out.stride = load_u32(p);
  uint32_t labels = load_u32(p + 4);
  uint64_t at = 8;
  for (uint32_t l = 0; l < labels; ++l) {
    LabelSamples slice;
    slice.label = load_u32(p + at);
    slice.count = load_u64(p + at + 4);
    slice.ids_offset = load_u64(p + at + 12);
    uint32_t samples = load_u32(p + at + 20);
    at += 24;
    slice.samples = blob.substr(at, uint64_t{samples} * kIdBytes);
    at += uint64_t{samples} * kIdBytes;
    out.labels.push_back(slice);
  }
  return out;
}

// The sample table of a side-car, from the byte cache or built.
StorageResult<SharedBytes> sample_table(const Snapshot& snap, const std::string& path, const LabelIndexDescriptor& index,
                                        bool small_reads) {
  return cached_bytes(snap, path + "#label-samples", [&]() -> StorageResult<SharedBytes> {
    core::profile::ProfileSpan span("partner_presence.label_samples");
    std::optional<std::vector<LabelEntry>> entries;
    if (small_reads) entries = entries_from_descriptor(index);
    if (entries) {
      VELKOR_ASSIGN_OR_RETURN(std::string samples, sample_by_ranges(snap, path, *entries));
      return make_shared_bytes(std::move(samples));
    }
    VELKOR_ASSIGN_OR_RETURN(SharedBytes whole, read_whole_index(snap, path));
    VELKOR_ASSIGN_OR_RETURN(std::string samples, sample_whole_index(path, *whole));
    return make_shared_bytes(std::move(samples));
  });
}

std::string block_key(const std::string& path, uint32_t label, uint64_t block) {
  return path + "#label-block-" + std::to_string(label) + "-" + std::to_string(block);
}

// One range of a label's ids to read, and what it must hold: ascending
// ids below `bound` (the next sample) when set, and
//   kSlice: starting at the sample `first`;
//   kBlock: a whole block starting at the sample `first`; its every
//           kSliceIds-th id is cached under `block_key`;
//   kWindow: ids of the block starting at `first` (none below it) around
//           where a probe should lie if ids spread evenly: it answers the
//           probes it brackets, the others read `block` whole.
struct Chunk {
  enum class Kind { kSlice, kBlock, kWindow };
  Kind kind = Kind::kSlice;
  ByteRange range;
  uint32_t label = 0;
  const char* first = nullptr;
  const char* bound = nullptr;
  std::string block_key;
  ByteRange block;           // kWindow: its block
  bool block_start = false;  // kWindow: starts (ends) where its block does
  bool block_end = false;
  std::vector<const LabelProbe*> probes;
};

// Where `id` should lie among the `span` ids from sample `low` up to sample
// `high` if ids spread evenly; nothing when the samples are too close to
// tell.
std::optional<uint64_t> interpolate(const char* low, const char* high, const char* id, uint64_t span) {
  auto value = [](const char* p) { return (static_cast<unsigned __int128>(load_be64(p)) << 64) | load_be64(p + 8); };
  unsigned __int128 lo = value(low), hi = value(high), x = value(id);
  if (hi <= lo || x < lo || x >= hi) return std::nullopt;
  long double at = static_cast<long double>(x - lo) / static_cast<long double>(hi - lo) * span;
  return std::min<uint64_t>(span - 1, static_cast<uint64_t>(at));
}

// Checks ids read from a label: ascending, starting at their sample
// `first` and, when `bound` is set, all below it (the next sample).
StorageResult<void> check_ids(const std::string& path, uint32_t label, std::string_view ids, const char* first,
                              const char* bound) {
  if (ids.empty() || compare_ids(ids.data(), first) != 0) {
    return bad_index(path, "ids of label " + std::to_string(label) + " do not start at their sample");
  }
  if (first_unordered(ids)) return bad_index(path, "ids of label " + std::to_string(label) + " not ascending");
  if (bound != nullptr && compare_ids(ids.data() + ids.size() - kIdBytes, bound) >= 0) {
    return bad_index(path, "ids of label " + std::to_string(label) + " not below their next sample");
  }
  return {};
}

// Checks a window of a block: ascending, none below the block's first id
// (and starting at it when the window does), all below the next sample.
StorageResult<void> check_window(const std::string& path, const Chunk& chunk, std::string_view ids) {
  if (ids.empty() || compare_ids(ids.data(), chunk.first) < 0 ||
      (chunk.block_start && compare_ids(ids.data(), chunk.first) != 0)) {
    return bad_index(path, "ids of label " + std::to_string(chunk.label) + " below their sample");
  }
  return check_ids(path, chunk.label, ids, ids.data(), chunk.bound);
}

// Every kSliceIds-th id of `ids`.
std::string slice_samples(std::string_view ids) {
  std::string out;
  for (uint64_t s = 0; s < sample_count(ids.size() / kIdBytes, kSliceIds); ++s) {
    out.append(ids.substr(s * kSliceIds * kIdBytes, kIdBytes));
  }
  return out;
}

bool holds(std::string_view ids, const core::NodeId& id) {
  const char* key = reinterpret_cast<const char*>(id.data());
  uint64_t at = ids_below(ids, key);
  return at < ids.size() / kIdBytes && compare_ids(ids.data() + at * kIdBytes, key) == 0;
}

// Tests every probe against the whole side-car, read once: for as many
// probes as the side-car holds slices, slice reads would fetch about all
// of it in many requests.
StorageResult<void> probe_whole_index(const Snapshot& snap, const std::string& path, const LabelIndexDescriptor& index,
                                      std::optional<uint32_t> label, std::span<const LabelProbe> probes,
                                      std::vector<std::optional<bool>>& out) {
  core::profile::ProfileSpan span("partner_presence.whole_label_index");
  VELKOR_ASSIGN_OR_RETURN(SharedBytes bytes, read_whole_index(snap, path));
  const std::string& whole = *bytes;
  // The cached buffer's ids were checked ascending by an earlier probe.
  std::shared_ptr<const std::weak_ptr<const std::string>> checked;
  if (snap.sst_cache()) checked = snap.sst_cache()->ordered_label_indexes.get(path);
  const bool ordered_known = checked && !checked->owner_before(bytes) && !bytes.owner_before(*checked);
  // Checked against the descriptor's entries where it gives them, as the
  // samples read by ranges are.
  std::optional<std::vector<LabelEntry>> entries = entries_from_descriptor(index);
  if (entries && (whole.size() != index.size_bytes || load_u64(byte_ptr(whole)) != entries->size())) {
    return bad_index(path, "label count differs from its descriptor");
  }
  size_t entry = 0;
  bool differs = false;
  VELKOR_TRY(for_each_whole_label(path, whole, [&](uint32_t id_label, uint64_t count, uint64_t at, std::string_view ids) {
    if (entries) {
      const LabelEntry& expected = (*entries)[entry++];
      if (expected.label != id_label || expected.count != count || expected.offset + 12 != at) differs = true;
    }
    if (label && id_label != *label) return;
    // Probes come in id order as a rule: each found by a galloping search
    // from the one before (from a probe below the one before on, each is
    // searched for whole).
    const uint64_t held = ids.size() / kIdBytes;
    uint64_t next = 0;
    const char* previous = nullptr;
    bool ordered = true;
    auto below = [&](uint64_t k, const char* id) { return compare_ids(ids.data() + k * kIdBytes, id) < 0; };
    for (const LabelProbe& probe : probes) {
      const char* id = reinterpret_cast<const char*>(probe.id->data());
      ordered = ordered && (previous == nullptr || compare_ids(previous, id) <= 0);
      previous = id;
      if (!ordered) {
        if (holds(ids, *probe.id)) out[probe.index] = true;
        continue;
      }
      uint64_t step = 1;
      uint64_t lo = next;
      while (next < held && below(next, id)) {
        lo = next + 1;
        next = std::min(held, next + step);
        step *= 2;
      }
      // The first id not below the probe lies in [lo, next].
      uint64_t hi = std::min(next, held);
      while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (below(mid, id)) lo = mid + 1;
        else hi = mid;
      }
      next = lo;
      if (next < held && compare_ids(ids.data() + next * kIdBytes, id) == 0) out[probe.index] = true;
    }
  }, ordered_known));
  if (differs) return bad_index(path, "an entry differs from its descriptor");
  if (!ordered_known && snap.sst_cache()) {
    snap.sst_cache()->ordered_label_indexes.insert(path, std::make_shared<const std::weak_ptr<const std::string>>(bytes));
  }
  return {};
}

}  // namespace

uint64_t whole_read_probes(uint64_t side_car_bytes) {
  // So many probes read a window of kSliceIds ids each, 16 MiB in all: a
  // side-car smaller than that is read whole for less (a walk's last level
  // tests some tens of thousands of ids against a million).
  constexpr uint64_t kFewestProbes = uint64_t{1} << 12;
  return std::max<uint64_t>(kFewestProbes, side_car_bytes / (kSliceIds * kIdBytes));
}

StorageResult<void> probe_label_index(const Snapshot& snap, const SstDescriptor& table,
                                      std::optional<uint32_t> label, std::span<const LabelProbe> probes,
                                      std::vector<std::optional<bool>>& out) {
  const LabelIndexDescriptor& index = *table.label_index;
  VELKOR_ASSIGN_OR_RETURN(std::string path, snap.sst_object_path(index.path));
  if (probes.size() >= whole_read_probes(index.size_bytes)) {
    return probe_whole_index(snap, path, index, label, probes, out);
  }
  bool small_reads = snap.view().ns.store->small_reads_are_cheap();
  VELKOR_ASSIGN_OR_RETURN(SharedBytes blob, sample_table(snap, path, index, small_reads));
  SampleTable samples = parse_samples(*blob);
  std::vector<SharedBytes> held;  // cached block samples the chunks point into
  std::vector<Chunk> chunks;
  std::map<std::pair<uint64_t, uint64_t>, size_t> chunk_at;  // range -> chunk
  auto add = [&](std::vector<Chunk>& into, Chunk chunk, const LabelProbe& probe) {
    auto [it, inserted] = chunk_at.try_emplace(std::pair(chunk.range.start, chunk.range.end), into.size());
    if (inserted) into.push_back(std::move(chunk));
    into[it->second].probes.push_back(&probe);
  };
  for (const LabelProbe& probe : probes) {
    const char* id = reinterpret_cast<const char*>(probe.id->data());
    for (const LabelSamples& slice : samples.labels) {
      if (label && slice.label != *label) continue;
      std::string_view top = slice.samples;
      uint64_t top_count = top.size() / kIdBytes;
      uint64_t k = ids_at_or_below(top, id);  // the last sample <= id starts the stride that can hold it
      if (k == 0) continue;                    // below the label's first id
      --k;
      const char* sample = top.data() + k * kIdBytes;
      const char* next_top = k + 1 < top_count ? top.data() + (k + 1) * kIdBytes : nullptr;
      uint64_t first = k * samples.stride;
      uint64_t last = std::min(slice.count, first + samples.stride);
      auto ids_range = [&](uint64_t from, uint64_t to) {
        return ByteRange{slice.ids_offset + from * kIdBytes, slice.ids_offset + to * kIdBytes};
      };
      Chunk chunk;
      chunk.label = slice.label;
      chunk.first = sample;
      chunk.bound = next_top;
      if (samples.stride == kSliceIds) {
        chunk.range = ids_range(first, last);
        add(chunks, std::move(chunk), probe);
        continue;
      }
      std::string key = block_key(path, slice.label, k);
      SharedBytes block = snap.sst_cache() ? snap.sst_cache()->objects().get(key) : SharedBytes();
      if (block) {
        std::string_view subs = *block;
        uint64_t j = ids_at_or_below(subs, id);
        if (j == 0) continue;  // below the block's first id: not held
        --j;
        uint64_t from = first + j * kSliceIds;
        chunk.range = ids_range(from, std::min(last, from + kSliceIds));
        chunk.first = subs.data() + j * kIdBytes;
        if (j + 1 < subs.size() / kIdBytes) chunk.bound = subs.data() + (j + 1) * kIdBytes;
        add(chunks, std::move(chunk), probe);
        held.push_back(std::move(block));
        continue;
      }
      chunk.block_key = std::move(key);
      chunk.block = ids_range(first, last);
      std::optional<uint64_t> at;
      if (next_top != nullptr && last - first > kSliceIds) at = interpolate(sample, next_top, id, last - first);
      if (!at) {
        chunk.kind = Chunk::Kind::kBlock;
        chunk.range = chunk.block;
        add(chunks, std::move(chunk), probe);
        continue;
      }
      uint64_t from = first + std::min(*at > kSliceIds / 2 ? *at - kSliceIds / 2 : 0, last - first - kSliceIds);
      chunk.kind = Chunk::Kind::kWindow;
      chunk.range = ids_range(from, from + kSliceIds);
      chunk.block_start = from == first;
      chunk.block_end = from + kSliceIds == last;
      add(chunks, std::move(chunk), probe);
    }
  }
  const uint64_t join_gap = small_reads ? kSmallReadJoinGap : kObjectRangeJoinGap;
  // At most two rounds: slices, blocks and windows; then the blocks of the
  // probes no window bracketed.
  // The slices and windows of a call of a few probes are kept in the byte
  // cache: later statements meeting the same partners read nothing. Those
  // of larger calls are not: so many small entries cost the cache more
  // than the reads they spare.
  const bool keep = snap.sst_cache() != nullptr && probes.size() <= kMostKeptProbes;
  auto kept_key = [&](const ByteRange& range) {
    return path + "#label-ids-" + std::to_string(range.start) + "-" + std::to_string(range.end);
  };
  std::vector<Chunk> next;
  // Answers the probes of a slice or window from its ids; a window's
  // probes it does not bracket go to `next` for their whole block.
  auto answer = [&](const Chunk& chunk, std::string_view ids) -> StorageResult<void> {
    if (chunk.kind == Chunk::Kind::kSlice) {
      VELKOR_TRY(check_ids(path, chunk.label, ids, chunk.first, chunk.bound));
      for (const LabelProbe* probe : chunk.probes) {
        if (holds(ids, *probe->id)) out[probe->index] = true;
      }
      return {};
    }
    VELKOR_TRY(check_window(path, chunk, ids));
    const char* low = ids.data();
    const char* high = ids.data() + ids.size() - kIdBytes;
    for (const LabelProbe* probe : chunk.probes) {
      const char* id = reinterpret_cast<const char*>(probe->id->data());
      bool bracketed =
          (chunk.block_start || compare_ids(low, id) <= 0) && (chunk.block_end || compare_ids(id, high) <= 0);
      if (bracketed) {
        if (holds(ids, *probe->id)) out[probe->index] = true;
        continue;
      }
      Chunk block;
      block.kind = Chunk::Kind::kBlock;
      block.range = chunk.block;
      block.label = chunk.label;
      block.first = chunk.first;
      block.bound = chunk.bound;
      block.block_key = chunk.block_key;
      add(next, std::move(block), *probe);
    }
    return {};
  };
  while (!chunks.empty()) {
    next.clear();
    chunk_at.clear();
    if (keep) {
      std::vector<Chunk> unread;
      for (Chunk& chunk : chunks) {
        if (chunk.kind != Chunk::Kind::kBlock) {
          if (SharedBytes kept = snap.sst_cache()->objects().get(kept_key(chunk.range))) {
            VELKOR_TRY(answer(chunk, *kept));
            continue;
          }
        }
        unread.push_back(std::move(chunk));
      }
      chunks = std::move(unread);
    }
    std::vector<ByteRange> ranges;
    ranges.reserve(chunks.size());
    for (const Chunk& chunk : chunks) ranges.push_back(chunk.range);
    std::vector<std::string> read;
    if (!ranges.empty()) {
      VELKOR_ASSIGN_OR_RETURN(read, read_object_ranges(snap, path, ranges, join_gap));
    }
    for (size_t c = 0; c < chunks.size(); ++c) {
      Chunk& chunk = chunks[c];
      std::string_view ids = read[c];
      if (chunk.kind != Chunk::Kind::kBlock) {
        VELKOR_TRY(answer(chunk, ids));
        if (keep) snap.sst_cache()->objects().insert(kept_key(chunk.range), make_shared_bytes(std::string(ids)));
        continue;
      }
      // A whole block: its samples and the slices asked about are checked,
      // the way a later test checks the one slice it reads.
      SharedBytes subs_bytes = make_shared_bytes(slice_samples(ids));
      std::string_view subs = *subs_bytes;
      VELKOR_TRY(check_ids(path, chunk.label, subs, chunk.first, chunk.bound));
      uint64_t sub_count = subs.size() / kIdBytes;
      for (const LabelProbe* probe : chunk.probes) {
        uint64_t j = ids_at_or_below(subs, reinterpret_cast<const char*>(probe->id->data())) - 1;
        std::string_view slice = ids.substr(j * kSliceIds * kIdBytes, kSliceIds * kIdBytes);
        const char* bound = j + 1 < sub_count ? subs.data() + (j + 1) * kIdBytes : chunk.bound;
        VELKOR_TRY(check_ids(path, chunk.label, slice, subs.data() + j * kIdBytes, bound));
        if (holds(slice, *probe->id)) out[probe->index] = true;
      }
      if (snap.sst_cache()) snap.sst_cache()->objects().insert(chunk.block_key, std::move(subs_bytes));
    }
    chunks = std::move(next);
    next = {};
  }
  return {};
}

bool reads_table_instead(const StorageError& error) { return error.kind() != StorageError::Kind::kTimeout; }

StorageResult<std::optional<LabelIds>> read_label_ids(const Snapshot& snap, const SstDescriptor& table,
                                                      uint32_t label) {
  using Out = std::optional<LabelIds>;
  if (!table.label_index) return Out();
  const LabelIndexDescriptor& index = *table.label_index;
  std::optional<std::vector<LabelEntry>> entries = entries_from_descriptor(index);
  if (!entries) return Out();
  auto entry = std::find_if(entries->begin(), entries->end(), [&](const LabelEntry& e) { return e.label == label; });
  if (entry == entries->end()) return Out();
  VELKOR_ASSIGN_OR_RETURN(std::string path, snap.sst_object_path(index.path));
  VELKOR_ASSIGN_OR_RETURN(std::vector<std::string> read,
                          read_object_ranges(snap, path, {ByteRange{entry->offset, entry->offset + 12 + entry->count * kIdBytes}}));
  LabelIds out{std::move(read.front()), entry->count};
  const uint8_t* head = byte_ptr(out.bytes);
  if (load_u32(head) != entry->label || load_u64(head + 4) != entry->count) {
    return bad_index(path, "entry of label " + std::to_string(entry->label) + " differs from its descriptor");
  }
  if (std::optional<uint64_t> i = first_unordered(std::string_view(out.bytes).substr(12))) {
    return bad_index(path, "ids of label " + std::to_string(label) + " not ascending at " + std::to_string(*i));
  }
  return Out(std::move(out));
}

}  // namespace velkor::storage
