#include "storage/read/partner_presence.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "core/profile.h"
#include "storage/read/partner_fetch.h"
#include "storage/read/partner_object_ranges.h"
#include "storage/read/snapshot.h"
#include "storage/sst/byte_coding.h"

namespace velkor::storage {
namespace {

constexpr uint64_t kSampleStride = 256;

// The sampled form of one table's label index, as kept in the byte cache:
//   u32 label count, then per label: u32 label id | u64 id count m |
//   u64 offset of the first id in the side-car | u32 sample count s |
//   s x 16-byte id (ids 0, 256, 512, ... of the label)
struct LabelSlice {
  uint32_t label = 0;
  uint64_t count = 0;
  uint64_t ids_offset = 0;
  std::string_view samples;  // s x 16 bytes
};

core::Err<StorageError> bad_index(const std::string& path, std::string detail) {
  return core::Err(StorageError::corrupted(path, "label index: " + std::move(detail)));
}

StorageResult<std::string> sample_label_index(const std::string& path, std::string_view bytes) {
  const uint8_t* p = byte_ptr(bytes);
  if (bytes.size() < 8) return bad_index(path, "truncated label count");
  uint64_t labels = load_u64(p);
  uint64_t at = 8;
  std::string out;
  if (labels > (bytes.size() - 8) / 12) return bad_index(path, "label count " + std::to_string(labels) + " too large");
  put_u32(out, static_cast<uint32_t>(labels));
  for (uint64_t l = 0; l < labels; ++l) {
    if (bytes.size() - at < 12) return bad_index(path, "truncated label entry " + std::to_string(l));
    uint32_t label = load_u32(p + at);
    uint64_t count = load_u64(p + at + 4);
    at += 12;
    if (count > (bytes.size() - at) / 16) return bad_index(path, "label " + std::to_string(label) + " ids truncated");
    std::string_view ids = bytes.substr(at, count * 16);
    for (uint64_t i = 1; i < count; ++i) {
      if (std::memcmp(ids.data() + (i - 1) * 16, ids.data() + i * 16, 16) >= 0) {
        return bad_index(path, "ids of label " + std::to_string(label) + " not ascending at " + std::to_string(i));
      }
    }
    uint64_t samples = (count + kSampleStride - 1) / kSampleStride;
    put_u32(out, label);
    put_u64(out, count);
    put_u64(out, at);
    put_u32(out, static_cast<uint32_t>(samples));
    for (uint64_t s = 0; s < samples; ++s) out.append(ids.substr(s * kSampleStride * 16, 16));
    at += count * 16;
  }
  return out;
}

std::vector<LabelSlice> parse_samples(std::string_view blob) {
  // The blob was built and checked by sample_label_index.
  std::vector<LabelSlice> out;
  const uint8_t* p = byte_ptr(blob);
  uint32_t labels = load_u32(p);
  uint64_t at = 4;
  for (uint32_t l = 0; l < labels; ++l) {
    LabelSlice slice;
    slice.label = load_u32(p + at);
    slice.count = load_u64(p + at + 4);
    slice.ids_offset = load_u64(p + at + 12);
    uint32_t samples = load_u32(p + at + 20);
    at += 24;
    slice.samples = blob.substr(at, uint64_t{samples} * 16);
    at += uint64_t{samples} * 16;
    out.push_back(slice);
  }
  return out;
}

// The sampled label index of a table, from the byte cache or built (and
// then cached). '#' is always escaped in object paths, so the key names no
// object.
StorageResult<SharedBytes> label_samples(const Snapshot& snap, const std::string& path) {
  std::string key = path + "#label-samples";
  if (snap.sst_cache()) {
    if (SharedBytes hit = snap.sst_cache()->objects().get(key)) return hit;
  }
  core::profile::ProfileSpan span("partner_presence.label_samples");
  auto parsed = ObjectPath::parse(path);
  if (!parsed.ok()) return core::Err(StorageError(std::move(parsed).error()));
  auto got = snap.view().ns.store->get(*parsed);
  if (!got.ok()) return core::Err(StorageError(std::move(got).error()));
  VELKOR_ASSIGN_OR_RETURN(std::string samples, sample_label_index(path, got->bytes));
  SharedBytes shared = make_shared_bytes(std::move(samples));
  if (snap.sst_cache()) snap.sst_cache()->objects().insert(std::move(key), shared);
  return shared;
}

// One id to test against one table's label index.
struct Probe {
  size_t index = 0;  // into the ids
  const core::NodeId* id = nullptr;
};

// Decides the probes that the label index of `table` holds: true where it
// holds the id under `label` (any label when absent).
StorageResult<void> test_label_index(const Snapshot& snap, const SstDescriptor& table, std::optional<uint32_t> label,
                                     const std::vector<Probe>& probes, std::vector<std::optional<bool>>& out) {
  VELKOR_ASSIGN_OR_RETURN(std::string path, snap.sst_object_path(table.label_index->path));
  VELKOR_ASSIGN_OR_RETURN(SharedBytes blob, label_samples(snap, path));
  std::vector<LabelSlice> slices = parse_samples(*blob);
  std::vector<ByteRange> ranges;
  std::vector<size_t> owner;  // probe of each range
  for (size_t p = 0; p < probes.size(); ++p) {
    for (const LabelSlice& slice : slices) {
      if (label && slice.label != *label) continue;
      uint64_t samples = slice.samples.size() / 16;
      // The last sample <= id starts the stride that can hold it.
      uint64_t lo = 0, hi = samples;
      while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (std::memcmp(slice.samples.data() + mid * 16, probes[p].id->data(), 16) <= 0) lo = mid + 1;
        else hi = mid;
      }
      if (lo == 0) continue;  // below the label's first id
      uint64_t first = (lo - 1) * kSampleStride;
      uint64_t last = std::min(slice.count, first + kSampleStride);
      ranges.push_back(ByteRange{slice.ids_offset + first * 16, slice.ids_offset + last * 16});
      owner.push_back(p);
    }
  }
  if (ranges.empty()) return {};
  VELKOR_ASSIGN_OR_RETURN(std::vector<std::string> read, read_object_ranges(snap, path, ranges));
  for (size_t r = 0; r < ranges.size(); ++r) {
    const std::string& ids = read[r];
    const core::NodeId& id = *probes[owner[r]].id;
    uint64_t n = ids.size() / 16;
    uint64_t lo = 0, hi = n;
    while (lo < hi) {
      uint64_t mid = lo + (hi - lo) / 2;
      if (std::memcmp(ids.data() + mid * 16, id.data(), 16) < 0) lo = mid + 1;
      else hi = mid;
    }
    if (lo < n && std::memcmp(ids.data() + lo * 16, id.data(), 16) == 0) out[probes[owner[r]].index] = true;
  }
  return {};
}

}  // namespace

StorageResult<std::vector<std::optional<bool>>> partner_presence(const Snapshot& snap,
                                                                 std::span<const core::NodeId> ids,
                                                                 std::optional<std::string_view> label) {
  core::profile::ProfileSpan span("partner_presence");
  std::vector<std::optional<bool>> out(ids.size());
  std::optional<uint32_t> label_id;
  if (label) label_id = snap.label_dict().lookup(*label);
  std::vector<size_t> tables = snap.all_node_sst_positions();
  std::map<size_t, std::vector<Probe>> by_table;
  for (size_t i = 0; i < ids.size(); ++i) {
    const core::NodeId& id = ids[i];
    std::vector<size_t> may_hold;
    for (size_t position : tables) {
      const SstDescriptor& table = snap.ssts()[position];
      if (id.bytes() < table.min_key || table.max_key < id.bytes()) continue;
      VELKOR_ASSIGN_OR_RETURN(bool maybe, snap.probe_sst_bloom(table, id));
      if (maybe) may_hold.push_back(position);
    }
    if (const MemEntry* entry = snap.view().find(MemKey::node(id))) {
      bool newer_table = std::any_of(may_hold.begin(), may_hold.end(),
                                     [&](size_t p) { return snap.ssts()[p].max_lsn >= entry->lsn; });
      if (newer_table) continue;
      if (entry->value.is_tombstone()) {
        out[i] = false;
      } else if (!label) {
        out[i] = true;
      } else {
        VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> record, snap.decode_mem_node(id, *entry));
        out[i] = record && record->has_label(*label);
      }
      continue;
    }
    if (may_hold.empty()) {
      out[i] = false;
      continue;
    }
    if (may_hold.size() > 1) continue;
    const SstDescriptor& table = snap.ssts()[may_hold.front()];
    if (!table.label_index) continue;
    if (label && !label_id) continue;  // a label no node carries: let the lookup say so
    by_table[may_hold.front()].push_back(Probe{i, &id});
  }
  for (const auto& [position, probes] : by_table) {
    VELKOR_TRY(test_label_index(snap, snap.ssts()[position], label_id, probes, out));
  }
  return out;
}

StorageResult<std::vector<bool>> partners_present(const Snapshot& snap, std::span<const core::NodeId> ids,
                                                  std::optional<std::string_view> label) {
  VELKOR_ASSIGN_OR_RETURN(std::vector<std::optional<bool>> decided, partner_presence(snap, ids, label));
  std::vector<core::NodeId> undecided;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!decided[i]) undecided.push_back(ids[i]);
  }
  PartnerNodes nodes;
  VELKOR_TRY(fetch_partner_nodes(snap, label, undecided, nodes));
  std::vector<bool> out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (decided[i]) {
      out[i] = *decided[i];
      continue;
    }
    const std::optional<NodeRecord>* found = nodes.find(ids[i]);
    out[i] = found != nullptr && found->has_value();
  }
  return out;
}

}  // namespace velkor::storage
