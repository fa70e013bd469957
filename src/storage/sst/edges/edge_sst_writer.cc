#include "storage/sst/edges/edge_sst_writer.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>

#include "core/blake3.h"
#include "storage/heap_release.h"
#include "storage/sst/byte_coding.h"
#include "storage/sst/edges/edge_sst_format.h"
#include "storage/sst/edges/fence_index.h"
#include "storage/sst/edges/property_frames_section.h"
#include "storage/sst/edges/property_stream.h"
#include "storage/sst/edges/varint.h"

namespace velkor::storage {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

uint64_t top64(const IdBytes& id) { return load_u64(id.data()); }

// Writes into a section's place in the file, never past its end: a write
// that would is dropped and remembered, and the section is then refused.
class SectionCursor {
 public:
  SectionCursor(char* at, char* end) : at_(at), end_(end) {}
  void put(const void* bytes, size_t n) {
    if (static_cast<size_t>(end_ - at_) < n) {
      overrun_ = true;
      return;
    }
    std::memcpy(at_, bytes, n);
    at_ += n;
  }
  void put_byte(uint8_t b) { put(&b, 1); }
  void put_le(uint64_t v, unsigned width) {
    uint8_t bytes[8];
    for (unsigned i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
    put(bytes, width);
  }
  void put_varint(uint64_t v) {
    uint8_t bytes[10];
    size_t n = 0;
    while (v >= 0x80) {
      bytes[n++] = static_cast<uint8_t>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    bytes[n++] = static_cast<uint8_t>(v);
    put(bytes, n);
  }
  // Whether every write fitted and the place is exactly filled.
  bool filled() const { return !overrun_ && at_ == end_; }

 private:
  char* at_;
  char* end_;
  bool overrun_ = false;
};

// Runs work(0) .. work(parts - 1), on `pool` and this thread at once when
// there is a pool to share them with (parts > 1), else here in order. The
// parts are claimed one by one by whichever thread is free, this one too,
// so it never waits idle while parts are left.
template <class Work>
void run_parts(IoPool* pool, size_t parts, Work&& work) {
  if (parts < 2 || pool == nullptr || pool->size() < 2 || pool->on_pool_thread()) {
    for (size_t p = 0; p < parts; ++p) work(p);
    return;
  }
  std::atomic<size_t> next{0};
  auto claim = [&next, &work, parts] {
    for (size_t p = next.fetch_add(1, std::memory_order_relaxed); p < parts;
         p = next.fetch_add(1, std::memory_order_relaxed)) {
      work(p);
    }
  };
  std::vector<ScopedFuture<void>> others;
  const size_t helpers = std::min(parts - 1, pool->size());
  others.reserve(helpers);
  for (size_t h = 0; h < helpers; ++h) others.push_back(pool->submit(claim));
  claim();
  for (auto& other : others) other.get();
}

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
  std::span<const EdgeSstOverflow> overflow;  // by origin; empty: no row has one
  size_t k = 0;
  size_t size() const { return rows.size(); }
  const IdBytes& key(size_t i) const { return rows[i].key; }
  const IdBytes& partner(size_t i) const { return rows[i].partner; }
  uint64_t lsn(size_t i) const { return rows[i].lsn; }
  bool tombstone(size_t i) const { return rows[i].tombstone; }
  EdgeRef at(size_t i) const {
    std::optional<std::string_view> text;
    if (!overflow.empty()) {
      // The texts lie in record order, not in table order: fetch ahead,
      // the entry first and its text once the entry is at hand.
      if (i + kPrefetchAhead < rows.size()) __builtin_prefetch(&overflow[rows[i + kPrefetchAhead].origin]);
      if (i + kPrefetchAhead / 2 < rows.size()) {
        const EdgeSstOverflow& ahead = overflow[rows[i + kPrefetchAhead / 2].origin];
        if (ahead.present) __builtin_prefetch(ahead.data);
      }
      const EdgeSstOverflow& o = overflow[rows[i].origin];
      if (o.present) text = std::string_view(o.data, o.size);
    }
    const EdgeSstRow& r = rows[i];
    return EdgeRef{&r.key, &r.partner, r.lsn, static_cast<bool>(r.tombstone), text, declared(r)};
  }
  // What the key pass reads: no text is touched (its declared count is kept).
  EdgeRef at_without_texts(size_t i) const {
    const EdgeSstRow& r = rows[i];
    return EdgeRef{&r.key, &r.partner, r.lsn, static_cast<bool>(r.tombstone), std::nullopt, declared(r)};
  }
  std::span<const std::optional<std::string>> declared(const EdgeSstRow& r) const {
    return k == 0 ? std::span<const std::optional<std::string>>() : texts.subspan(size_t{r.origin} * k, k);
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
// checks it and measures every section; the file buffer is then sized at
// its final length and each section is written into its place once, from
// the input (a second pass per section), so no section is held apart from
// the file beside its copy in it.
//
// With a pool, both passes run in key ranges at once: the input is cut
// where the key changes, each range measures its own blocks into its slice
// of the block lists (whose sizes a count of the key changes gives), and
// writes its partners at the place the ranges before it end. The bytes are
// those of one pass in order, and so is the first error reported.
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
    ranges_.push_back(KeyRange{0, edge_count_, 0, 0});
    for (PropertyStreamWriter& stream : streams_) {
      // Each stream's working buffers go as soon as it is encoded.
      PropertyStreamWriter spent = std::move(stream);
      std::vector<PropertyStreamPart> whole;
      if (records_.size() != 0) {
        VELKOR_ASSIGN_OR_RETURN(PropertyStreamPart part, spent.finish_part());
        whole.push_back(std::move(part));
      }
      VELKOR_ASSIGN_OR_RETURN(auto encoded, join_property_frames(spent.name(), std::move(whole), kPropertyFrameBytes,
                                                                 frame_runner()));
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
  bool pooled() const { return pool_ != nullptr && pool_->size() >= 2 && !pool_->on_pool_thread(); }
  // The frames of a property stream compressed on the pool and this thread.
  FrameRunner frame_runner() const {
    if (!pooled()) return nullptr;
    return [pool = pool_](size_t count, const std::function<void(size_t)>& work) { run_parts(pool, count, work); };
  }

  // A run of edges whose keys none of the other runs holds: its blocks are
  // [first_block, first_block + block count) of the block lists, and its
  // partners start `partners_begin` bytes into the Partners section.
  struct KeyRange {
    size_t begin = 0;
    size_t end = 0;
    size_t first_block = 0;
    uint64_t partners_begin = 0;
  };
  // What one range's pass finds besides its blocks.
  struct RangeFigures {
    uint64_t partners_size = 0;
    uint64_t tombstones = 0;
    uint64_t min_lsn = kU64Max;
    uint64_t max_lsn = 0;
    DegreeHistogram histogram;
    bool forced_dense = false;
    StorageResult<void> status;
  };

  // Edges a range of the key pass holds at least.
  static constexpr size_t kKeyRangeEdges = size_t{1} << 16;

  // The keys are read in ranges, then the property streams are written in
  // parts, each step on the pool and this thread at once; the bytes are
  // those run() gives.
  StorageResult<EncodedEdgeSst> run_with_stream_parts(const std::vector<std::string>& names, size_t parts) {
    VELKOR_TRY(read_keys_in_ranges());
    std::vector<std::optional<StorageResult<PropertyStreamPart>>> done(names.size() * parts);
    run_parts(pool_, done.size(), [&](size_t job) {
      const size_t s = job / parts;
      const size_t p = job % parts;
      done[job] = [&]() -> StorageResult<PropertyStreamPart> {
        const size_t begin = p * kStreamPartRows;
        const size_t end = std::min(records_.size(), begin + kStreamPartRows);
        PropertyStreamWriter writer(names[s], end - begin);
        for (size_t i = begin; i < end; ++i) {
          const EdgeRef r = records_.at(i);
          if (s == 0) {
            VELKOR_TRY(writer.append(r.overflow));
          } else {
            const auto& v = r.properties[s - 1];  // the key pass checked the count
            VELKOR_TRY(writer.append(v ? std::optional<std::string_view>(*v) : std::nullopt));
          }
        }
        return writer.finish_part();
      }();
    });
    for (size_t s = 0; s < names.size(); ++s) {
      std::vector<PropertyStreamPart> stream;
      for (size_t p = 0; p < parts; ++p) {
        StorageResult<PropertyStreamPart>& part = *done[s * parts + p];
        if (!part.ok()) return core::Err(std::move(part).error());
        stream.push_back(std::move(part).value());
      }
      VELKOR_ASSIGN_OR_RETURN(auto encoded, join_property_frames(names[s], std::move(stream), kPropertyFrameBytes,
                                                                 frame_runner()));
      encoded_streams_.emplace_back(names[s], std::move(encoded));
    }
    // The parts were written in the pool threads' heaps, whose freed pages
    // the table buffer (a mapping of its own) would not reuse.
    if (records_.size() >= kHeapReleaseMutations) release_free_heap();
    return finish();
  }

  // The ranges of the key pass: about one per thread, each cut where the
  // key changes (a block never spans two), none empty.
  std::vector<KeyRange> cut_ranges() const {
    const size_t n = records_.size();
    const size_t wanted = std::clamp<size_t>(n / kKeyRangeEdges, 1, std::min<size_t>(pool_->size() + 1, 16));
    std::vector<KeyRange> out;
    size_t begin = 0;
    for (size_t r = 1; r <= wanted && begin < n; ++r) {
      size_t end = r == wanted ? n : std::max(begin + 1, r * n / wanted);
      while (end < n && records_.key(end) == records_.key(end - 1)) ++end;
      out.push_back(KeyRange{begin, end, 0, 0});
      begin = end;
    }
    return out;
  }

  // The key pass of run_with_stream_parts, in ranges at once. Counts the
  // blocks of each range first (a block starts at every key change), which
  // sizes the block lists and gives each range its slice of them.
  StorageResult<void> read_keys_in_ranges() {
    const size_t n = records_.size();
    if (n == 0) {
      bloom_ = make_bloom_filter(1);
      threshold_ = split_threshold(1);
      return {};
    }
    ranges_ = cut_ranges();
    std::vector<size_t> blocks(ranges_.size());
    run_parts(pool_, ranges_.size(), [&](size_t r) {
      size_t count = 1;
      for (size_t i = ranges_[r].begin + 1; i < ranges_[r].end; ++i) count += records_.key(i) != records_.key(i - 1);
      blocks[r] = count;
    });
    uint64_t d = 0;
    for (size_t r = 0; r < ranges_.size(); ++r) {
      ranges_[r].first_block = static_cast<size_t>(d);
      d += blocks[r];
    }
    threshold_ = split_threshold(d);
    keys_.resize(d);
    offsets_.resize(d);
    split_blocks_.resize(d);
    std::vector<RangeFigures> figures(ranges_.size());
    run_parts(pool_, ranges_.size(), [&](size_t r) { figures[r] = read_range(ranges_[r]); });
    // The first range's error is the first in row order.
    for (RangeFigures& f : figures) VELKOR_TRY(f.status);
    uint64_t partners = 0;
    for (size_t r = 0; r < ranges_.size(); ++r) {
      const RangeFigures& f = figures[r];
      ranges_[r].partners_begin = partners;
      partners += f.partners_size;
      tombstone_count_ += f.tombstones;
      min_lsn_ = std::min(min_lsn_, f.min_lsn);
      max_lsn_ = std::max(max_lsn_, f.max_lsn);
      forced_dense_ = forced_dense_ || f.forced_dense;
      merge_histogram(f.histogram);
    }
    partners_size_ = partners;
    edge_count_ = n;
    // Each range measured its offsets from its own start.
    run_parts(pool_, ranges_.size(), [&](size_t r) {
      const size_t last = r + 1 < ranges_.size() ? ranges_[r + 1].first_block : keys_.size();
      for (size_t b = ranges_[r].first_block; b < last; ++b) offsets_[b] += ranges_[r].partners_begin;
    });
    bloom_ = make_bloom_filter(d);
    for (const IdBytes& key : keys_) bloom_insert(bloom_, key.data());
    return {};
  }

  // One range's share of the key pass: the checks of add() for its edges
  // (each against the edge before it, also across the range's start), and
  // its blocks measured into its slice of the block lists.
  RangeFigures read_range(const KeyRange& range) {
    RangeFigures out;
    size_t block = range.first_block;
    size_t block_start = range.begin;
    auto close_block = [&](size_t end) {
      const uint64_t c = end - block_start;
      offsets_[block] = out.partners_size;
      const std::optional<uint64_t> split = split_size(block_start, end);
      if (c > threshold_) out.forced_dense = true;
      out.partners_size += varint_length(c) + 1 + (split ? *split : 16 * c);
      split_blocks_[block] = split.has_value();
      out.histogram.add_key(c);
      keys_[block] = records_.key(block_start);
      ++block;
      block_start = end;
    };
    const size_t k = layout_.property_names.size();
    for (size_t i = range.begin; i < range.end; ++i) {
      const EdgeRef r = records_.at_without_texts(i);
      if (r.properties.size() != k) {
        out.status = core::Err(property_count_error(r.properties.size()));
        return out;
      }
      if (i != 0) {
        const auto key = id_words(*r.key);
        const auto previous = id_words(records_.key(i - 1));
        if (key < previous) {
          out.status = core::Err(StorageError::invariant("edge SST records must be sorted by key_id ascending"));
          return out;
        }
        if (key == previous && !(id_words(*r.partner) > id_words(records_.partner(i - 1)))) {
          out.status = core::Err(
              StorageError::invariant("edge SST partners within a key must be sorted ascending and unique"));
          return out;
        }
        if (key > previous && i != range.begin) close_block(i);
      }
      if (r.tombstone) ++out.tombstones;
      out.min_lsn = std::min(out.min_lsn, r.lsn);
      out.max_lsn = std::max(out.max_lsn, r.lsn);
    }
    close_block(range.end);
    return out;
  }

  void merge_histogram(const DegreeHistogram& h) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    histogram_.max_degree = std::max(histogram_.max_degree, h.max_degree);
    histogram_.sum_degree =
        h.sum_degree > kMax - histogram_.sum_degree ? kMax : histogram_.sum_degree + h.sum_degree;
    for (size_t b = 0; b < h.counts.size(); ++b) {
      const uint64_t sum = uint64_t{histogram_.counts[b]} + h.counts[b];
      histogram_.counts[b] = static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
    }
  }

  StorageError property_count_error(size_t carried) const {
    return StorageError::invariant("edge SST record carries " + std::to_string(carried) +
                                   " declared properties; writer expects " +
                                   std::to_string(layout_.property_names.size()) + " (edge_type " +
                                   layout_.edge_type + ")");
  }

  StorageResult<void> add(size_t i, const EdgeRef& r) {
    if (r.properties.size() != layout_.property_names.size()) return core::Err(property_count_error(r.properties.size()));
    if (i != 0) {
      const auto key = id_words(*r.key);
      const auto previous = id_words(records_.key(i - 1));
      if (key < previous) {
        return core::Err(StorageError::invariant("edge SST records must be sorted by key_id ascending"));
      }
      if (key == previous && !(id_words(*r.partner) > id_words(records_.partner(i - 1)))) {
        return core::Err(
            StorageError::invariant("edge SST partners within a key must be sorted ascending and unique"));
      }
      if (key > previous) finish_block(i);
    }
    if (i == block_start_) bloom_insert(bloom_, r.key->data());

    if (r.tombstone) ++tombstone_count_;
    min_lsn_ = std::min(min_lsn_, r.lsn);
    max_lsn_ = std::max(max_lsn_, r.lsn);
    ++edge_count_;

    VELKOR_TRY(streams_[0].append(r.overflow));
    for (size_t p = 0; p < r.properties.size(); ++p) {
      const auto& v = r.properties[p];
      VELKOR_TRY(streams_[p + 1].append(v ? std::optional<std::string_view>(*v) : std::nullopt));
    }
    return {};
  }

  // The split size of the block of the edges [begin, end) when it may be
  // split and is smaller so; nothing when it is written dense.
  std::optional<uint64_t> split_size(size_t begin, size_t end) const {
    const uint64_t c = end - begin;
    if (c > threshold_) return std::nullopt;
    uint64_t prev = 0;
    uint64_t size = 0;
    for (size_t i = begin; i < end; ++i) {
      uint64_t t = top64(records_.partner(i));
      size += varint_length(t - prev) + 8;  // wrapping difference
      prev = t;
    }
    if (size < 16 * c) return size;
    return std::nullopt;
  }

  // Measures the block of the edges [block_start_, end), which share a key,
  // and chooses its encoding.
  void finish_block(size_t end) {
    offsets_.push_back(partners_size_);
    const uint64_t c = end - block_start_;
    const std::optional<uint64_t> split = split_size(block_start_, end);
    if (c > threshold_) forced_dense_ = true;
    partners_size_ += varint_length(c) + 1 + (split ? *split : 16 * c);
    split_blocks_.push_back(split.has_value());
    histogram_.add_key(c);
    keys_.push_back(records_.key(block_start_));
    block_start_ = end;
  }

  // Writes the partner blocks of one range at its place.
  void write_partners(const KeyRange& range, SectionCursor& out) const {
    size_t start = range.begin;
    for (size_t b = range.first_block; start < range.end; ++b) {
      const auto key = id_words(keys_[b]);
      size_t end = start + 1;
      while (end < range.end && id_words(records_.key(end)) == key) ++end;
      out.put_varint(end - start);
      if (split_blocks_[b]) {
        out.put_byte(kSplitBlockTag);
        uint64_t prev = 0;
        for (size_t i = start; i < end; ++i) {
          const IdBytes& p = records_.partner(i);
          uint64_t t = top64(p);
          out.put_varint(t - prev);
          out.put(p.data() + 8, 8);
          prev = t;
        }
      } else {
        out.put_byte(kDenseBlockTag);
        for (size_t i = start; i < end; ++i) out.put(records_.partner(i).data(), 16);
      }
      start = end;
    }
  }

  void write_tombstones(SectionCursor& out) const {
    for (size_t e = 0; e < edge_count_; e += 8) {
      unsigned byte = 0;
      for (size_t bit = 0; bit < 8 && e + bit < edge_count_; ++bit) {
        if (records_.tombstone(e + bit)) byte |= 1u << bit;
      }
      out.put_byte(static_cast<uint8_t>(byte));
    }
  }

  // Parts a large section is written in at once (1 without a pool).
  size_t write_parts(uint64_t items) const {
    if (!pooled()) return 1;
    return std::clamp<size_t>(static_cast<size_t>(items / kKeyRangeEdges), 1, std::min<size_t>(pool_->size() + 1, 16));
  }

  // Writes the bytes of `s` into [at, at + s.length); false when they do
  // not fill it exactly.
  bool write_section(char* at, Section& s, unsigned width) {
    char* const end = at + s.length;
    switch (s.kind) {
      case SectionKind::kKeys: {
        SectionCursor out(at, end);
        out.put(keys_.data(), keys_.size() * sizeof(IdBytes));
        return out.filled();
      }
      case SectionKind::kOffsets: {
        const size_t parts = write_parts(offsets_.size());
        std::vector<uint8_t> filled(parts, 0);
        run_parts(pool_, parts, [&](size_t p) {
          const size_t b = p * offsets_.size() / parts, e = (p + 1) * offsets_.size() / parts;
          SectionCursor out(at + b * width, at + e * width);
          for (size_t i = b; i < e; ++i) out.put_le(offsets_[i], width);
          filled[p] = out.filled();
        });
        std::vector<uint64_t>().swap(offsets_);
        return std::all_of(filled.begin(), filled.end(), [](uint8_t f) { return f != 0; });
      }
      case SectionKind::kPartners: {
        std::vector<uint8_t> filled(ranges_.size(), 0);
        run_parts(pooled() ? pool_ : nullptr, ranges_.size(), [&](size_t r) {
          const uint64_t begin = ranges_[r].partners_begin;
          const uint64_t stop = r + 1 < ranges_.size() ? ranges_[r + 1].partners_begin : s.length;
          if (begin > stop || stop > s.length) return;
          SectionCursor out(at + begin, at + stop);
          write_partners(ranges_[r], out);
          filled[r] = out.filled();
        });
        std::vector<uint8_t>().swap(split_blocks_);
        return std::all_of(filled.begin(), filled.end(), [](uint8_t f) { return f != 0; });
      }
      case SectionKind::kLsn: {
        const size_t parts = write_parts(edge_count_);
        std::vector<uint8_t> filled(parts, 0);
        run_parts(pool_, parts, [&](size_t p) {
          const size_t b = p * edge_count_ / parts, e = (p + 1) * edge_count_ / parts;
          SectionCursor out(at + b * 8, at + e * 8);
          for (size_t i = b; i < e; ++i) out.put_le(records_.lsn(i), 8);
          filled[p] = out.filled();
        });
        return std::all_of(filled.begin(), filled.end(), [](uint8_t f) { return f != 0; });
      }
      case SectionKind::kTombstones: {
        SectionCursor out(at, end);
        write_tombstones(out);
        return out.filled();
      }
      default: {
        SectionCursor out(at, end);
        out.put(s.bytes.data(), s.bytes.size());
        std::string().swap(s.bytes);  // release each section once copied in
        return out.filled();
      }
    }
  }

  // The first edge ordinal of every kFenceStride-th block, in one pass
  // over the edges (a block starts where the key changes).
  std::string fence_ordinals() const {
    std::string out;
    out.reserve((keys_.size() / kFenceStride + 1) * 8);
    uint64_t block = 0;
    for (size_t i = 0; i < records_.size(); ++i) {
      if (i != 0 && id_words(records_.key(i)) == id_words(records_.key(i - 1))) continue;
      if (block % kFenceStride == 0) put_u64(out, i);
      ++block;
    }
    return out;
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
      std::string ordinals = fence_ordinals();
      const uint64_t ordinals_length = ordinals.size();
      sections.push_back({SectionKind::kFenceOrdinals, ordinals_length, std::move(ordinals), 0, ""});
    }
    bool has_streams = false;
    for (auto& [name, encoded] : encoded_streams_) {
      if (!encoded) continue;
      has_streams = true;
      const uint64_t length = encoded->bytes.size();
      sections.push_back({SectionKind::kPropertyStream, length, std::move(encoded->bytes),
                          static_cast<uint8_t>(SectionCodec::kZstd), name});
      std::string frames = encode_property_frames(encoded->frames);
      const uint64_t frames_length = frames.size();
      sections.push_back({SectionKind::kPropertyFrames, frames_length, std::move(frames), 0, name});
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

    // Every section has its measured place: the buffer is sized to hold
    // them all and each one is written into its own.
    std::vector<SectionEntry> entries;
    entries.reserve(sections.size());
    size_t offset = out.size();
    for (Section& s : sections) {
      entries.push_back({s.kind, offset, s.length, s.codec, 0, s.name});
      offset += s.length;
    }
    out.resize(offset);
    for (size_t i = 0; i < sections.size(); ++i) {
      if (!write_section(out.data() + entries[i].offset, sections[i], width)) {
        return core::Err(StorageError::invariant("edge SST section of kind " +
                                                 std::to_string(static_cast<unsigned>(sections[i].kind)) +
                                                 " did not fill its measured " + std::to_string(sections[i].length) +
                                                 " bytes"));
      }
    }
    run_parts(pool_, entries.size(), [&](size_t i) {
      entries[i].checksum = xxh3_64(out.data() + entries[i].offset, entries[i].length);
    });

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
  std::vector<std::pair<std::string, std::optional<FramedPropertyStream>>> encoded_streams_;

  // The first edge of the block being read.
  size_t block_start_ = 0;
  // Per block: its key, where its partners start, and whether they are split.
  std::vector<IdBytes> keys_;
  std::vector<uint64_t> offsets_;
  std::vector<uint8_t> split_blocks_;  // bytes, not bits: ranges set theirs at once
  uint64_t partners_size_ = 0;
  // The runs of edges the partners are written in (one without a pool).
  std::vector<KeyRange> ranges_;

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
                                                   std::span<const EdgeSstOverflow> overflow, IoPool* pool) {
  const size_t k = layout.property_names.size();
  for (const EdgeSstRow& r : rows) {
    const size_t origin = r.origin;
    if ((k != 0 && (origin > property_texts.size() / k || property_texts.size() - origin * k < k)) ||
        (!overflow.empty() && origin >= overflow.size())) {
      return core::Err(StorageError::invariant("edge SST row's texts lie outside the text lists (edge_type " +
                                               layout.edge_type + ")"));
    }
  }
  return EdgeSstBuilder<RowSource>(layout, RowSource{rows, property_texts, overflow, k}, pool).run();
}

}  // namespace velkor::storage
