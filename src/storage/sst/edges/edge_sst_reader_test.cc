/*
 * Runs the edge table reader over one small encoded table of three keys and six edges, and over
 * damaged copies of it. Damage comes in two forms: bytes changed directly in the encoded string,
 * or a table parsed into a Footer whose entries, tail or body are edited before write() builds the
 * bytes again. write() renews the footer checksum, so the reader gets past it to the check under
 * test, but it leaves section checksums as they are; a test that wants edited section bytes
 * accepted must rehash that section first. Exact messages are compared because they show which
 * check stopped the reader. Later tests cover the block and varint decoders, truncation, random
 * damage and scans by key range.
 */
#include "storage/sst/edges/edge_sst_reader.h"

#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "storage/sst/edges/edge_sst_test_support.h"
#include "storage/sst/edges/varint.h"

namespace velkor::storage {
namespace {

using testing::edge;
using testing::Footer;
using testing::id_of;
using testing::layout;

// Three keys with 2, 1 and 3 partners, edge 4 a tombstone, one property.
std::string sample_table() {
  // Records stand in key order, then partner order, with LSNs 10 to 15, so a record's index here
  // is also its edge ordinal. Many expectations below rest on these numbers: changing a record
  // means changing them too.
  std::vector<EdgeSstRecord> records = {
      edge(id_of(1), id_of(7), 10), edge(id_of(1), id_of(8), 11), edge(id_of(2), id_of(7), 12),
      edge(id_of(3), id_of(5), 13), edge(id_of(3), id_of(6), 14, true),
      edge(id_of(3), id_of(9), 15)};
  for (size_t i = 0; i < records.size(); ++i) {
    // Odd ordinals get a value and even ones none, so the stream holds both kinds: edge 1 carries
    // "v1" with its quotes, edge 2 carries nothing.
    records[i].properties.push_back(i % 2 ? std::optional<std::string>("\"v" + std::to_string(i) + "\"")
                                          : std::nullopt);
  }
  return encode_edge_sst(layout({"since"}), records).value().bytes;
}

// Folds the result into one string, so a caller can compare either outcome with a single check;
// "opened" stands for success and must not be the text of an error.
std::string open_error(std::string bytes) {
  auto r = open_edge_sst(make_shared_bytes(std::move(bytes)));
  return r.ok() ? "opened" : r.error().message();
}

void set_u32(std::string& s, size_t at, uint32_t v) {
  // Writes the lowest byte first, whatever the host's byte order: 16 becomes 10 00 00 00 in hex.
  // The four bytes from `at` must lie inside the string.
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// Prefix of the corrupted errors. Invariant errors do not carry it, so tests that expect one spell
// out the whole message.
constexpr const char* kC = "corrupted artefact at <edges>: ";

// One row of the damage table: `damage` receives the intact table and returns an altered copy, so
// rows do not affect each other. An empty `expected` accepts any refusal.
struct OpenCase {
  const char* name;
  std::function<std::string(const std::string&)> damage;
  std::string expected;
};

TEST(EdgeSstReader, OpenRefusesDamagedTablesWithExactMessages) {
  const std::string good = sample_table();
  const size_t len = good.size();
  // Counts and lengths sit just past a limit or where arithmetic would wrap. An edge_count of 7
  // needs 56 LSN bytes where 48 exist. A key_count of 2^60 times 16 bytes per key is 2^64, which
  // wraps to 0 in 64 bits, so a plain product would seem to fit. A length of 2^64 - 1 added to a
  // non-zero offset wraps in the same way.
  std::vector<OpenCase> cases = {
      {"63 bytes", [](const std::string& s) { return s.substr(0, 63); },
       std::string(kC) + "edge SST header truncated (63 bytes)"},
      {"header magic", [](std::string s) { s[0] = 'X'; return s; },
       std::string(kC) + "edge SST header magic mismatch"},
      {"format_major", [](std::string s) { s[8] = 2; return s; },
       std::string(kC) + "unsupported edge SST format_major=2"},
      {"header_size", [](std::string s) { s[10] = 65; return s; },
       std::string(kC) + "edge SST header_size=65 != 64"},
      {"flags", [](std::string s) { set_u32(s, 12, 16); return s; },
       std::string(kC) + "edge SST sets unknown reserved flag bits in 0x00000010"},
      {"trailer magic", [len](std::string s) { s[len - 1] = 0; return s; },
       std::string(kC) + "edge SST footer magic mismatch"},
      {"footer_len past file", [len](std::string s) { set_u32(s, len - 12, len + 1); return s; },
       std::string(kC) + "footer_len " + std::to_string(len + 1) + " exceeds file size " +
           std::to_string(len)},
      {"footer_len below trailer", [len](std::string s) { set_u32(s, len - 12, 19); return s; },
       std::string(kC) + "footer_len 19 is smaller than the 20-byte trailer"},
      {"footer byte", [len](std::string s) { s[len - 40] ^= 1; return s; },
       std::string(kC) + "edge SST footer xxhash mismatch"},
      {"only a trailer", [](const std::string& s) { return s.substr(0, 64) + s.substr(s.size() - 20, 12); },
       ""},  // filled below: any message, never a crash
      {"declared count too large",
       [](const std::string& s) { Footer f = Footer::parse(s); f.section_count = 9; return f.write(); },
       std::string(kC) + "section table ended before declared count"},
      {"declared count too small",
       [](const std::string& s) { Footer f = Footer::parse(s); f.section_count = 1; return f.write(); },
       ""},
      {"name truncated",
       [](const std::string& s) {
         // The last entry's name length claims more bytes than the file has.
         std::string out = s;
         // The lambda captures nothing, so it takes the length from its own copy instead of the
         // test's `len`.
         size_t len = out.size();
         Footer f = Footer::parse(s);
         // Steps back from the end of the file over 105 bytes, the name, and one more byte,
         // landing on the length byte in front of the name. For a five-letter name that is len -
         // 111. The constant depends on the footer's layout and must change with it.
         size_t at = len - 105 - f.entries.back().name.size() - 1;
         out[at] = static_cast<char>(255);
         // The edit is made on raw bytes, so the footer checksum has to be renewed here; otherwise
         // the open would stop at the checksum mismatch and not reach the name check.
         return Footer::refooter(out);
       },
       std::string(kC) + "section entry name truncated"},
      {"name not utf-8",
       [](const std::string& s) { Footer f = Footer::parse(s); f.entries.back().name = "\xff"; return f.write(); },
       std::string(kC) + "section entry name not utf-8: invalid utf-8 sequence starting at index 0"},
      {"unsorted",
       [](const std::string& s) { Footer f = Footer::parse(s); std::swap(f.entries[0], f.entries[1]); return f.write(); },
       ""},
      {"offset+length overflow",
       [](const std::string& s) { Footer f = Footer::parse(s); f.entries[0].length = ~uint64_t{0}; return f.write(); },
       std::string(kC) + "section '' offset+length overflow"},
      {"section at 63",
       [](const std::string& s) { Footer f = Footer::parse(s); f.entries[0].offset = 63; return f.write(); },
       ""},
      {"overlap by one",
       [](const std::string& s) { Footer f = Footer::parse(s); f.entries[1].offset -= 1; return f.write(); },
       ""},
      {"offsets_bits",
       [](const std::string& s) { Footer f = Footer::parse(s); f.tail[20] = 16; return f.write(); },
       "invariant violation: unsupported offsets_bits=16; expected one of 24/32/40/48"},
      {"missing Lsn",
       [](const std::string& s) { Footer f = Footer::parse(s); f.entry(SectionKind::kLsn).kind = SectionKind(77); return f.write(); },
       std::string(kC) + "edge SST missing mandatory section kind 0x0004"},
      {"key_count 0, edge_count 3",
       [](const std::string& s) { Footer f = Footer::parse(s); f.set_tail_u64(4, 0); f.set_tail_u64(12, 3); return f.write(); },
       std::string(kC) + "edge SST claims key_count=0 but edge_count=3"},
      {"edge_count one more",
       [](const std::string& s) { Footer f = Footer::parse(s); f.set_tail_u64(12, 7); return f.write(); },
       std::string(kC) + "edge SST lsn section holds 48 bytes, too few for 7 entries"},
      {"key_count beyond Keys",
       [](const std::string& s) { Footer f = Footer::parse(s); f.set_tail_u64(4, uint64_t{1} << 60); return f.write(); },
       std::string(kC) + "edge SST keys section holds 48 bytes, too few for 1152921504606846976 entries"},
      {"flipped Offsets byte",
       [](const std::string& s) { Footer f = Footer::parse(s); f.body[f.entry(SectionKind::kOffsets).offset] ^= 1; return f.write(); },
       std::string(kC) + "section '' (kind 0x0002) xxhash mismatch"},
      {"flipped Partners byte",
       [](const std::string& s) { Footer f = Footer::parse(s); f.body[f.entry(SectionKind::kPartners).offset] ^= 1; return f.write(); },
       std::string(kC) + "section '' (kind 0x0003) xxhash mismatch"},
  };
  for (const OpenCase& c : cases) {
    std::string message = open_error(c.damage(good));
    // Rows without a fixed message still have to be refused; the row's name in the failure output
    // tells which one was not.
    if (c.expected.empty()) {
      EXPECT_NE(message, "opened") << c.name;
    } else {
      EXPECT_EQ(message, c.expected) << c.name;
    }
  }
}

TEST(EdgeSstReader, LayoutMessagesNameTheSections) {
  const std::string good = sample_table();
  Footer f = Footer::parse(good);
  // Section offsets index straight into `body`, which therefore includes the 64 header bytes, and
  // its size is the file position where the footer begins.
  size_t footer_start = f.body.size();
  {
    Footer g = f;
    // Moves the first section one byte into the header. Its length stays 48, so the reported range
    // is [63, 111) and only the lower bound is broken.
    g.entries[0].offset = 63;
    EXPECT_EQ(open_error(g.write()), std::string(kC) + "section '' [63, 111) outside of file body [64, " +
                                         std::to_string(footer_start) + ")");
  }
  {
    Footer g = f;
    uint64_t prev_end = g.entries[0].offset + g.entries[0].length;
    // One shared byte is the smallest overlap: with the first section at [64, 112), the second now
    // claims to start at 111.
    g.entries[1].offset = prev_end - 1;
    EXPECT_EQ(open_error(g.write()),
              std::string(kC) + "section '' overlaps a prior section: starts at " +
                  std::to_string(prev_end - 1) + " but body before it ends at " +
                  std::to_string(prev_end));
  }
  {
    Footer g = f;
    // After the swap the section at 64 is entry 1, and entry 0 holds the offset that entry 1 had
    // before, which is why the expected text reads it from the unswapped `f`.
    std::swap(g.entries[0], g.entries[1]);
    EXPECT_EQ(open_error(g.write()),
              std::string(kC) + "section table not sorted by offset: entry 1 at 64 precedes entry 0 at " +
                  std::to_string(f.entries[1].offset));
  }
  {
    // Touching sections and a gap before the section table are fine.
    Footer g = f;
    // Adds three bytes that no section entry claims, between the last section and the footer.
    g.body += "gap";
    EXPECT_EQ(open_error(g.write()), "opened");
  }
  {
    // Partner counts that sum to one less than edge_count: rewrite the
    // last key's count (3 -> 2) and fix its checksum.
    Footer g = f;
    const SectionEntry& partners = g.entry(SectionKind::kPartners);
    const SectionEntry& offsets = g.entry(SectionKind::kOffsets);
    // Offsets entries are 3 bytes wide in this table, so key ordinal 2 has its entry at byte 6.
    // The value read is a position relative to the start of the Partners section, where that key's
    // block begins.
    size_t third = load_uint_le(reinterpret_cast<const uint8_t*>(g.body.data()) + offsets.offset + 6, 3);
    // A block starts with its partner count as a varint, and 3 and 2 both fit one byte, so nothing
    // else in the section moves. The counts now sum to 2 + 1 + 2 = 5.
    g.body[partners.offset + third] = 2;
    // Without this, opening would end at the Partners checksum and the sum would not be compared.
    g.rehash(SectionKind::kPartners);
    EXPECT_EQ(open_error(g.write()),
              std::string(kC) + "edge SST cumulative degrees (5) disagree with footer.edge_count (6)");
  }
}

TEST(EdgeSstReader, ZeroTableFlagsFifteenOpens) {
  std::string s = sample_table();
  // Sets the four lowest flag bits, the highest value accepted here; 16, the next bit, is refused
  // in the damage table above. The two header bytes changed next are not covered by a check at
  // open, so the table must still open.
  set_u32(s, 12, 15);
  s[9] = 7;
  s[20] ^= 0x55;  // a digest byte
  EXPECT_EQ(open_error(s), "opened");
}

TEST(EdgeSstReader, FlippedKeysFailsOnlyLookupsInsideTheKeyRange) {
  Footer f = Footer::parse(sample_table());
  // Keys is not hashed at open, so this damage stays unnoticed until a call needs the section.
  f.body[f.entry(SectionKind::kKeys).offset + 3] ^= 1;
  auto r = open_edge_sst(make_shared_bytes(f.write()));
  ASSERT_TRUE(r.ok());
  auto inside = edge_sst_lookup(*r, id_of(2));
  ASSERT_FALSE(inside.ok());
  EXPECT_EQ(inside.error().message(), std::string(kC) + "section '' (kind 0x0001) xxhash mismatch");
  // The largest key is 3, so key 4 is answered as absent from the key range alone, without
  // touching the damaged section. Key 2 lies inside the range and needs Keys, hence the error
  // above.
  EXPECT_FALSE(edge_sst_lookup(*r, id_of(4)).value().has_value());
  EXPECT_FALSE(scan_edge_sst(*r).ok());
  // A corrupt section does not hinder reading a healthy stream.
  EXPECT_TRUE(decode_property_stream(*r, "since").ok());
}

// Checksums are remembered only once they match: a damaged section fails
// every access, first and later, while healthy reads in between succeed.
TEST(EdgeSstReader, DamagedSectionFailsEveryLookupNotOnlyTheFirst) {
  // These three sections are first hashed when a lookup reads them, so opening succeeds and each
  // lookup has to report the mismatch itself.
  for (SectionKind kind : {SectionKind::kKeys, SectionKind::kLsn, SectionKind::kTombstones}) {
    Footer f = Footer::parse(sample_table());
    const SectionEntry& e = f.entry(kind);
    // Changes the last byte of the section, so the mismatch shows that the hash covers the section
    // to its end.
    f.body[e.offset + e.length - 1] ^= 0x10;
    auto r = open_edge_sst(make_shared_bytes(f.write()));
    ASSERT_TRUE(r.ok());
    std::string want = std::string(kC) + "section '' (kind 0x" +
                       (kind == SectionKind::kKeys  ? "0001"
                        : kind == SectionKind::kLsn ? "0004"
                                                    : "0005") +
                       ") xxhash mismatch";
    // Repeats the lookup to catch a flag set before the comparison: the second attempt would then
    // pass. The stream read in between succeeds and marks its own section, which must not vouch
    // for the damaged one.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto lookup = edge_sst_lookup(*r, id_of(3));
      ASSERT_FALSE(lookup.ok()) << "attempt " << attempt;
      EXPECT_EQ(lookup.error().message(), want) << "attempt " << attempt;
      EXPECT_TRUE(decode_property_stream(*r, "since").ok());
    }
    EdgeSstReader copy = *r;  // a copy shares the bytes and what was verified
    EXPECT_EQ(edge_sst_lookup(copy, id_of(3)).error().message(), want);
    EXPECT_FALSE(scan_edge_sst(copy).ok());
  }
  // Once verified, a healthy table keeps answering from the same reader.
  auto healthy = open_edge_sst(make_shared_bytes(sample_table())).value();
  // The first pass hashes the sections and the later ones rely on the remembered flags; the answer
  // must be the same either way.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(edge_sst_lookup(healthy, id_of(2)).value()->lsns, std::vector<uint64_t>({12}));
  }
}

TEST(EdgeSstReader, LookupReturnsPartnersLsnsAndTombstones) {
  auto r = open_edge_sst(make_shared_bytes(sample_table())).value();
  auto found = edge_sst_lookup(r, id_of(3)).value();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->partners, std::vector<IdBytes>({id_of(5), id_of(6), id_of(9)}));
  EXPECT_EQ(found->lsns, std::vector<uint64_t>({13, 14, 15}));
  EXPECT_EQ(found->tombstones, std::vector<bool>({false, true, false}));
  // Keys 1 and 2 own 2 + 1 = 3 edges, so key 3 starts at ordinal 3.
  EXPECT_EQ(found->first_edge, 3u);
  // min_key and max_key themselves are searched.
  EXPECT_TRUE(edge_sst_lookup(r, id_of(1)).value().has_value());
  // This id is not a key of the table, so the lookup must give an empty optional, not an error and
  // not the edges of a neighbouring key.
  EXPECT_FALSE(edge_sst_lookup(r, id_of(2, 1)).value().has_value());
}

TEST(EdgeSstReader, PropertyStreamsDecodeAndCheckTheirShape) {
  auto r = open_edge_sst(make_shared_bytes(sample_table())).value();
  auto since = decode_property_stream(r, "since").value();
  ASSERT_TRUE(since.has_value());
  std::vector<std::optional<std::string>> want = {std::nullopt, "\"v1\"", std::nullopt,
                                                  "\"v3\"",     std::nullopt, "\"v5\""};
  EXPECT_EQ(*since, want);
  EXPECT_FALSE(decode_property_stream(r, "other").value().has_value());
  // No record of the sample sets overflow_json, so the table has no such stream, and asking for it
  // gives absent rather than a list of empty values.
  EXPECT_FALSE(decode_property_stream(r, std::string(kOverflowStreamName)).value().has_value());

  Footer f = Footer::parse(sample_table());
  // The codec is held in the section entry, not in the section's bytes, so no rehash is needed.
  // The table opens, and the unknown codec is reported once the stream is decoded.
  f.entry(SectionKind::kPropertyStream).codec = 2;
  auto bad_codec = open_edge_sst(make_shared_bytes(f.write())).value();
  EXPECT_EQ(decode_property_stream(bad_codec, "since").error().message(),
            std::string(kC) + "unknown codec 2 for property stream since");

  Footer g = Footer::parse(sample_table());
  g.set_tail_u64(12, 6);  // unchanged; flip a byte of the stream instead
  SectionEntry& s = g.entry(SectionKind::kPropertyStream);
  g.body[s.offset] ^= 0x40;  // the frame magic
  // Makes the section checksum match the damaged bytes, so the failure comes from zstd and not
  // from the hash.
  g.rehash(SectionKind::kPropertyStream);
  auto bad_zstd = open_edge_sst(make_shared_bytes(g.write())).value();
  auto err = decode_property_stream(bad_zstd, "since");
  ASSERT_FALSE(err.ok());
  // Compares the prefix alone, since the rest of the message is not fixed by this test: rfind with
  // position 0 gives 0 exactly when the string starts with the text.
  EXPECT_EQ(err.error().message().rfind("invariant violation: zstd decode (property stream since): ", 0), 0u)
      << err.error().message();

  Footer h = Footer::parse(sample_table());
  SectionEntry& cut = h.entry(SectionKind::kPropertyStream);
  // Shortens the entry while the body keeps its bytes, so the frame now ends 3 bytes early. The
  // rehash that follows must cover the shorter range.
  cut.length -= 3;
  h.rehash(SectionKind::kPropertyStream);
  auto truncated = open_edge_sst(make_shared_bytes(h.write())).value();
  EXPECT_EQ(decode_property_stream(truncated, "since").error().message(),
            "invariant violation: zstd decode (property stream since): stream ended inside a frame");
  (void)err;
}

TEST(EdgeSstReader, PropertyStreamRowCountMustMatchEdges) {
  // A table of 6 edges whose stream was written for 5.
  std::string five;
  {
    std::vector<EdgeSstRecord> records;
    for (int i = 0; i < 5; ++i) {
      records.push_back(edge(id_of(1), id_of(10 + i)));
      // Setting this on the records makes the encoder write the __overflow_json stream, which is
      // the section moved into the other table below.
      records.back().overflow_json = "{}";
    }
    five = encode_edge_sst(layout(), records).value().bytes;
  }
  Footer small = Footer::parse(five);
  // Copied by value because the entry is reused, with a new offset, in another table's section
  // list.
  const SectionEntry stream = small.entry(SectionKind::kPropertyStream);
  std::string stream_bytes = small.body.substr(stream.offset, stream.length);

  Footer f = Footer::parse(sample_table());
  SectionEntry e = stream;
  // Appending at the end of the body keeps the section table sorted and free of overlaps. The
  // bytes are unchanged, so the checksum carried in the entry still matches and only the row count
  // is wrong.
  e.offset = f.body.size();
  f.body += stream_bytes;
  f.entries.push_back(e);
  // Opening does not decode property streams, so the surplus section is accepted here and the 5
  // rows against 6 edges come to light on decoding.
  auto r = open_edge_sst(make_shared_bytes(f.write())).value();
  EXPECT_EQ(decode_property_stream(r, "__overflow_json").error().message(),
            std::string(kC) + "property stream __overflow_json row count 5 != edge_count 6");
}

TEST(EdgeSstReader, PartnerBlocksDecodeOrFailWithinTheirBytes) {
  // The string dies when the lambda returns; the result may outlive it because a PartnerBlock owns
  // its decoded ids.
  auto block = [](std::string bytes) { return decode_partner_block(bytes, 0); };
  // A block is a varint count, a tag, then the ids; 0x10 marks the dense form and 0x01 the split
  // form. The explicit length is needed because the literal starts with a zero byte, which would
  // otherwise end the string at once.
  EXPECT_TRUE(block(std::string("\x00\x10", 2)).value().partners.empty());
  EXPECT_TRUE(block(std::string("\x00\x01", 2)).value().partners.empty());
  EXPECT_EQ(block(std::string("\x01", 1)).error().message(),
            "invariant violation: partner block truncated: missing tag");
  // Dense ids take 16 bytes each, so a count of 2 needs 32.
  EXPECT_EQ(block(std::string("\x02\x10") + std::string(20, 'x')).error().message(),
            "invariant violation: dense block truncated: need 32 bytes, have 20");
  // A hostile count must not size an allocation.
  EXPECT_EQ(block(std::string("\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x10") + std::string(16, 'x'))
                .error()
                .message(),
            "invariant violation: dense block truncated: need 18446744073709551615 bytes, have 16");
  // The count is 2^32 - 1, the tag says split, and no byte follows, so reading the first varint of
  // the ids fails.
  EXPECT_EQ(block(std::string("\xff\xff\xff\xff\x0f\x01", 6)).error().message(),
            "invariant violation: varint truncated: read past end of buffer");
  // In the split form each id is a varint for its upper half followed by 8 raw bytes for the lower
  // half. One id with 7 raw bytes falls one short; the next case breaks off in the second id, and
  // the index in the message tells them apart.
  EXPECT_EQ(block(std::string("\x01\x01\x05", 3) + "1234567").error().message(),
            "invariant violation: split block truncated: bot64[0]");
  EXPECT_EQ(block(std::string("\x02\x01\x05", 3) + "12345678" + "\x01" + "1234").error().message(),
            "invariant violation: split block truncated: bot64[1]");
  // An unknown tag is a corrupted error with the path, unlike the truncations, which are invariant
  // errors.
  EXPECT_EQ(block(std::string("\x01\x07", 2)).error().message(),
            std::string(kC) + "unknown partner block tag 0x07");
  // Wrapping sum: top64 = 2^64 - 1, then + 2 wraps to 1.
  std::string wrap = std::string("\x02\x01") + "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01" +
                     std::string(8, 'a') + "\x02" + std::string(8, 'b');
  PartnerBlock b = block(wrap).value();
  ASSERT_EQ(b.partners.size(), 2u);
  EXPECT_EQ(load_u64(b.partners[0].data()), ~uint64_t{0});
  // Upper halves after the first are stored as differences and added modulo 2^64, so the wrap is a
  // valid result and not an error.
  EXPECT_EQ(load_u64(b.partners[1].data()), 1u);
  // The size counts the bytes used: 2 for count and tag, 10 + 8 for the first id, 1 + 8 for the
  // second, 29 in total.
  EXPECT_EQ(b.size, wrap.size());
}

TEST(Varint, TenthByteCarriesOnlyBit63) {
  // Each 0x80 byte says that more follows and adds seven zero bits, so nine of them cover bits 0
  // to 62 and leave bit 63 to the tenth byte.
  std::string nine(9, '\x80');
  EXPECT_EQ(read_varint(nine + "\x01", 0).value().value, uint64_t{1} << 63);
  EXPECT_EQ(read_varint(nine + "\x01", 0).value().length, 10u);
  // The value 2 in the tenth byte would be bit 64. In the next case 0x81 asks for an eleventh
  // byte, which is refused with a message of its own.
  EXPECT_EQ(read_varint(nine + "\x02", 0).error().message(),
            "invariant violation: varint overflows u64: top byte sets bits beyond bit 63");
  EXPECT_EQ(read_varint(nine + "\x81", 0).error().message(),
            "invariant violation: varint overflows u64");
  EXPECT_EQ(read_varint(std::string("\x80", 1), 0).error().message(),
            "invariant violation: varint truncated: read past end of buffer");
  // Values on both sides of a length change: 127 takes one byte and 128 two, 16383 two and 16384
  // three, and the largest value takes ten.
  for (uint64_t v : {0ull, 127ull, 128ull, 16383ull, 16384ull, ~0ull}) {
    std::string s;
    put_varint(s, v);
    EXPECT_EQ(s.size(), varint_length(v));
    EXPECT_EQ(read_varint(s, 0).value().value, v);
  }
}

TEST(EdgeSstReader, EveryTruncationFailsCleanly) {
  const std::string good = sample_table();
  // Runs from the empty string up to the table less its last byte; the complete table is left out
  // because it does open.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_NE(open_error(good.substr(0, n)), "opened") << n;
  }
  // Every single flipped byte either fails or still answers (header bytes
  // 9 and 16..63 are not verified); nothing crashes.
  for (size_t i = 0; i < good.size(); ++i) {
    std::string s = good;
    s[i] ^= 0x20;
    auto r = open_edge_sst(make_shared_bytes(s));
    // A flip in a lazily verified section passes the open, so the reads are run as well; their
    // results are discarded because an error and an answer are both acceptable.
    if (r.ok()) {
      (void)scan_edge_sst(*r);
      (void)edge_sst_lookup(*r, id_of(3));
      (void)decode_property_stream(*r, "since");
    }
  }
}


TEST(EdgeSstReader, HostileTablesWithValidChecksumsNeverCrash) {
  // Random damage behind recomputed checksums reaches every structural check.
  const Footer good = Footer::parse(sample_table());
  // The fixed seed makes each run produce the same tables, so a failing iteration can be
  // reproduced.
  std::mt19937_64 rng(1234);
  // Gives a value from 0 to n - 1, and 0 for n = 0, where the remainder would be undefined.
  auto pick = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  for (int iteration = 0; iteration < 3000; ++iteration) {
    Footer f = good;
    // One to three changes per table, so that combinations such as a moved section with a wrong
    // count also occur.
    for (int changes = 1 + pick(3); changes > 0; --changes) {
      SectionEntry& e = f.entries[pick(f.entries.size())];
      switch (pick(7)) {
        // The range reaches up to 7 past the body's end, so offsets and lengths both inside and
        // outside it occur.
        case 0: e.offset = pick(f.body.size() + 8); break;
        case 1: e.length = pick(f.body.size() + 8); break;
        case 2: e.kind = static_cast<SectionKind>(1 + pick(6)); break;
        // Small ranges around the true counts of 3 and 6 give values that are slightly wrong and
        // can pass the coarse length checks.
        case 3: f.set_tail_u64(4, pick(8)); break;    // key_count
        case 4: f.set_tail_u64(12, pick(12)); break;  // edge_count
        // Starts at 64 to leave the header intact; a damaged header would often end the open
        // before the deeper checks.
        case 5: f.body[64 + pick(f.body.size() - 64)] = static_cast<char>(rng()); break;
        // Yields 24, 32, 40 or 48, the supported widths, so the width check passes and the Offsets
        // section is then read with the wrong stride.
        case 6: f.tail[20] = static_cast<char>(8 * (3 + pick(4))); break;  // offsets_bits
      }
    }
    for (SectionEntry& e : f.entries) {
      // Testing the offset first keeps the subtraction from going below zero, and subtracting
      // avoids a sum that could wrap. Entries outside the body keep their old checksum, since
      // there are no bytes to hash, and are left to the layout check.
      if (e.offset <= f.body.size() && e.length <= f.body.size() - e.offset) {
        e.checksum = xxh3_64(std::string_view(f.body).substr(e.offset, e.length));
      }
    }
    auto r = open_edge_sst(make_shared_bytes(f.write()));
    if (!r.ok()) continue;
    auto scanned = scan_edge_sst(*r);
    if (scanned.ok()) {
      // Damaged tables that still scan may give odd edges, but not more than the footer declares.
      EXPECT_LE(scanned->size(), r->edge_count);
    }
    // Keys 0 and 4 lie outside the sample's range of 1 to 3, so lookups run on both sides of it as
    // well as inside.
    for (uint64_t k = 0; k < 5; ++k) (void)edge_sst_lookup(*r, id_of(k));
    (void)decode_property_stream(*r, "since");
  }
}

}  // namespace
}  // namespace velkor::storage

namespace velkor::storage {
namespace {

TEST(EdgeSstReader, KeyRangesTogetherGiveEveryEdgeInTableOrder) {
  auto r = open_edge_sst(make_shared_bytes(sample_table())).value();
  // The table's edges from the written records: (key, partner, ordinal).
  const std::vector<std::pair<IdBytes, IdBytes>> expected = {
      {id_of(1), id_of(7)}, {id_of(1), id_of(8)}, {id_of(2), id_of(7)},
      {id_of(3), id_of(5)}, {id_of(3), id_of(6)}, {id_of(3), id_of(9)}};
  // Each list cuts the key ordinals into adjacent half-open ranges: the whole table, a split, an
  // empty range [2, 2), and an end of 9 beyond the 3 keys, which must act as the end of the table.
  for (const std::vector<uint64_t>& bounds : std::vector<std::vector<uint64_t>>{{0, 3}, {0, 1, 3}, {0, 2, 2, 3}, {0, 1, 2, 9}}) {
    std::vector<std::pair<IdBytes, IdBytes>> got;
    std::vector<uint64_t> ordinals;
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
      ASSERT_TRUE(scan_edge_sst_keys(r, bounds[i], bounds[i + 1],
                                     [&](const IdBytes& key, std::span<const IdBytes> partners, uint64_t first) {
                                       for (size_t j = 0; j < partners.size(); ++j) {
                                         // The partners view is valid only during the call, so the
                                         // ids are copied out here.
                                         got.emplace_back(key, partners[j]);
                                         ordinals.push_back(first + j);
                                       }
                                     })
                      .ok());
    }
    EXPECT_EQ(got, expected);
    // Ordinals count through the whole table and do not restart with each range; a range that
    // starts at key 1 begins with ordinal 2.
    EXPECT_EQ(ordinals, std::vector<uint64_t>({0, 1, 2, 3, 4, 5}));
  }
}

}  // namespace
}  // namespace velkor::storage
