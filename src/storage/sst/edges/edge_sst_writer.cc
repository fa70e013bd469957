#include "storage/sst/edges/edge_sst_writer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <future>
#include <limits>

#include "core/blake3.h"
#include "storage/heap_release.h"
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
  const IdBytes& partner(size_t i) const { return records[i].partner; }
  uint64_t lsn(size_t i) const { return records[i].lsn; }
  bool tombstone(size_t i) const { return records[i].tombstone; }
  EdgeRef at(size_t i) const {
    const EdgeSstRecord& r = records[i];
    return EdgeRef{&r.key, &r.partner, r.lsn, r.tombstone,
                   r.overflow_json ? std::optional<std::string_view>(*r.overflow_json) : std::nullopt,
                   r.properties};
  }
  EdgeRef at_without_texts(size_t i) const { return at(i); }
};

// The writer's input as EdgeSstRows and their texts.
struct RowSource {
  static constexpr size_t kPrefetchAhead = 16;
  std::span<const EdgeSstRow> rows;
  std::span<const std::optional<std::string>> texts;
  size_t k = 0;
  size_t size() const { return rows.size(); }
  const IdBytes& key(size_t i) const { return rows[i].key; }
  const IdBytes& partner(size_t i) const { return rows[i].partner; }
  uint64_t lsn(size_t i) const { return rows[i].lsn; }
  bool tombstone(size_t i) const { return rows[i].tombstone; }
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
  // What the key pass reads: no text is touched (its declared count is kept).
  EdgeRef at_without_texts(size_t i) const {
    const EdgeSstRow& r = rows[i];
    return EdgeRef{&r.key, &r.partner, r.lsn, r.tombstone, std::nullopt,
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

// One section of the file: what it is and how long, before its bytes are
// written. Only the sections whose bytes cannot be written from the input
// while the file is laid out (fence index, property streams) carry them.
struct Section {
  SectionKind kind;
  uint64_t length = 0;
  std::string bytes;
  uint8_t codec = 0;
  std::string name;
};

// One run of the writer; see encode_edge_sst. A first pass over the input
// checks it and measures every section; the file buffer is then reserved
// at its final size and each section is written into it once, in order,
// from the input (a second pass per section), so no section is held apart
// from the file beside its copy in it.
template <class Source>
class EdgeSstBuilder {
 public:
  EdgeSstBuilder(const EdgeSstLayout& layout, Source records, IoPool* pool)
      : layout_(layout), records_(records), pool_(pool) {}

  StorageResult<EncodedEdgeSst> run() {
    std::vector<std::string> names{std::string(kOverflowStreamName)};
    for (const auto& name : layout_.property_names) names.push_back(name);
    const size_t parts = stream_parts();
    if (parts > 1) return run_with_stream_parts(names, parts);
    uint64_t d = distinct_key_estimate(records_);
    bloom_ = make_bloom_filter(d);
    threshold_ = split_threshold(d);
    for (const std::string& name : names) streams_.emplace_back(name, records_.size());
    for (size_t i = 0; i < records_.size(); ++i) VELKOR_TRY(add(i, records_.at(i)));
    if (edge_count_ != 0) finish_block(edge_count_);
    for (PropertyStreamWriter& stream : streams_) {
      // Each stream's working buffers go as soon as it is encoded.
      PropertyStreamWriter spent = std::move(stream);
      VELKOR_ASSIGN_OR_RETURN(auto encoded, spent.encode(/*compress=*/true));
      encoded_streams_.emplace_back(spent.name(), std::move(encoded));
    }
    streams_.clear();
    return finish();
  }

 private:
  // Edges per part of a property stream written on the pool: a whole
  // number of batches, so that the parts join into the stream one writer
  // gives; and the part count, 1 when the streams are written here as the
  // edges are read.
  static constexpr size_t kStreamPartRows = kPropertyBatchRows * 128;
  size_t stream_parts() const {
    if (pool_ == nullptr || pool_->size() < 2 || pool_->on_pool_thread()) return 1;
    return (records_.size() + kStreamPartRows - 1) / kStreamPartRows;
  }

  // The property streams are written on the pool, a part per job, while
  // this thread reads the keys; their bytes are those run() gives.
  StorageResult<EncodedEdgeSst> run_with_stream_parts(const std::vector<std::string>& names, size_t parts) {
    std::vector<ScopedFuture<StorageResult<PropertyStreamPart>>> jobs;
    jobs.reserve(names.size() * parts);
    for (size_t s = 0; s < names.size(); ++s) {
      for (size_t p = 0; p < parts; ++p) {
        jobs.push_back(pool_->submit([this, &names, s, p]() -> StorageResult<PropertyStreamPart> {
          const size_t begin = p * kStreamPartRows;
          const size_t end = std::min(records_.size(), begin + kStreamPartRows);
          PropertyStreamWriter writer(names[s], end - begin);
          for (size_t i = begin; i < end; ++i) {
            const EdgeRef r = records_.at(i);
            if (s == 0) {
              VELKOR_TRY(writer.append(r.overflow));
            } else if (s - 1 < r.properties.size()) {
              const auto& v = r.properties[s - 1];
              VELKOR_TRY(writer.append(v ? std::optional<std::string_view>(*v) : std::nullopt));
            } else {
              VELKOR_TRY(writer.append(std::nullopt));  // the row fails the key pass
            }
          }
          return writer.finish_part();
        }));
      }
    }
    // Every job reads the records: all are waited for, whatever fails.
    auto keys = [&]() -> StorageResult<void> {
      uint64_t d = distinct_key_estimate(records_);
      bloom_ = make_bloom_filter(d);
      threshold_ = split_threshold(d);
      for (size_t i = 0; i < records_.size(); ++i) VELKOR_TRY(add(i, records_.at_without_texts(i)));
      if (edge_count_ != 0) finish_block(edge_count_);
      return {};
    }();
    std::vector<StorageResult<PropertyStreamPart>> done;
    for (auto& job : jobs) done.push_back(job.get());
    VELKOR_TRY(keys);
    for (size_t s = 0; s < names.size(); ++s) {
      std::vector<PropertyStreamPart> stream;
      for (size_t p = 0; p < parts; ++p) {
        StorageResult<PropertyStreamPart>& part = done[s * parts + p];
        if (!part.ok()) return core::Err(std::move(part).error());
        stream.push_back(std::move(part).value());
      }
      VELKOR_ASSIGN_OR_RETURN(auto encoded, join_property_stream(names[s], std::move(stream), /*compress=*/true));
      encoded_streams_.emplace_back(names[s], std::move(encoded));
    }
    // The parts were written in the pool threads' heaps, whose freed pages
    // the table buffer (a mapping of its own) would not reuse.
    if (records_.size() >= kHeapReleaseMutations) release_free_heap();
    return finish();
  }

  StorageResult<void> add(size_t i, const EdgeRef& r) {
    if (r.properties.size() != layout_.property_names.size()) {
      return core::Err(StorageError::invariant(
          "edge SST record carries " + std::to_string(r.properties.size()) +
          " declared properties; writer expects " + std::to_string(layout_.property_names.size()) +
          " (edge_type " + layout_.edge_type + ")"));
    }
    if (i != 0) {
      const IdBytes& previous = records_.key(i - 1);
      if (*r.key < previous) {
        return core::Err(StorageError::invariant("edge SST records must be sorted by key_id ascending"));
      }
      if (*r.key == previous && !(*r.partner > records_.partner(i - 1))) {
        return core::Err(
            StorageError::invariant("edge SST partners within a key must be sorted ascending and unique"));
      }
      if (*r.key > previous) finish_block(i);
    }
    if (i == block_start_) bloom_insert(bloom_, r.key->data());

    if (r.tombstone) ++tombstone_count_;
    min_lsn_ = std::min(min_lsn_, r.lsn);
    max_lsn_ = std::max(max_lsn_, r.lsn);
    ++edge_count_;

    if (streams_.empty()) return {};  // the streams are written apart
    VELKOR_TRY(streams_[0].append(r.overflow));
    for (size_t p = 0; p < r.properties.size(); ++p) {
      const auto& v = r.properties[p];
      VELKOR_TRY(streams_[p + 1].append(v ? std::optional<std::string_view>(*v) : std::nullopt));
    }
    return {};
  }

  // Measures the block of the edges [block_start_, end), which share a key,
  // and chooses its encoding.
  void finish_block(size_t end) {
    offsets_.push_back(partners_size_);
    uint64_t c = end - block_start_;
    bool split = false;
    uint64_t split_size = 0;
    if (c <= threshold_) {
      uint64_t prev = 0;
      for (size_t i = block_start_; i < end; ++i) {
        uint64_t t = top64(records_.partner(i));
        split_size += varint_length(t - prev) + 8;  // wrapping difference
        prev = t;
      }
      split = split_size < 16 * c;
    } else {
      forced_dense_ = true;
    }
    partners_size_ += varint_length(c) + 1 + (split ? split_size : 16 * c);
    split_blocks_.push_back(split);
    histogram_.add_key(c);
    keys_.push_back(records_.key(block_start_));
    block_start_ = end;
  }

  void write_partners(std::string& out) const {
    size_t start = 0;
    for (size_t b = 0; b < keys_.size(); ++b) {
      size_t end = start + 1;
      while (end < records_.size() && records_.key(end) == keys_[b]) ++end;
      put_varint(out, end - start);
      if (split_blocks_[b]) {
        out.push_back(static_cast<char>(kSplitBlockTag));
        uint64_t prev = 0;
        for (size_t i = start; i < end; ++i) {
          const IdBytes& p = records_.partner(i);
          uint64_t t = top64(p);
          put_varint(out, t - prev);
          out.append(reinterpret_cast<const char*>(p.data()) + 8, 8);
          prev = t;
        }
      } else {
        out.push_back(static_cast<char>(kDenseBlockTag));
        for (size_t i = start; i < end; ++i) {
          out.append(reinterpret_cast<const char*>(records_.partner(i).data()), 16);
        }
      }
      start = end;
    }
  }

  void write_tombstones(std::string& out) const {
    for (size_t e = 0; e < edge_count_; e += 8) {
      unsigned byte = 0;
      for (size_t bit = 0; bit < 8 && e + bit < edge_count_; ++bit) {
        if (records_.tombstone(e + bit)) byte |= 1u << bit;
      }
      out.push_back(static_cast<char>(byte));
    }
  }

  // Writes the bytes of `s` at the end of `out`.
  void write_section(std::string& out, Section& s, unsigned width) {
    switch (s.kind) {
      case SectionKind::kKeys:
        out.append(reinterpret_cast<const char*>(keys_.data()), keys_.size() * sizeof(IdBytes));
        break;
      case SectionKind::kOffsets:
        for (uint64_t o : offsets_) put_uint_le(out, o, width);
        offsets_ = {};
        break;
      case SectionKind::kPartners:
        write_partners(out);
        split_blocks_ = {};
        break;
      case SectionKind::kLsn:
        for (size_t i = 0; i < edge_count_; ++i) put_u64(out, records_.lsn(i));
        break;
      case SectionKind::kTombstones:
        write_tombstones(out);
        break;
      default:
        out.append(s.bytes);
        s.bytes = std::string();  // release each section once copied in
        break;
    }
  }

  StorageResult<EncodedEdgeSst> finish() {
    offsets_.push_back(partners_size_);
    uint64_t max_offset = partners_size_;
    if (max_offset >= kMaxPartnersBytes) {
      return core::Err(StorageError::invariant("edge SST partners section of " + std::to_string(max_offset) +
                                     " bytes exceeds the 48-bit offset range"));
    }
    unsigned width = max_offset < (uint64_t{1} << 24)   ? 3
                     : max_offset < (uint64_t{1} << 32) ? 4
                     : max_offset < (uint64_t{1} << 40) ? 5
                                                        : 6;

    std::vector<Section> sections;
    sections.push_back({SectionKind::kKeys, keys_.size() * 16, {}, 0, ""});
    sections.push_back({SectionKind::kOffsets, offsets_.size() * width, {}, 0, ""});
    sections.push_back({SectionKind::kPartners, partners_size_, {}, 0, ""});
    sections.push_back({SectionKind::kLsn, edge_count_ * 8, {}, 0, ""});
    if (tombstone_count_ != 0) {
      sections.push_back({SectionKind::kTombstones, (edge_count_ + 7) / 8, {}, 0, ""});
    }
    if (keys_.size() > kFenceThreshold) {
      VELKOR_ASSIGN_OR_RETURN(std::string fence, encode_fence_index(keys_));
      const uint64_t length = fence.size();
      sections.push_back({SectionKind::kFenceIndex, length, std::move(fence), 0, ""});
    }
    bool has_streams = false;
    for (auto& [name, encoded] : encoded_streams_) {
      if (!encoded) continue;
      has_streams = true;
      const uint64_t length = encoded->bytes.size();
      sections.push_back({SectionKind::kPropertyStream, length, std::move(encoded->bytes),
                          static_cast<uint8_t>(encoded->codec), name});
    }
    encoded_streams_.clear();

    uint32_t flags = 0;
    if (layout_.inverse) flags |= edge_flags::kInverse;
    if (tombstone_count_ != 0) flags |= edge_flags::kHasTombstones;
    if (forced_dense_) flags |= edge_flags::kForcedDense;
    if (has_streams) flags |= edge_flags::kHasPropertyStreams;

    EncodedEdgeSst out;
    VELKOR_ASSIGN_OR_RETURN(out.bytes, assemble(flags, width, sections));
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

  StorageResult<std::string> assemble(uint32_t flags, unsigned width, std::vector<Section>& sections) {
    size_t size = kEdgeSstHeaderSize + kFixedTailSize + kTrailerSize;
    for (const Section& s : sections) {
      if (s.name.size() > kMaxSectionNameLength) {
        return core::Err(StorageError::invariant("section name '" + s.name + "' exceeds 255 bytes"));
      }
      size += s.length + kSectionEntryFixedSize + s.name.size();
    }
    if (sections.size() > std::numeric_limits<uint32_t>::max()) {
      return core::Err(StorageError::invariant("edge SST section count exceeds its 32-bit field"));
    }
    std::string out;
    out.reserve(size);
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
      const size_t offset = out.size();
      write_section(out, s, width);
      if (out.size() - offset != s.length) {
        return core::Err(StorageError::invariant("edge SST section of kind " +
                                                 std::to_string(static_cast<unsigned>(s.kind)) + " wrote " +
                                                 std::to_string(out.size() - offset) + " bytes; measured " +
                                                 std::to_string(s.length)));
      }
      entries.push_back({s.kind, offset, s.length, s.codec,
                         xxh3_64(out.data() + offset, s.length), std::move(s.name)});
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
    put_u32(out, static_cast<uint32_t>(entries.size()));
    put_u64(out, keys_.size());
    put_u64(out, edge_count_);
    put_u8(out, static_cast<uint8_t>(width * 8));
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
  IoPool* pool_ = nullptr;
  std::vector<PropertyStreamWriter> streams_;  // empty when the streams are written on the pool
  std::vector<std::pair<std::string, std::optional<EncodedPropertyStream>>> encoded_streams_;

  // The first edge of the block being read.
  size_t block_start_ = 0;
  // Per block: its key, where its partners start, and whether they are split.
  std::vector<IdBytes> keys_;
  std::vector<uint64_t> offsets_;
  std::vector<bool> split_blocks_;
  uint64_t partners_size_ = 0;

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

StorageResult<EncodedEdgeSst> encode_edge_sst(const EdgeSstLayout& layout, std::span<const EdgeSstRecord> records,
                                              IoPool* pool) {
  return EdgeSstBuilder<RecordSource>(layout, RecordSource{records}, pool).run();
}

StorageResult<EncodedEdgeSst> encode_edge_sst_rows(const EdgeSstLayout& layout, std::span<const EdgeSstRow> rows,
                                                   std::span<const std::optional<std::string>> property_texts,
                                                   IoPool* pool) {
  const size_t k = layout.property_names.size();
  for (const EdgeSstRow& r : rows) {
    if (k != 0 && (r.texts > property_texts.size() || property_texts.size() - r.texts < k)) {
      return core::Err(StorageError::invariant("edge SST row's declared-property texts lie outside the text list (edge_type " +
                                               layout.edge_type + ")"));
    }
  }
  return EdgeSstBuilder<RowSource>(layout, RowSource{rows, property_texts, k}, pool).run();
}

}  // namespace velkor::storage
