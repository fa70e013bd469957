#include "storage/sst/edges/edge_sst_writer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/blake3.h"
#include "storage/sst/byte_coding.h"
#include "storage/sst/edges/edge_sst_format.h"
#include "storage/sst/edges/fence_index.h"
#include "storage/sst/edges/property_stream.h"
#include "storage/sst/edges/varint.h"

namespace velkor::storage {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

uint64_t top64(const IdBytes& id) { return load_u64(id.data()); }

// One edge as the builder reads it, whatever form the caller keeps it in.
struct EdgeRef {
  const IdBytes* key = nullptr;
  const IdBytes* partner = nullptr;
  uint64_t lsn = 0;
  bool tombstone = false;
  std::optional<std::string_view> overflow;
  std::span<const std::optional<std::string>> properties;
};

// The writer's input as EdgeSstRecords.
struct RecordSource {
  std::span<const EdgeSstRecord> records;
  size_t size() const { return records.size(); }
  const IdBytes& key(size_t i) const { return records[i].key; }
  EdgeRef at(size_t i) const {
    const EdgeSstRecord& r = records[i];
    return EdgeRef{&r.key, &r.partner, r.lsn, r.tombstone,
                   r.overflow_json ? std::optional<std::string_view>(*r.overflow_json) : std::nullopt,
                   r.properties};
  }
};

// The writer's input as EdgeSstRows and their texts.
struct RowSource {
  static constexpr size_t kPrefetchAhead = 16;
  std::span<const EdgeSstRow> rows;
  std::span<const std::optional<std::string>> texts;
  size_t k = 0;
  size_t size() const { return rows.size(); }
  const IdBytes& key(size_t i) const { return rows[i].key; }
  EdgeRef at(size_t i) const {
    // The texts lie in record order, not in table order: fetch ahead.
    if (i + kPrefetchAhead < rows.size() && rows[i + kPrefetchAhead].has_overflow) {
      __builtin_prefetch(rows[i + kPrefetchAhead].overflow_data);
    }
    const EdgeSstRow& r = rows[i];
    return EdgeRef{&r.key, &r.partner, r.lsn, r.tombstone,
                   r.has_overflow ? std::optional<std::string_view>(std::string_view(r.overflow_data, r.overflow_size))
                                  : std::nullopt,
                   k == 0 ? std::span<const std::optional<std::string>>() : texts.subspan(r.texts, k)};
  }
};

template <class Source>
uint64_t distinct_key_estimate(const Source& records) {
  uint64_t d = 1;
  for (size_t i = 1; i < records.size(); ++i) {
    if (records.key(i) != records.key(i - 1)) ++d;
  }
  return d;
}

uint64_t split_threshold(uint64_t d) {
  auto root = static_cast<uint64_t>(std::sqrt(static_cast<double>(d)));
  return std::max<uint64_t>(1024, 4 * root);
}

struct Section {
  SectionKind kind;
  std::string bytes;
  uint8_t codec = 0;
  std::string name;
};

// One run of the writer; see encode_edge_sst.
template <class Source>
class EdgeSstBuilder {
 public:
  EdgeSstBuilder(const EdgeSstLayout& layout, Source records) : layout_(layout), records_(records) {}

  StorageResult<EncodedEdgeSst> run() {
    uint64_t d = distinct_key_estimate(records_);
    bloom_ = make_bloom_filter(d);
    threshold_ = split_threshold(d);
    streams_.emplace_back(std::string(kOverflowStreamName), records_.size());
    for (const auto& name : layout_.property_names) streams_.emplace_back(name, records_.size());
    lsn_.reserve(records_.size() * 8);
    for (size_t i = 0; i < records_.size(); ++i) VELKOR_TRY(add(records_.at(i)));
    if (current_key_) finish_block();
    return finish();
  }

 private:
  StorageResult<void> add(const EdgeRef& r) {
    if (r.properties.size() != layout_.property_names.size()) {
      return core::Err(StorageError::invariant(
          "edge SST record carries " + std::to_string(r.properties.size()) +
          " declared properties; writer expects " + std::to_string(layout_.property_names.size()) +
          " (edge_type " + layout_.edge_type + ")"));
    }
    if (current_key_) {
      if (*r.key < *current_key_) {
        return core::Err(StorageError::invariant("edge SST records must be sorted by key_id ascending"));
      }
      if (*r.key == *current_key_ && !(*r.partner > partners_.back())) {
        return core::Err(
            StorageError::invariant("edge SST partners within a key must be sorted ascending and unique"));
      }
      if (*r.key > *current_key_) finish_block();
    }
    if (!current_key_) {
      current_key_ = *r.key;
      bloom_insert(bloom_, r.key->data());
    }
    partners_.push_back(*r.partner);

    uint64_t e = edge_count_;
    put_u64(lsn_, r.lsn);
    if (e % 8 == 0) tombstones_.push_back('\0');
    if (r.tombstone) {
      tombstones_[e / 8] = static_cast<char>(tombstones_[e / 8] | (1u << (e % 8)));
      ++tombstone_count_;
    }
    min_lsn_ = std::min(min_lsn_, r.lsn);
    max_lsn_ = std::max(max_lsn_, r.lsn);
    ++edge_count_;

    VELKOR_TRY(streams_[0].append(r.overflow));
    for (size_t i = 0; i < r.properties.size(); ++i) {
      const auto& v = r.properties[i];
      VELKOR_TRY(streams_[i + 1].append(v ? std::optional<std::string_view>(*v) : std::nullopt));
    }
    return {};
  }

  void finish_block() {
    offsets_.push_back(partners_bytes_.size());
    uint64_t c = partners_.size();
    bool split = false;
    if (c <= threshold_) {
      uint64_t split_size = 0;
      uint64_t prev = 0;
      for (const IdBytes& p : partners_) {
        uint64_t t = top64(p);
        split_size += varint_length(t - prev) + 8;  // wrapping difference
        prev = t;
      }
      split = split_size < 16 * c;
    } else {
      forced_dense_ = true;
    }
    put_varint(partners_bytes_, c);
    if (split) {
      partners_bytes_.push_back(static_cast<char>(kSplitBlockTag));
      uint64_t prev = 0;
      for (const IdBytes& p : partners_) {
        uint64_t t = top64(p);
        put_varint(partners_bytes_, t - prev);
        partners_bytes_.append(reinterpret_cast<const char*>(p.data()) + 8, 8);
        prev = t;
      }
    } else {
      partners_bytes_.push_back(static_cast<char>(kDenseBlockTag));
      for (const IdBytes& p : partners_) {
        partners_bytes_.append(reinterpret_cast<const char*>(p.data()), 16);
      }
    }
    histogram_.add_key(c);

    keys_bytes_.append(reinterpret_cast<const char*>(current_key_->data()), 16);
    keys_.push_back(*current_key_);
    current_key_.reset();
    partners_.clear();
  }

  StorageResult<EncodedEdgeSst> finish() {
    offsets_.push_back(partners_bytes_.size());
    uint64_t max_offset = offsets_.back();
    if (max_offset >= kMaxPartnersBytes) {
      return core::Err(StorageError::invariant("edge SST partners section of " + std::to_string(max_offset) +
                                     " bytes exceeds the 48-bit offset range"));
    }
    unsigned width = max_offset < (uint64_t{1} << 24)   ? 3
                     : max_offset < (uint64_t{1} << 32) ? 4
                     : max_offset < (uint64_t{1} << 40) ? 5
                                                        : 6;
    std::string offsets_bytes;
    offsets_bytes.reserve(offsets_.size() * width);
    for (uint64_t o : offsets_) put_uint_le(offsets_bytes, o, width);

    std::vector<Section> sections;
    sections.push_back({SectionKind::kKeys, std::move(keys_bytes_), 0, ""});
    sections.push_back({SectionKind::kOffsets, std::move(offsets_bytes), 0, ""});
    sections.push_back({SectionKind::kPartners, std::move(partners_bytes_), 0, ""});
    sections.push_back({SectionKind::kLsn, std::move(lsn_), 0, ""});
    if (tombstone_count_ != 0) {
      sections.push_back({SectionKind::kTombstones, std::move(tombstones_), 0, ""});
    }
    if (keys_.size() > kFenceThreshold) {
      VELKOR_ASSIGN_OR_RETURN(std::string fence, encode_fence_index(keys_));
      sections.push_back({SectionKind::kFenceIndex, std::move(fence), 0, ""});
    }
    bool has_streams = false;
    for (PropertyStreamWriter& stream : streams_) {
      VELKOR_ASSIGN_OR_RETURN(auto encoded, stream.encode(/*compress=*/true));
      if (!encoded) continue;
      has_streams = true;
      sections.push_back({SectionKind::kPropertyStream, std::move(encoded->bytes),
                          static_cast<uint8_t>(encoded->codec), stream.name()});
    }

    uint32_t flags = 0;
    if (layout_.inverse) flags |= edge_flags::kInverse;
    if (tombstone_count_ != 0) flags |= edge_flags::kHasTombstones;
    if (forced_dense_) flags |= edge_flags::kForcedDense;
    if (has_streams) flags |= edge_flags::kHasPropertyStreams;

    EncodedEdgeSst out;
    VELKOR_ASSIGN_OR_RETURN(out.bytes, assemble(flags, width * 8, sections));
    out.key_count = keys_.size();
    out.edge_count = edge_count_;
    out.tombstone_count = tombstone_count_;
    if (!keys_.empty()) {
      out.min_key = keys_.front();
      out.max_key = keys_.back();
    }
    out.min_lsn = edge_count_ == 0 ? 0 : min_lsn_;
    out.max_lsn = max_lsn_;
    out.degree_histogram = histogram_;
    out.inverse = layout_.inverse;
    if (out.bytes.size() >= kBloomMinTableBytes) out.bloom = std::move(bloom_);
    return out;
  }

  StorageResult<std::string> assemble(uint32_t flags, unsigned offsets_bits,
                                  std::vector<Section>& sections) {
    size_t body = 0;
    for (const Section& s : sections) {
      if (s.name.size() > kMaxSectionNameLength) {
        return core::Err(StorageError::invariant("section name '" + s.name + "' exceeds 255 bytes"));
      }
      body += s.bytes.size();
    }
    std::string out;
    out.reserve(kEdgeSstHeaderSize + body + sections.size() * 64 + kFixedTailSize + kTrailerSize);
    out.append(kEdgeSstMagic);
    put_u8(out, kEdgeSstFormatMajor);
    put_u8(out, 0);
    put_u16(out, kEdgeSstHeaderSize);
    put_u32(out, flags);
    for (const IdBytes* h : {&layout_.edge_type_hash, &layout_.src_label_hash,
                             &layout_.dst_label_hash}) {
      out.append(reinterpret_cast<const char*>(h->data()), 16);
    }

    std::vector<SectionEntry> entries;
    entries.reserve(sections.size());
    for (Section& s : sections) {
      entries.push_back({s.kind, out.size(), s.bytes.size(), s.codec, xxh3_64(s.bytes), s.name});
      out.append(s.bytes);
      s.bytes = std::string();  // release each section once copied in
    }

    size_t footer_start = out.size();
    for (const SectionEntry& e : entries) {
      put_u16(out, static_cast<uint16_t>(e.kind));
      put_u64(out, e.offset);
      put_u64(out, e.length);
      put_u8(out, e.codec);
      put_u8(out, 0);
      put_u64(out, e.checksum);
      put_u8(out, static_cast<uint8_t>(e.name.size()));
      out.append(e.name);
    }
    if (entries.size() > std::numeric_limits<uint32_t>::max()) {
      return core::Err(StorageError::invariant("edge SST section count exceeds its 32-bit field"));
    }
    put_u32(out, static_cast<uint32_t>(entries.size()));
    put_u64(out, keys_.size());
    put_u64(out, edge_count_);
    put_u8(out, static_cast<uint8_t>(offsets_bits));
    IdBytes zero{};
    const IdBytes& first = keys_.empty() ? zero : keys_.front();
    const IdBytes& last = keys_.empty() ? zero : keys_.back();
    out.append(reinterpret_cast<const char*>(first.data()), 16);
    out.append(reinterpret_cast<const char*>(last.data()), 16);
    put_u64(out, edge_count_ == 0 ? 0 : min_lsn_);
    put_u64(out, max_lsn_);
    put_u64(out, kSchemaVersion);
    put_u64(out, kSchemaVersion);
    put_u64(out, xxh3_64(std::string_view(out).substr(footer_start)));
    uint64_t footer_len = out.size() + 4 + 8 - footer_start;
    if (footer_len > std::numeric_limits<uint32_t>::max()) {
      return core::Err(StorageError::invariant("edge SST footer of " + std::to_string(footer_len) +
                                     " bytes exceeds its 32-bit length field"));
    }
    put_u32(out, static_cast<uint32_t>(footer_len));
    out.append(kEdgeSstTrailerMagic);
    return out;
  }

  // This writer records no schema version; both footer fields hold it.
  static constexpr uint64_t kSchemaVersion = 0;

  const EdgeSstLayout& layout_;
  Source records_;
  BloomFilter bloom_;
  uint64_t threshold_ = 0;
  std::vector<PropertyStreamWriter> streams_;

  std::optional<IdBytes> current_key_;
  std::vector<IdBytes> partners_;

  std::string keys_bytes_;
  std::string partners_bytes_;
  std::string lsn_;
  std::string tombstones_;
  std::vector<uint64_t> offsets_;
  std::vector<IdBytes> keys_;

  uint64_t edge_count_ = 0;
  uint64_t tombstone_count_ = 0;
  uint64_t min_lsn_ = kU64Max;
  uint64_t max_lsn_ = 0;
  DegreeHistogram histogram_;
  bool forced_dense_ = false;
};

}  // namespace

IdBytes edge_name_digest(std::string_view name) {
  auto hash = core::blake3_hash(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  IdBytes out;
  std::copy(hash.begin(), hash.begin() + 16, out.begin());
  return out;
}

EdgeSstLayout edge_sst_layout(std::string_view edge_type, const core::EdgeTypeDef* def,
                              bool inverse) {
  EdgeSstLayout layout;
  layout.edge_type = std::string(edge_type);
  layout.edge_type_hash = edge_name_digest(edge_type);
  layout.src_label_hash = edge_name_digest(def ? std::string_view(def->src_label) : "_");
  layout.dst_label_hash = edge_name_digest(def ? std::string_view(def->dst_label) : "_");
  if (def) {
    for (const auto& p : def->properties) layout.property_names.push_back(p.name);
  }
  layout.inverse = inverse;
  return layout;
}

StorageResult<EncodedEdgeSst> write_edge_sst(std::string_view edge_type,
                                             const core::EdgeTypeDef* def,
                                             std::span<const EdgeSstRecord> records, bool inverse) {
  return encode_edge_sst(edge_sst_layout(edge_type, def, inverse), records);
}

StorageResult<EncodedEdgeSst> encode_edge_sst(const EdgeSstLayout& layout,
                                          std::span<const EdgeSstRecord> records) {
  return EdgeSstBuilder<RecordSource>(layout, RecordSource{records}).run();
}

StorageResult<EncodedEdgeSst> encode_edge_sst_rows(const EdgeSstLayout& layout, std::span<const EdgeSstRow> rows,
                                                   std::span<const std::optional<std::string>> property_texts) {
  const size_t k = layout.property_names.size();
  for (const EdgeSstRow& r : rows) {
    if (k != 0 && (r.texts > property_texts.size() || property_texts.size() - r.texts < k)) {
      return core::Err(StorageError::invariant("edge SST row's declared-property texts lie outside the text list (edge_type " +
                                               layout.edge_type + ")"));
    }
  }
  return EdgeSstBuilder<RowSource>(layout, RowSource{rows, property_texts, k}).run();
}

}  // namespace velkor::storage
