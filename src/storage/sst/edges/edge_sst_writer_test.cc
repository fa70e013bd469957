#include "storage/sst/edges/edge_sst_writer.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "storage/sst/edges/edge_sst_reader.h"
#include "storage/sst/edges/edge_sst_test_support.h"
#include "storage/sst/edges/property_frames_section.h"

namespace velkor::storage {
namespace {

using testing::edge;
using testing::Footer;
using testing::id_of;
using testing::layout;

EncodedEdgeSst encode_ok(const EdgeSstLayout& l, const std::vector<EdgeSstRecord>& records) {
  auto r = encode_edge_sst(l, records);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return std::move(r).value();
}

std::string encode_error(const EdgeSstLayout& l, const std::vector<EdgeSstRecord>& records) {
  auto r = encode_edge_sst(l, records);
  EXPECT_FALSE(r.ok());
  return r.ok() ? "" : r.error().message();
}

EdgeSstReader open_ok(std::string bytes) {
  auto r = open_edge_sst(make_shared_bytes(std::move(bytes)));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return std::move(r).value();
}

// The partners section; for a table of one key, its block: count varint,
// tag, entries.
std::string only_block(const std::string& file) {
  Footer f = Footer::parse(file);
  const SectionEntry& e = f.entry(SectionKind::kPartners);
  return f.body.substr(e.offset, e.length);
}

TEST(EdgeSstWriter, EmptyTableHasTheFixedShape) {
  EncodedEdgeSst t = encode_ok(layout(), {});
  ASSERT_EQ(t.bytes.size(), 288u);
  const auto* p = reinterpret_cast<const uint8_t*>(t.bytes.data());
  EXPECT_EQ(load_u32(p + 288 - 12), 221u);
  Footer f = Footer::parse(t.bytes);
  ASSERT_EQ(f.entries.size(), 4u);
  EXPECT_EQ(f.entry(SectionKind::kOffsets).length, 3u);
  EXPECT_EQ(f.entry(SectionKind::kKeys).length, 0u);
  EXPECT_EQ(static_cast<uint8_t>(f.tail[20]), 24);  // offsets_bits
  EXPECT_EQ(f.tail.substr(21, 48), std::string(48, '\0'));  // keys and LSNs
  EXPECT_EQ(t.min_lsn, 0u);
  EXPECT_EQ(t.max_lsn, 0u);
  EXPECT_FALSE(t.bloom.has_value());  // one block made, dropped: the table is small

  EdgeSstReader r = open_ok(t.bytes);
  EXPECT_EQ(r.key_count, 0u);
  EXPECT_FALSE(edge_sst_lookup(r, id_of(1)).value().has_value());
  EXPECT_TRUE(scan_edge_sst(r).value().empty());
}

TEST(EdgeSstWriter, HeaderCarriesMagicFlagsAndDigests) {
  EdgeSstLayout l = layout();
  l.edge_type_hash = id_of(0x1111, 1);
  l.src_label_hash = id_of(0x2222, 2);
  l.dst_label_hash = id_of(0x3333, 3);
  l.inverse = true;
  EncodedEdgeSst t = encode_ok(l, {edge(id_of(1), id_of(2), 5, true)});
  EXPECT_EQ(t.bytes.substr(0, 8), std::string("QVEDGE\0\0", 8));
  EXPECT_EQ(t.bytes[8], 1);
  EXPECT_EQ(t.bytes.substr(t.bytes.size() - 8), std::string("QVEDGE\xFE\xEF", 8));
  const auto* p = reinterpret_cast<const uint8_t*>(t.bytes.data());
  EXPECT_EQ(load_u16(p + 10), 64);
  EXPECT_EQ(load_u32(p + 12), edge_flags::kInverse | edge_flags::kHasTombstones);
  EdgeSstReader r = open_ok(t.bytes);
  EXPECT_EQ(r.edge_type_hash, l.edge_type_hash);
  EXPECT_EQ(r.src_label_hash, l.src_label_hash);
  EXPECT_EQ(r.dst_label_hash, l.dst_label_hash);
}

TEST(EdgeSstWriter, TombstoneBitmapIsLeastSignificantBitFirst) {
  std::vector<EdgeSstRecord> records;
  for (int i = 0; i < 9; ++i) records.push_back(edge(id_of(1), id_of(10 + i), 7, i == 8));
  EncodedEdgeSst t = encode_ok(layout(), records);
  Footer f = Footer::parse(t.bytes);
  const SectionEntry& e = f.entry(SectionKind::kTombstones);
  EXPECT_EQ(f.body.substr(e.offset, e.length), std::string("\x00\x01", 2));
  EXPECT_EQ(t.tombstone_count, 1u);

  EdgeSstReader r = open_ok(t.bytes);
  auto found = edge_sst_lookup(r, id_of(1)).value();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->tombstones, std::vector<bool>({0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(EdgeSstWriter, SingleSmallPartnerIsSplitLargeOneDense) {
  // top64 is the first 8 bytes read little-endian: byte 6 is bit 48..55.
  IdBytes small{};
  small[6] = 0x01;  // top64 = 2^48 < 2^49: a 7-byte varint + 8 = 15 bytes
  IdBytes large{};
  large[6] = 0x02;  // top64 = 2^49: an 8-byte varint, 16 bytes, ties go dense
  std::string split = only_block(encode_ok(layout(), {edge(id_of(1), small)}).bytes);
  std::string dense = only_block(encode_ok(layout(), {edge(id_of(1), large)}).bytes);
  EXPECT_EQ(static_cast<uint8_t>(split[1]), kSplitBlockTag);
  EXPECT_EQ(split.size(), 2u + 15u);
  EXPECT_EQ(static_cast<uint8_t>(dense[1]), kDenseBlockTag);
  EXPECT_EQ(dense.size(), 2u + 16u);
}

TEST(EdgeSstWriter, SplitBlockWithWrappingDeltasRoundTrips) {
  // Ascending by bytes, yet top64 (little-endian) falls from the first to
  // the second partner: the varint holds the wrapped difference.
  IdBytes a{}, b{};
  a[1] = 0x01;  // top64 256
  b[0] = 0x01;  // top64 1: the delta wraps to 2^64 - 255, a 10-byte varint
  std::vector<EdgeSstRecord> records = {edge(id_of(3), a), edge(id_of(3), b)};
  EncodedEdgeSst t = encode_ok(layout(), records);
  EXPECT_EQ(static_cast<uint8_t>(only_block(t.bytes)[1]), kSplitBlockTag);
  EdgeSstReader r = open_ok(t.bytes);
  auto found = edge_sst_lookup(r, id_of(3)).value();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->partners, std::vector<IdBytes>({a, b}));
}

TEST(EdgeSstWriter, BlocksAboveTheSplitThresholdAreForcedDense) {
  auto table = [](int partners) {
    std::vector<EdgeSstRecord> records;
    for (int i = 0; i < partners; ++i) records.push_back(edge(id_of(1), id_of(0, i)));
    return encode_ok(layout(), records);
  };
  EncodedEdgeSst tried = table(1024);
  EncodedEdgeSst forced = table(1025);
  const auto flags = [](const EncodedEdgeSst& t) {
    return load_u32(reinterpret_cast<const uint8_t*>(t.bytes.data()) + 12);
  };
  EXPECT_EQ(flags(tried) & edge_flags::kForcedDense, 0u);
  // Partners with all-zero top halves are cheap to split: 1024 are split.
  EXPECT_EQ(static_cast<uint8_t>(only_block(tried.bytes)[2]), kSplitBlockTag);
  EXPECT_EQ(flags(forced) & edge_flags::kForcedDense, edge_flags::kForcedDense);
  EXPECT_EQ(static_cast<uint8_t>(only_block(forced.bytes)[2]), kDenseBlockTag);
  EXPECT_EQ(forced.degree_histogram.counts[10], 1u);
  EXPECT_EQ(forced.degree_histogram.max_degree, 1025u);
}

TEST(EdgeSstWriter, RefusesRecordsOutOfOrderOrMiscounted) {
  IdBytes k1 = id_of(1), k2 = id_of(2), p1 = id_of(9);
  EXPECT_EQ(encode_error(layout(), {edge(k1, p1), edge(k1, p1)}),
            "invariant violation: edge SST partners within a key must be sorted ascending and "
            "unique");
  EXPECT_EQ(encode_error(layout(), {edge(k2, p1), edge(k1, p1)}),
            "invariant violation: edge SST records must be sorted by key_id ascending");
  EdgeSstRecord extra = edge(k1, p1);
  extra.properties.push_back("1");
  EXPECT_EQ(encode_error(layout(), {extra}),
            "invariant violation: edge SST record carries 1 declared properties; writer expects "
            "0 (edge_type KNOWS)");
  // The property count is checked first, even on an out-of-order record.
  EXPECT_EQ(encode_error(layout(), {edge(k2, p1), extra}),
            "invariant violation: edge SST record carries 1 declared properties; writer expects "
            "0 (edge_type KNOWS)");
  EXPECT_EQ(encode_error(layout({std::string(256, 'p')}), {[&] {
                          EdgeSstRecord r = edge(k1, p1);
                          r.properties.push_back("1");
                          return r;
                        }()}),
            "invariant violation: section name '" + std::string(256, 'p') +
                "' exceeds 255 bytes");
}

// With a pool, a large table's keys are read in ranges at once; a faulty
// one is refused with the fault a reading in row order meets first.
TEST(EdgeSstWriter, LargeTableWithAPoolNamesTheFirstFault) {
  constexpr size_t kRows = 300000;
  std::vector<EdgeSstRecord> sorted;
  sorted.reserve(kRows);
  for (size_t i = 0; i < kRows; ++i) sorted.push_back(edge(id_of(i / 3 + 1), id_of(i % 3 + 1), i + 1));
  const std::string key_order = "invariant violation: edge SST records must be sorted by key_id ascending";
  const std::string partner_order =
      "invariant violation: edge SST partners within a key must be sorted ascending and unique";
  const std::string count = "invariant violation: edge SST record carries 1 declared properties; writer expects "
                            "0 (edge_type KNOWS)";
  struct Case {
    std::vector<size_t> key_back;     // rows whose key falls below the row before
    std::vector<size_t> partner_dup;  // rows repeating the partner before them
    std::vector<size_t> extra;        // rows carrying an undeclared property text
    std::string message;
  };
  const std::vector<Case> cases = {
      {{250000}, {}, {}, key_order},
      {{131073}, {}, {}, key_order},
      {{250000}, {5}, {}, partner_order},
      {{200000}, {}, {290000}, key_order},
      {{200000}, {}, {199999}, count},
      {{}, {299999}, {}, partner_order},
  };
  auto pool = IoPool::create(4);
  for (const Case& c : cases) {
    std::vector<EdgeSstRecord> records = sorted;
    for (size_t r : c.key_back) records[r].key = id_of(0);
    for (size_t r : c.partner_dup) records[r].partner = records[r - 1].partner;
    for (size_t r : c.extra) records[r].properties.push_back("1");
    auto pooled = encode_edge_sst(layout(), records, pool.get());
    ASSERT_FALSE(pooled.ok()) << c.message;
    EXPECT_EQ(pooled.error().message(), c.message);
    EXPECT_EQ(encode_error(layout(), records), c.message);
  }
  auto pooled = encode_edge_sst(layout(), sorted, pool.get());
  ASSERT_TRUE(pooled.ok());
  EXPECT_EQ(pooled->bytes, encode_ok(layout(), sorted).bytes);
  EXPECT_EQ(pooled->key_count, kRows / 3);
}

TEST(EdgeSstWriter, BloomBlocksFollowTheDistinctKeyEstimate) {
  EXPECT_EQ(bloom_block_count(25), 1u);
  EXPECT_EQ(bloom_block_count(26), 2u);
  EXPECT_EQ(bloom_block_count(1000), 40u);
  EXPECT_EQ(bloom_block_count(0), 1u);
}

// A table of many keys has its degrees read in ranges on several threads:
// the same sums as one after the other, key by key.
TEST(EdgeSstWriter, ManyKeysGiveTheirCumulativeDegrees) {
  const uint64_t keys = 200000;
  std::vector<EdgeSstRecord> records;
  std::vector<uint64_t> want{0};
  for (uint64_t k = 0; k < keys; ++k) {
    const uint64_t degree = k % 3 + 1;
    for (uint64_t j = 0; j < degree; ++j) records.push_back(edge(id_of(k + 1), id_of(0, j + 1), k));
    want.push_back(want.back() + degree);
  }
  EncodedEdgeSst t = encode_ok(layout(), records);
  EdgeSstReader r = open_ok(t.bytes);
  EXPECT_EQ(r.cumulative_degrees, want);
}

TEST(EdgeSstWriter, FenceIndexAppearsAbove65536Keys) {
  for (uint64_t keys : {65536u, 65537u}) {
    std::vector<EdgeSstRecord> records;
    records.reserve(keys);
    for (uint64_t k = 0; k < keys; ++k) records.push_back(edge(id_of(k + 1), id_of(0, 1), k));
    EncodedEdgeSst t = encode_ok(layout(), records);
    EdgeSstReader r = open_ok(t.bytes);
    if (keys == 65536) {
      EXPECT_FALSE(r.fence.has_value());
    } else {
      ASSERT_TRUE(r.fence.has_value());
      EXPECT_EQ(r.fence->stride, 256u);
      ASSERT_EQ(r.fence->entries.size(), 257u);
      EXPECT_EQ(r.fence->entries.back().offset, 65536u * 16);
      EXPECT_EQ(r.fence->entries.back().key, id_of(65537));
      // Probes at, between and after fence keys.
      for (uint64_t k : {1u, 256u, 257u, 258u, 65536u, 65537u}) {
        auto found = edge_sst_lookup(r, id_of(k)).value();
        ASSERT_TRUE(found.has_value()) << k;
        EXPECT_EQ(found->first_edge, k - 1);
        EXPECT_EQ(found->lsns, std::vector<uint64_t>({k - 1}));
      }
      EXPECT_FALSE(edge_sst_lookup(r, id_of(65538)).value().has_value());
      EXPECT_FALSE(edge_sst_lookup(r, id_of(300, 5)).value().has_value());
    }
    // Keys sit at 10 bits each in the filter; the table is big enough to keep it.
    ASSERT_TRUE(t.bloom.has_value());
    EXPECT_EQ(t.bloom->key_count, keys);
  }
}

TEST(EdgeSstWriter, BloomIsKeptFromTheSizeThresholdOn) {
  // A property stream of incompressible-ish text pads the table to a size.
  auto sized = [](size_t pad) {
    EdgeSstRecord r = edge(id_of(1), id_of(2));
    std::string text;
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < pad; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      text.push_back(static_cast<char>('a' + x % 26));
    }
    r.overflow_json = text;
    return encode_ok(layout(), {r});
  };
  EncodedEdgeSst probe = sized(262000);
  // Adjust the padding so the table lands exactly on both sides of the line.
  size_t base = probe.bytes.size() - 262000;
  EncodedEdgeSst below = sized(262143 - base);
  EncodedEdgeSst at = sized(262144 - base);
  if (below.bytes.size() == 262143 && at.bytes.size() == 262144) {
    EXPECT_FALSE(below.bloom.has_value());
    EXPECT_TRUE(at.bloom.has_value());
  } else {
    // Compression made the size nonlinear in the padding: still check the rule.
    EXPECT_EQ(below.bloom.has_value(), below.bytes.size() >= 262144);
    EXPECT_EQ(at.bloom.has_value(), at.bytes.size() >= 262144);
  }
}

TEST(EdgeSstWriter, ForwardAndInverseRoundTripThroughTheReader) {
  std::vector<EdgeSstRecord> fwd;
  for (uint64_t s = 1; s <= 40; ++s) {
    for (uint64_t d = 1; d <= s % 7 + 1; ++d) {
      fwd.push_back(edge(id_of(s, s * 31), id_of(d * 1000003, d), s * 100 + d, (s + d) % 5 == 0));
    }
  }
  EncodedEdgeSst t = encode_ok(layout(), fwd);
  EdgeSstReader r = open_ok(t.bytes);
  auto scanned = scan_edge_sst(r).value();
  ASSERT_EQ(scanned.size(), fwd.size());
  for (size_t i = 0; i < fwd.size(); ++i) {
    EXPECT_EQ(scanned[i], (ScannedEdge{fwd[i].key, fwd[i].partner, fwd[i].lsn, fwd[i].tombstone}));
  }
  EXPECT_EQ(t.key_count, 40u);
  EXPECT_EQ(t.edge_count, fwd.size());
  EXPECT_EQ(t.min_key, id_of(1, 31));
  EXPECT_EQ(t.max_key, id_of(40, 40 * 31));
  EXPECT_EQ(t.min_lsn, 101u);
  EXPECT_EQ(t.max_lsn, 4000u + 40 % 7 + 1);
  EXPECT_EQ(r.cumulative_degrees.back(), fwd.size());
  // Out-of-range probes answer absent without touching a section.
  EXPECT_FALSE(edge_sst_lookup(r, id_of(0)).value().has_value());
  EXPECT_FALSE(edge_sst_lookup(r, id_of(41)).value().has_value());
}

// The borrowing row form the flush uses writes the same table as records
// with the same fields.
TEST(EdgeSstWriter, RowsWriteTheTableOfTheirRecords) {
  std::vector<EdgeSstRecord> records;
  for (uint64_t k = 0; k < 300; ++k) {
    for (uint64_t p = 0; p < k % 5; ++p) {
      EdgeSstRecord r = testing::edge(testing::id_of(k), testing::id_of(1000 + p), k * 10 + p, (k + p) % 7 == 0);
      if (!r.tombstone) {
        r.properties = {std::to_string(k), std::nullopt};
        if (p % 2 == 0) r.overflow_json = "{\"w\":" + std::to_string(p) + "}";
      } else {
        r.properties = {std::nullopt, std::nullopt};
      }
      records.push_back(std::move(r));
    }
  }
  const EdgeSstLayout l = testing::layout({"a", "b"});
  // The rows' texts lie in the lists in the opposite order of the rows.
  const size_t n = records.size();
  std::vector<EdgeSstRow> rows;
  std::vector<std::optional<std::string>> texts(2 * n);
  std::vector<EdgeSstOverflow> overflow(n);
  for (size_t i = 0; i < n; ++i) {
    const EdgeSstRecord& r = records[i];
    EdgeSstRow row;
    row.key = r.key;
    row.partner = r.partner;
    row.lsn = r.lsn;
    row.tombstone = r.tombstone;
    row.origin = static_cast<uint32_t>(n - 1 - i);
    for (size_t p = 0; p < 2; ++p) texts[2 * row.origin + p] = r.properties[p];
    if (r.overflow_json) {
      overflow[row.origin] = EdgeSstOverflow{r.overflow_json->data(), static_cast<uint32_t>(r.overflow_json->size()), true};
    }
    rows.push_back(row);
  }
  auto from_records = encode_edge_sst(l, records);
  auto from_rows = encode_edge_sst_rows(l, rows, texts, overflow);
  ASSERT_TRUE(from_records.ok() && from_rows.ok());
  EXPECT_EQ(from_rows->bytes, from_records->bytes);
  EXPECT_EQ(from_rows->edge_count, from_records->edge_count);
  texts.pop_back();  // the first row's texts one short
  EXPECT_FALSE(encode_edge_sst_rows(l, rows, texts, overflow).ok());
  texts.emplace_back();
  overflow.pop_back();  // the first row's overflow entry missing
  EXPECT_FALSE(encode_edge_sst_rows(l, rows, texts, overflow).ok());
}

// The writer lays every section straight into the file buffer. This table
// has one of each kind of section and block (split, dense, forced dense,
// tombstones, fence index, property and overflow streams); its digest was
// taken from the writer that built the sections apart and concatenated
// them, so the layout of the file is pinned byte for byte.
TEST(EdgeSstWriter, FileBytesArePinned) {
  std::vector<EdgeSstRecord> records;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&x] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  for (uint64_t k = 1; k <= 70000; ++k) {
    // Key 7 has more partners than the split threshold allows.
    const uint64_t degree = k == 7 ? 1500 : k % 4 + 1;
    for (uint64_t p = 0; p < degree; ++p) {
      // Odd keys get partners whose first 8 bytes, read little-endian, lie
      // close together (split blocks); even keys far apart ones (dense).
      IdBytes partner = k % 2 == 1 && k != 7 ? id_of((1 + p * 3) << 56, next())
                                             : id_of((p + 1) << 48 | (next() >> 16), next());
      EdgeSstRecord r = edge(id_of(k * 977, k), partner, k * 8 + p, (k + p) % 11 == 0);
      r.properties = {std::nullopt, std::nullopt};
      if (!r.tombstone) {
        if (p % 3 != 0) r.properties[0] = std::to_string(next() % 1000);
        if (k % 5 == 0) r.properties[1] = "t" + std::to_string(k);
        if (p % 4 == 1) r.overflow_json = "{\"w\":" + std::to_string(p) + "}";
      }
      records.push_back(std::move(r));
    }
  }
  EncodedEdgeSst t = encode_ok(layout({"a", "b"}), records);
  EdgeSstReader r = open_ok(t.bytes);
  ASSERT_TRUE(r.fence.has_value());
  EXPECT_EQ(r.flags & edge_flags::kForcedDense, edge_flags::kForcedDense);
  // Key 1's block (2 close partners: 1 + 1 + 9 + 9 bytes) is split, key 2's dense.
  const std::string partners = only_block(t.bytes);
  EXPECT_EQ(static_cast<uint8_t>(partners[1]), kSplitBlockTag);
  EXPECT_EQ(static_cast<uint8_t>(partners[21]), kDenseBlockTag);
  EXPECT_EQ(t.tombstone_count, static_cast<uint64_t>(std::count_if(
                                   records.begin(), records.end(), [](const EdgeSstRecord& e) { return e.tombstone; })));
  EXPECT_EQ(t.bytes.size(), 5436901u);
  EXPECT_EQ(xxh3_64(t.bytes), 1774436316251054589ull);
  // Written with a pool, the property streams go out in parts written at
  // once (this table holds two); joined, they are the same bytes, each time.
  auto pool = IoPool::create(4);
  for (int run = 0; run < 3; ++run) {
    auto pooled = encode_edge_sst(layout({"a", "b"}), records, pool.get());
    ASSERT_TRUE(pooled.ok()) << pooled.error().message();
    EXPECT_EQ(xxh3_64(pooled->bytes), 1774436316251054589ull) << run;
  }
  // Each stream has its frames section; every frame decodes alone to the
  // rows the whole stream holds there.
  size_t framed = 0;
  for (const SectionEntry& e : r.sections) {
    if (e.kind != SectionKind::kPropertyFrames) continue;
    ++framed;
    const SectionEntry* stream = nullptr;
    for (const SectionEntry& s : r.sections) {
      if (s.kind == SectionKind::kPropertyStream && s.name == e.name) stream = &s;
    }
    ASSERT_NE(stream, nullptr) << e.name;
    const std::string_view file(t.bytes);
    auto frames = decode_property_frames_section(e.name, file.substr(e.offset, e.length), stream->length,
                                                 r.edge_count);
    ASSERT_TRUE(frames.ok()) << frames.error().message();
    ASSERT_GT(frames->size(), 1u) << e.name;
    auto whole = decode_property_stream_rows(r, e.name).value();
    ASSERT_TRUE(whole.has_value());
    for (size_t f = 0; f < frames->size(); ++f) {
      const PropertyStreamFrame& frame = (*frames)[f];
      auto rows = decode_property_frames(e.name, *frames, f, f + 1,
                                         file.substr(stream->offset + frame.offset, frame.length));
      ASSERT_TRUE(rows.ok()) << rows.error().message();
      for (uint64_t i = 0; i < frame.rows; ++i) ASSERT_EQ(rows->at(i), whole->at(frame.first_row + i)) << f;
    }
  }
  EXPECT_EQ(framed, 3u);
  // Beside the fence, the first edge ordinal of every 256th key.
  const SectionEntry* ordinals = find_edge_section(r, SectionKind::kFenceOrdinals);
  ASSERT_NE(ordinals, nullptr);
  ASSERT_EQ(ordinals->length, (r.key_count + kFenceStride - 1) / kFenceStride * 8);
  for (uint64_t k = 0; k < r.key_count; k += kFenceStride) {
    EXPECT_EQ(load_u64(byte_ptr(t.bytes) + ordinals->offset + k / kFenceStride * 8), r.cumulative_degrees[k]) << k;
  }
}

}  // namespace
}  // namespace velkor::storage
