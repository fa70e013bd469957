/*
 * Checks the JSON form of manifests, pointers, statistics, keys and timestamps in both directions.
 * One half starts from values: a manifest that fills the format is encoded, decoded, encoded again
 * and compared with what Python makes of the same text. The other half starts from literal text,
 * showing which loose forms are accepted and which exact message each malformed document gives.
 * Small builders splice one fragment into an otherwise valid document, so a failure can be traced
 * to that fragment. The tests share no state and can run in any order.
 */
#include "storage/manifest/manifest.h"

#include <gtest/gtest.h>

#include "storage/manifest/python_oracle.h"

namespace velkor::storage {
namespace {

// Unwraps the parse result at once, so it is meant for literals that are known to parse.
core::Uuid uuid(std::string_view text) { return core::parse_node_id(text).value(); }

// Sets only the two outer bytes of the 16-byte key and leaves the rest zero. key_of(0xff, 0xff) is
// therefore ff, fourteen zero bytes, ff, and not the largest possible key.
SstKey key_of(uint8_t first, uint8_t last = 0) {
  SstKey k{};
  k[0] = first;
  k[15] = last;
  return k;
}

// A manifest that uses every record and case of the format.
Manifest full_manifest() {
  Manifest m;
  m.version = 42;
  m.epoch = 3;
  m.writer_id = uuid("a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6");
  // The fraction 123456700 ns cannot be written in three or six digits, so it takes the nine-digit
  // form; the descriptor's 120000000 ns below takes the three-digit one.
  m.created_at = core::UtcTimestamp{1797190520, 123456700};
  m.schema.version = 2;
  // The property name holds a tab, a quote and a non-ASCII letter, so escaping has to agree with
  // Python as well as survive the round trip.
  m.schema.labels["Person"] = core::LabelDef{
      "Person", {core::PropertyDefRepr{"name\t\"é", core::DataType::of(core::DataType::Kind::kUtf8), true, true, false}}};
  SstDescriptor nodes;
  nodes.id = uuid("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");
  nodes.path = "sst/level0/0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b-nodes.parquet";
  // The largest 64-bit value exceeds what a double can hold exactly, so a codec that passed
  // integers through floating point would fail the round trip here.
  nodes.size_bytes = UINT64_MAX;
  nodes.row_count = 10;
  nodes.created_at = core::UtcTimestamp{1797190520, 120000000};
  nodes.min_key = key_of(0);
  nodes.max_key = key_of(0xff, 0xff);
  nodes.max_lsn = 9;
  // After its type, a StatScalar lists a bool, an integer, a float, a string and bytes, of which
  // the type selects one. The others stay at zero or empty, as equality after decoding compares
  // against a value built that way. The two bounds here differ in type, which shows that the codec
  // reads each by its own tag.
  nodes.property_stats.push_back(PropertyColumnStats{
      "prop_name", 1, StatScalar{StatScalar::Type::kUtf8, false, 0, 0, "a", {}},
      StatScalar{StatScalar::Type::kFloat32, false, 0, 1.5, "", {}}, std::vector<uint8_t>{72, 76, 76, 43}});
  nodes.kind_specific = NodesStats{5};
  // The last number lies above the signed 64-bit maximum of 9223372036854775807, so it must be
  // read and written as unsigned.
  nodes.bloom = BloomDescriptor{"sst/level0/x-nodes-.bloom", 68, 10, 10, 1, 12345678901234567890ull};
  nodes.unique_property_indices.push_back({"name", "sst/level0/x-nodes-.idx_name.bin", 10, 3});
  nodes.equality_property_indices.push_back({"name", "sst/level0/x-nodes-.eqidx_name.bin", 11, 2});
  // The figures agree with one another: two labels, with 10 and 2 postings, make the total of 12.
  nodes.label_index = LabelIndexDescriptor{"sst/level0/x-nodes.labelidx.bin", 20, 2, 12, {{3, 10}, {7, 2}}};
  nodes.per_label_property_stats.push_back(
      PerLabelPropertyStat{0, "name", 0, StatScalar{StatScalar::Type::kBinary, false, 0, 0, "", {0, 255}},
                           StatScalar{StatScalar::Type::kTimestampMicrosUtc, false, -5, 0, "", {}}, std::nullopt});
  m.ssts.push_back(nodes);
  // push_back stored a copy, so changes to `edges` do not reach the node descriptor. The later
  // descriptors are copied in turn from `edges` and inherit its scope and its missing parts, so an
  // edit here changes them too.
  SstDescriptor edges = nodes;
  edges.kind = SstKind::kEdgesFwd;
  edges.scope = "KNOWS";
  EdgesStats e{4, 1, {}};
  // Four degrees go in, matching the key count of 4 above, and fill three buckets of the
  // histogram: one key in the first, two in the second, one in the eleventh.
  for (uint64_t d : {1, 2, 3, 1024}) e.degree_histogram.add_key(d);
  edges.kind_specific = e;
  // The node descriptor has a bloom filter and a label index and this one has neither, so both the
  // present and the absent form pass through the codec.
  edges.bloom.reset();
  edges.label_index.reset();
  m.ssts.push_back(edges);
  SstDescriptor vg = edges;
  vg.kind = SstKind::kVectorGraph;
  // The metric of a graph's statistics is free text, unlike the fixed set that a vector index
  // accepts. The value 1.2f has no exact binary form, so its text must carry enough digits to read
  // back as the same float.
  vg.kind_specific = VectorGraphStats{3, "anything", 5, 8, 16, 1.2f, 0};
  m.ssts.push_back(vg);
  SstDescriptor ti = edges;
  ti.kind = SstKind::kTextIndex;
  ti.kind_specific = TextIndexStats{1, 2, 3};
  m.ssts.push_back(ti);
  m.wal_segments.push_back({1, "tenants/acme/wal/0000000000000001.wal", 77});
  m.label_dict = core::NameInterner::name_positions({"Person", "Movie"});
  m.vector_indexes.push_back({"vi", "Person", "emb", 128, VectorMetric::kDot, 8, 16, 1.0f});
  m.text_indexes.push_back({"ti", "Person", {"name", "bio"}});
  return m;
}

TEST(ManifestJson, FullManifestRoundTripsAndMatchesPython) {
  const Manifest m = full_manifest();
  const std::string text = encode_manifest(m);
  auto back = decode_manifest(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, m);
  // Equal values do not prove equal bytes, so the text is compared as well: encoding must be
  // deterministic and lose nothing that decoding keeps.
  EXPECT_EQ(encode_manifest(*back), text);
  // Python parses the text and writes it again in compact form. An exact match means that the
  // spacing, escapes and number forms are those Python itself would write, which a round trip
  // through one codec cannot show.
  const testing::OracleAnswer python = testing::python_json_recompact(text);
  ASSERT_TRUE(python.text) << python.failure;
  EXPECT_EQ(*python.text, text);
}

TEST(ManifestJson, BootstrapManifestLayout) {
  Manifest m;
  m.writer_id = uuid("00000000-0000-0000-0000-000000000001");
  m.created_at = core::UtcTimestamp{0, 0};
  // Pins the order of the keys and shows that empty lists and maps are written out rather than
  // left off. A time without a fraction gets no decimal point.
  const std::string expected =
      R"({"version":0,"epoch":0,"writer_id":"00000000-0000-0000-0000-000000000001","created_at":"1970-01-01T00:00:00Z",)"
      R"("schema":{"version":0,"labels":{},"edge_types":{},"constraints":[]},"ssts":[],"wal_segments":[],)"
      R"("label_dict":[],"vector_indexes":[],"text_indexes":[]})";
  EXPECT_EQ(encode_manifest(m), expected);
  EXPECT_EQ(*decode_manifest(expected), m);
  EXPECT_EQ(encode_manifest_pointer(ManifestPointer{5, 2, "a/b"}), R"({"version":5,"epoch":2,"manifest_path":"a/b"})");
}

TEST(ManifestJson, ReadingDefaultsUnknownKeysAndForms) {
  // The writer id is in capitals without hyphens. The time is 01:30 at two hours ahead of UTC, so
  // it normalises to 23:30 on the day before, which also crosses the year.
  const std::string head =
      R"("version":1,"epoch":0,"writer_id":"A1B2C3D4E5F67A8B9C0DE1F2A3B4C5D6","created_at":"2024-01-01T01:30:00+02:00",)"
      R"("schema":{"version":0,"labels":{},"edge_types":{}})";
  auto m = decode_manifest("{" + head + R"(,"extra":{"x":[1,2]},"label_dict":["Person","Movie","Person"]})");
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ(core::format_node_id(m->writer_id), "a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6");
  EXPECT_EQ(core::format_rfc3339(m->created_at), "2023-12-31T23:30:00Z");
  // The repeated "Person" keeps its place, so the list still has three entries and a name after it
  // would not shift to another id. Looking the name up gives its first position, 0.
  EXPECT_EQ(m->label_dict.size(), 3u);
  EXPECT_EQ(m->label_dict.lookup("Person"), 0u);
  EXPECT_EQ(m->label_dict.lookup("Movie"), 1u);
  const std::string written = encode_manifest(*m);
  // A key the reader does not know is skipped and not preserved, so reading and writing a document
  // drops it. Lists that were missing come back as empty ones.
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_NE(written.find(R"("ssts":[],"wal_segments":[],)"), std::string::npos);

  // An array stands for the object with its fields in order. Only the first five of ten are given;
  // the rest take their defaults, whereas an array that stops inside the required ones is refused.
  // The id may have braces, and the time a space and a small z; its tenth fraction digit is
  // dropped, leaving 123456789 ns.
  auto positional = decode_manifest(
      R"([7,1,"{a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6}","2026-12-13 19:35:20.1234567891z",{"version":0,"labels":{},"edge_types":{}}])");
  ASSERT_TRUE(positional.ok()) << positional.error().to_string();
  EXPECT_EQ(positional->version, 7u);
  EXPECT_EQ(core::format_rfc3339(positional->created_at), "2026-12-13T19:35:20.123456789Z");

  // White space after the document is accepted, while the failure cases below show that further
  // JSON is not.
  auto pointer = decode_manifest_pointer("{\"version\":5,\"epoch\":2,\"manifest_path\":\"a/b\"}\n");
  ASSERT_TRUE(pointer.ok());
  EXPECT_EQ(*pointer, (ManifestPointer{5, 2, "a/b"}));
}

TEST(ManifestJson, DocumentFailures) {
  const std::string schema = R"("schema":{"version":0,"labels":{},"edge_types":{}})";
  const std::string head = R"("version":1,"epoch":0,"writer_id":"a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6","created_at":"2026-01-01T00:00:00Z",)" + schema;
  // Puts `extra` after the required fields, which are valid, so decoding reaches it. With nothing
  // in it a comma is left dangling; that serves only where an earlier field fails first, as with
  // the shortened writer id.
  auto with = [&](std::string extra) { return "{" + head + "," + extra + "}"; };
  // A descriptor whose `field` is replaced (or added) by `json`.
  auto sst = [&](std::string fields) {
    // The fixed part is complete except for `kind_specific` and ends without a comma, so each
    // fragment passed in must begin with one. Passing nothing is itself the case of the missing
    // field.
    return with(R"("ssts":[{"id":"a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6","kind":"Nodes","scope":"","level":0,"path":"p",)"
                R"("size_bytes":1,"row_count":1,"created_at":"2026-01-01T00:00:00Z","min_key":"AAAAAAAAAAAAAAAAAAAAAA==",)"
                R"("max_key":"AAAAAAAAAAAAAAAAAAAAAA==","min_lsn":0,"max_lsn":0,"schema_version_min":0,"schema_version_max":0)" +
                fields + "}]");
  };
  const std::string nodes = R"(,"kind_specific":{"kind":"Nodes","tombstone_count":0})";
  auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    // Changes the first occurrence only, and `from` has to occur: find would otherwise return npos
    // and replace would throw std::out_of_range.
    return text.replace(text.find(from), from.size(), to);
  };
  auto counts = [](int n, std::string last = "0") {
    std::string s = "[";
    // Only the last element differs. counts(64, "4294967296") thus has the right length, and the
    // error concerns the value; 63 and 65 elements miss the length on either side.
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + (i == n - 1 ? last : std::string("0"));
    return s + "]";
  };
  auto edges = [&](std::string body) { return sst(R"(,"kind_specific":{"kind":"Edges",)" + body + "}"); };
  struct Case {
    std::string text;
    std::string message;
  };
  // Decoding stops at the first error, which settles the message where a text has several. A
  // second `epoch` is reported before the missing writer id, since duplicates are noticed while
  // reading and missing fields only at the end; then the first missing one in field order is
  // named. Numbers are tried just past their range, such as 4294967296 = 2^32 for u32 and 256 for
  // u8. Neighbouring cases separate a wrong type from a wrong value.
  const Case cases[] = {
      {R"({"version":1,"epoch":0,"created_at":"2026-01-01T00:00:00Z",)" + schema + "}", "missing field `writer_id`"},
      {R"({"epoch":0})", "missing field `version`"},
      {R"({"version":1,"epoch":0,"epoch":1})", "duplicate field `epoch`"},
      {with(R"("wal_segments":null)"), "invalid type: null, expected a sequence"},
      {R"([1,0])", "invalid length 2, expected struct Manifest with 10 elements"},
      {R"(3)", "invalid type: integer `3`, expected struct Manifest"},
      {with(R"("wal_segments":[{"seq":1,"path":"p"}])"), "missing field `last_lsn`"},
      {with(R"("wal_segments":[[1,"p"]])"), "invalid length 2, expected struct WalSegmentDescriptor with 3 elements"},
      {with(R"("text_indexes":[["t","L"]])"), "invalid length 2, expected struct TextIndexDescriptor with 3 elements"},
      {with(R"("vector_indexes":[{"name":"v","label":"L","property":"p","dim":4294967296,"metric":"dot","r":1,"l_build":1,"alpha":1}])"),
       "invalid value: integer `4294967296`, expected u32"},
      {with(R"("vector_indexes":[["v","L","p",1,"manhattan",1,1,1]])"),
       "unknown variant `manhattan`, expected one of `cosine`, `dot`, `euclidean`"},
      {sst(""), "missing field `kind_specific`"},
      {sst(nodes + R"(,"property_stats":null)"), "invalid type: null, expected a sequence"},
      {sst(R"(,"kind_specific":{"kind":"nodes"})"),
       "unknown variant `nodes`, expected one of `Nodes`, `Edges`, `VectorGraph`, `TextIndex`"},
      {sst(R"(,"kind_specific":{"kind":1})"), "invalid type: integer `1`, expected variant identifier"},
      {sst(R"(,"kind_specific":{"tombstone_count":1})"), "missing field `kind`"},
      {sst(R"(,"kind_specific":{"kind":"Nodes","kind":"Nodes"})"), "duplicate field `kind`"},
      {sst(R"(,"kind_specific":5)"), "invalid type: integer `5`, expected internally tagged enum KindSpecificStats"},
      {edges(R"("key_count":1,"tombstone_count":0)"), "missing field `degree_histogram`"},
      {edges(R"("key_count":-1,"tombstone_count":0)"), "invalid value: integer `-1`, expected u64"},
      {sst(R"(,"kind_specific":["Edges",1,0])"),
       "invalid length 2, expected struct variant KindSpecificStats::Edges with 3 elements"},
      {sst(R"(,"kind_specific":[])"), "missing field `kind`"},
      {edges(R"("key_count":1,"tombstone_count":0,"degree_histogram":{"counts":)" + counts(63) +
             R"(,"max_degree":0,"sum_degree":0})"),
       "DegreeHistogram counts must have 64 entries, got 63"},
      {edges(R"("key_count":1,"tombstone_count":0,"degree_histogram":{"counts":)" + counts(65) +
             R"(,"max_degree":0,"sum_degree":0})"),
       "DegreeHistogram counts must have 64 entries, got 65"},
      {edges(R"("key_count":1,"tombstone_count":0,"degree_histogram":{"counts":)" + counts(64, "4294967296") +
             R"(,"max_degree":0,"sum_degree":0})"),
       "invalid value: integer `4294967296`, expected u32"},
      {sst(nodes + R"(,"bloom":{"path":"p","size_bytes":1,"key_count":1,"bits_per_key":256,"block_count":1,"xxhash3_64":1})"),
       "invalid value: integer `256`, expected u8"},
      {sst(nodes + R"(,"bloom":{"path":"p","size_bytes":1,"key_count":1,"bits_per_key":1,"block_count":1})"),
       "missing field `xxhash3_64`"},
      {sst(nodes + R"(,"property_stats":[{"name":"p","null_count":0,"ndv_estimate":[256]}])"),
       "invalid value: integer `256`, expected u8"},
      {sst(nodes + R"(,"per_label_property_stats":[{"label_id":4294967296,"property":"p","null_count":0}])"),
       "invalid value: integer `4294967296`, expected u32"},
      {sst(nodes + R"(,"property_stats":[{"name":"p","null_count":0,"min":{"type":"Int32","value":2147483648}}])"),
       "invalid value: integer `2147483648`, expected i32"},
      {sst(nodes + R"(,"property_stats":[{"name":"p","null_count":0,"min":{"type":"Int9","value":1}}])"),
       "unknown variant `Int9`, expected one of `Bool`, `Int32`, `Int64`, `Float32`, `Float64`, `Utf8`, `LargeUtf8`, "
       "`Binary`, `Date32`, `TimestampMicrosUtc`"},
      {sst(nodes + R"(,"property_stats":[{"name":"p","null_count":0,"min":{"type":"Bool"}}])"), "missing field `value`"},
      {sst(nodes + R"(,"property_stats":[{"name":"p","null_count":0,"min":["Bool"]}])"),
       "invalid length 1, expected adjacently tagged enum StatScalar"},
      {sst(nodes + R"(,"property_stats":[{"name":"p","null_count":0,"min":3}])"),
       "invalid type: integer `3`, expected adjacently tagged enum StatScalar"},
      {sst(nodes + R"(,"property_stats":[{"name":"p","null_count":0,"min":{"value":[1,256],"type":"Binary"}}])"),
       "invalid value: integer `256`, expected u8"},
      {sst(nodes + R"(,"label_index":{"path":"p","size_bytes":1,"label_count":1})"), "missing field `posting_count`"},
      {sst(nodes + R"(,"label_index":{"path":"p","size_bytes":1,"label_count":1,"posting_count":1,"per_label_counts":[[1]]})"),
       "invalid length 1, expected a tuple of size 2"},
      {sst(nodes + R"(,"unique_property_indices":[{"property":"a","path":"p","path":"q","size_bytes":1,"entry_count":1}])"),
       "duplicate field `path`"},
      {sst(nodes + R"(,"unique_property_indices":[["a","p",1]])"),
       "invalid length 3, expected struct UniquePropertyIndexDescriptor with 5 elements"},
      {replaced(sst(nodes), R"("level":0)", R"("level":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {sst(nodes + R"(,"kind":"nodes")"), "duplicate field `kind`"},
      {replaced(sst(nodes), R"("min_key":"AAAAAAAAAAAAAAAAAAAAAA==")", R"("min_key":"AAAAAAAAAAAAAAAA")"),
       "expected 16 bytes, got 12"},
      {replaced(sst(nodes), R"("min_key":"AAAAAAAAAAAAAAAAAAAAAA==")", R"("min_key":"AAAAAAAAAAAAAAAAAAAAAA")"),
       "base64 decode: Invalid padding"},
      {replaced(sst(nodes), R"("max_key":"AAAAAAAAAAAAAAAAAAAAAA==")", R"("max_key":"AAAA AAAAAAAAAAAAAAAAAA=")"),
       "base64 decode: Invalid symbol 32, offset 4."},
      {replaced(with(""), "a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6", "abcd"),
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 4"},
      {R"({"version":1,"epoch":0,"writer_id":5})", "invalid type: integer `5`, expected a formatted UUID string"},
      {R"({"version":1,"epoch":0,"writer_id":"a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6","created_at":"2026-13-01T00:00:00Z"})",
       "input is out of range"},
      {R"({"version":1,"epoch":0,"writer_id":"a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6","created_at":1})",
       "invalid type: integer `1`, expected an RFC 3339 formatted date and time string"},
      {"{" + head + "}{}", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto r = decode_manifest(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // The `message` member holds the bare text without line and column, so the cases do not depend
    // on where in the document the fragment sits.
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  struct PointerCase {
    std::string text;
    std::string message;
  };
  // A negative integer is a value error and a fraction a type error, although both miss the same
  // u64 field. Unlike a manifest, a pointer has no optional tail, so an array of two is too short.
  const PointerCase pointer_cases[] = {
      {R"({"version":5,"epoch":-1,"manifest_path":"a"})", "invalid value: integer `-1`, expected u64"},
      {R"({"version":5,"epoch":1.5,"manifest_path":"a"})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"version":5,"epoch":1,"manifest_path":"a"}{})", "trailing characters"},
      {R"([5,1])", "invalid length 2, expected struct ManifestPointer with 3 elements"},
      {R"(null)", "invalid type: null, expected struct ManifestPointer"},
  };
  for (const PointerCase& c : pointer_cases) {
    auto r = decode_manifest_pointer(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(ManifestJson, StatisticsForms) {
  DegreeHistogram h;
  // A key goes to the bucket numbered by the highest set bit of its degree: 1 to bucket 0, 2 and 3
  // to bucket 1, 1024 = 2^10 to bucket 10. The sum is 1 + 2 + 3 + 1024 = 1030.
  for (uint64_t d : {1, 2, 3, 1024}) h.add_key(d);
  EXPECT_EQ(h.counts[0], 1u);
  EXPECT_EQ(h.counts[1], 2u);
  EXPECT_EQ(h.counts[10], 1u);
  EXPECT_EQ(h.max_degree, 1024u);
  EXPECT_EQ(h.sum_degree, 1030u);
  // Counters saturate instead of wrapping. The full bucket 0 stays at its maximum, and the sum, at
  // 1031 after one more key, stops at UINT64_MAX when the largest degree is added. That degree has
  // bit 63 set, so it lands in the last bucket.
  h.counts[0] = UINT32_MAX;
  h.add_key(1);
  EXPECT_EQ(h.counts[0], UINT32_MAX);
  h.add_key(UINT64_MAX);
  EXPECT_EQ(h.counts[63], 1u);
  EXPECT_EQ(h.sum_degree, UINT64_MAX);

  std::string out;
  core::JsonWriter w(out);
  write_kind_specific_stats(w, NodesStats{5});
  EXPECT_EQ(out, R"({"kind":"Nodes","tombstone_count":5})");

  // Tag after the fields, extra keys, positional scalar, value before type.
  const std::string doc = R"({"tombstone_count":5,"dim":3,"kind":"Nodes"})";
  // The tag may follow the fields it governs, so the reader cannot know the variant until it has
  // seen the whole object. `dim` belongs to another variant and is ignored as an unknown key.
  core::JsonReader r(doc);
  auto stats = read_kind_specific_stats(r, doc);
  ASSERT_TRUE(stats.ok()) << stats.error().to_string();
  EXPECT_EQ(std::get<NodesStats>(*stats).tombstone_count, 5u);

  const std::string vg = R"({"kind":"VectorGraph","dim":3,"metric":"x","point_count":1,"r":1,"l_build":1,"alpha":1,"entry_medoid":0})";
  core::JsonReader rv(vg);
  auto v = read_kind_specific_stats(rv, vg);
  ASSERT_TRUE(v.ok());
  // The writers append to `out`, so it is emptied before each new one; otherwise the comparison
  // would also see the earlier text.
  out.clear();
  core::JsonWriter wv(out);
  write_kind_specific_stats(wv, *v);
  // The integer 1 given for `alpha` comes back as 1.0, because a float field is written with a
  // decimal point even when whole.
  EXPECT_EQ(out, R"({"kind":"VectorGraph","dim":3,"metric":"x","point_count":1,"r":1,"l_build":1,"alpha":1.0,"entry_medoid":0})");

  struct ScalarCase {
    std::string json;
    std::optional<StatScalar> value;
  };
  // The accepted forms are null for an absent scalar, the value ahead of its type, a two-element
  // array, and a type written as a map with a null inside. An integer is accepted for a float
  // type, so 7 becomes 7.0.
  const ScalarCase scalars[] = {
      {"null", std::nullopt},
      {R"({"value":7,"type":"Float64","x":1})", StatScalar{StatScalar::Type::kFloat64, false, 0, 7, "", {}}},
      {R"(["Utf8","a"])", StatScalar{StatScalar::Type::kUtf8, false, 0, 0, "a", {}}},
      {R"({"type":{"Date32":null},"value":-3})", StatScalar{StatScalar::Type::kDate32, false, -3, 0, "", {}}},
  };
  for (const ScalarCase& c : scalars) {
    core::JsonReader rs(c.json);
    auto s = read_stat_scalar(rs, c.json);
    ASSERT_TRUE(s.ok()) << c.json << ": " << s.error().to_string();
    EXPECT_EQ(*s, c.value) << c.json;
  }
  // A non-finite float has no JSON number: it is written as absent.
  out.clear();
  core::JsonWriter ws(out);
  write_stat_scalar(ws, StatScalar{StatScalar::Type::kFloat64, false, 0, std::numeric_limits<double>::infinity(), "", {}});
  EXPECT_EQ(out, "null");
}

TEST(ManifestJson, AlphaBeyondTheFloatRangeStillReadsBack) {
  const std::string head =
      R"({"version":1,"epoch":0,"writer_id":"a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6","created_at":"2026-01-01T00:00:00Z",)"
      R"("schema":{"version":0,"labels":{},"edge_types":{}},"vector_indexes":[["v","L","p",1,{"dot":null},1,1,)";
  // The text ends inside the ninth-last bracket pair's open descriptor, so the added brackets
  // close the descriptor, the list and the document.
  auto m = decode_manifest(head + "1e39]]}");
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  // 1e39 is beyond the float maximum of about 3.4e38. It is clamped to that maximum instead of
  // becoming infinite, which JSON could not express when the manifest is written again.
  EXPECT_EQ(m->vector_indexes[0].alpha, std::numeric_limits<float>::max());
  EXPECT_EQ(m->vector_indexes[0].metric, VectorMetric::kDot);
  Manifest again = *m;
  again.vector_indexes[0].alpha = std::numeric_limits<float>::quiet_NaN();
  auto back = decode_manifest(encode_manifest(again));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  // Not-a-number has no JSON form either, but the manifest must stay readable, so it comes back as
  // 0. Only this field is compared, as a NaN is unequal even to itself.
  EXPECT_EQ(back->vector_indexes[0].alpha, 0.0f);
  EXPECT_EQ(*decode_manifest(encode_manifest(*m)), *m);
}

TEST(ManifestJson, KeysAndTimestamps) {
  // Sixteen bytes are 128 bits: 21 symbols of 6 bits hold 126, a 22nd holds the last 2, and two
  // padding signs fill the group of four.
  EXPECT_EQ(encode_key_base64(SstKey{}), std::string(22, 'A') + "==");
  struct KeyCase {
    std::string text;
    std::string error;
  };
  // The last symbol may use only its top 2 bits. "B" stands for 1 and sets a lower bit, so it is
  // refused under its byte value 66 at offset 21. Sixteen symbols are sound base64 but give only
  // 16 * 6 / 8 = 12 bytes, so the length check speaks instead.
  const KeyCase keys[] = {
      {std::string(22, 'A'), "base64 decode: Invalid padding"},
      {std::string(21, 'A') + "B==", "base64 decode: Invalid last symbol 66, offset 21."},
      {"AAAAAAAAAAAAAAAA", "expected 16 bytes, got 12"},
      {"", "expected 16 bytes, got 0"},
  };
  for (const KeyCase& c : keys) EXPECT_EQ(decode_key_base64(c.text).error(), c.error) << c.text;
  struct TimeCase {
    uint32_t nanos;
    std::string text;
  };
  // The fraction takes the shortest of none, three, six or nine digits that loses nothing: 123000
  // ns is 123 microseconds and needs six, 100 ns needs all nine.
  const TimeCase times[] = {{120000000, "2026-12-13T19:35:20.120Z"},
                            {123000, "2026-12-13T19:35:20.000123Z"},
                            {100, "2026-12-13T19:35:20.000000100Z"},
                            {0, "2026-12-13T19:35:20Z"}};
  for (const TimeCase& c : times) EXPECT_EQ(core::format_rfc3339(core::UtcTimestamp{1797190520, c.nanos}), c.text);
}

}  // namespace
}  // namespace velkor::storage
