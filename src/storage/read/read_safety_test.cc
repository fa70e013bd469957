// Reads that stay correct where a naive reading of tables would not:
// statistics pruning, tables written under an older label definition,
// unique side-cars shared by labels, self-loops, manifest paths and
// side-car counts taken from input.
#include <gtest/gtest.h>

#include "storage/read/read_test_support.h"
#include "storage/read/sidecar_index.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;
using testing::props;
using K = core::DataType::Kind;

core::PropertyDefRepr int_prop(std::string name) { return {std::move(name), core::DataType::of(K::kInt64), true}; }

// Shifting by 8 * i puts the lowest byte first whatever the host's byte order: 258 becomes 02 01
// followed by six zero bytes. Every count and length in the side-cars built here uses this form.
std::string u64le(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  return out;
}

// Lays out a side-car as an entry count, then for each entry the key's length, the key and the 16
// raw id bytes; {{"v", nid(1)}} gives 8 + 8 + 1 + 16 = 33 bytes. Entries are neither sorted nor
// deduplicated, so a test can pass the same key twice.
std::string unique_sidecar(const std::vector<std::pair<std::string, core::NodeId>>& entries) {
  std::string out = u64le(entries.size());
  for (const auto& [key, id] : entries) {
    out += u64le(key.size()) + key;
    // The length is explicit because ids contain zero bytes: nid(1) is fifteen of them and a one.
    out.append(reinterpret_cast<const char*>(id.data()), 16);
  }
  return out;
}

class ReadSafetyTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new object for each test, so schema, tables and stored objects do not
  // carry over from one to the next.
  testing::ReadFixture fx_;
};

// Only node 3 may come back. The old x = 10 and x = 20 also pass x > 5 but are superseded at LSN 5
// and LSN 6, so a scan that dropped pruned tables from version resolution would return three rows.
TEST_F(ReadSafetyTest, PrunedRowGroupsStillHideOlderVersions) {
  fx_.schema().labels["Person"] = core::LabelDef{"Person", {int_prop("x")}};
  // Older table: x = 10 matches x > 5. Newer tables: x = 1, and a
  // tombstone; their row groups are pruned by the x statistics.
  fx_.add_node_table("Person", {NodeVersion{nid(1), 1, {"Person"}, props({{"x", 10}})},
                                NodeVersion{nid(2), 1, {"Person"}, props({{"x", 20}})},
                                NodeVersion{nid(3), 1, {"Person"}, props({{"x", 30}})}});
  fx_.add_node_table("Person", {NodeVersion{nid(1), 5, {"Person"}, props({{"x", 1}})}});
  fx_.add_node_table("Person", {NodeVersion{nid(2), 6, {}, std::nullopt}});
  std::vector<PropertyPredicate> gt5{
      PropertyPredicate::compare(PropertyPredicate::Op::kGt, "x", PredicateScalar::int64(5))};
  auto snap = fx_.snapshot(testing::all_caches());
  auto scanned = snap->scan_label_nodes("Person", std::vector<std::string>{"x"}, gt5);
  ASSERT_TRUE(scanned.ok()) << scanned.error().message();
  ASSERT_EQ(scanned->size(), 1u);
  EXPECT_EQ(scanned->front().id, nid(3));
}

TEST_F(ReadSafetyTest, TablesOpenWithTheDefinitionTheyWereWrittenWith) {
  fx_.schema().labels["Person"] = core::LabelDef{"Person", {int_prop("x")}};
  // "extra" is not in the definition, which lists only x at this point; the lookup below must
  // still return it beside x.
  fx_.add_node_table("Person", {NodeVersion{nid(1), 1, {"Person"}, props({{"x", 7}, {"extra", "e"}})}});
  // The label gains a property after the table was written.
  fx_.schema().labels["Person"].properties.push_back(int_prop("y"));
  // Taken after y was added, so the reads run under a definition with two properties against a
  // table written with one.
  auto snap = fx_.snapshot(testing::all_caches());
  auto node = snap->lookup_node("Person", nid(1));
  ASSERT_TRUE(node.ok()) << node.error().message();
  ASSERT_TRUE(node->has_value());
  // The comparison is exact: y must be absent from the map, not present with a null value.
  EXPECT_EQ((*node)->properties, props({{"x", 7}, {"extra", "e"}}));
  auto scanned = snap->scan_label_nodes("Person", std::nullopt, {});
  ASSERT_TRUE(scanned.ok()) << scanned.error().message();
  EXPECT_EQ(scanned->size(), 1u);
  auto batch = snap->batch_lookup_nodes("Person", std::vector{nid(1)});
  ASSERT_TRUE(batch.ok()) << batch.error().message();
  EXPECT_TRUE((*batch)[0].has_value());
}

// Both labels hold the value "v" under the same property name, so only the label tells the nodes
// apart. B's row has the higher LSN (20 against 10): a lookup that took the newest hit across
// labels would answer nid(2) for A.
TEST_F(ReadSafetyTest, UniqueSidecarFindsTheAskedLabelsNode) {
  core::PropertyDefRepr email{"email", core::DataType::of(K::kUtf8), true, true, false};
  fx_.schema().labels["A"] = core::LabelDef{"A", {email}};
  fx_.schema().labels["B"] = core::LabelDef{"B", {email}};
  const std::string a_bytes = unique_sidecar({{"v", nid(1)}});
  const std::string b_bytes = unique_sidecar({{"v", nid(2)}});
  // The reference points into the manifest's table list, which the next add_node_table grows, so
  // a's side-car is listed before b is added.
  auto& a = fx_.add_node_table("A", {NodeVersion{nid(1), 10, {"A"}, props({{"email", "v"}})}});
  a.unique_property_indices.push_back({"email", "sst/level0/a-email.uidx", a_bytes.size(), 1});
  auto& b = fx_.add_node_table("B", {NodeVersion{nid(2), 20, {"B"}, props({{"email", "v"}})}});
  b.unique_property_indices.push_back({"email", "sst/level0/b-email.uidx", b_bytes.size(), 1});
  auto put = [&](const std::string& rel, const std::string& bytes) {
    ASSERT_TRUE(fx_.store()->put(object_path(fx_.ns().location, {rel}), bytes).ok());
  };
  put("sst/level0/a-email.uidx", a_bytes);
  put("sst/level0/b-email.uidx", b_bytes);

  auto snap = fx_.snapshot(testing::all_caches());
  for (auto [label, want] : {std::pair{"A", nid(1)}, std::pair{"B", nid(2)}}) {
    auto found = snap->lookup_node_by_property(label, "email", "v");
    ASSERT_TRUE(found.ok()) << found.error().message();
    ASSERT_TRUE(found->has_value()) << label;
    EXPECT_EQ((*found)->id, want);
  }
  // A value that no entry holds is a successful lookup with an empty result, not an error.
  EXPECT_FALSE(snap->lookup_node_by_property("A", "email", "w").value().has_value());
  // The registry is filled only by the label-scan path.
  EXPECT_EQ(snap->property_indexes()->size(), 0u);
}

TEST_F(ReadSafetyTest, TruncatedOrOverstatedSidecarsFailWithoutAllocating) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  std::string id(16, 'i');
  // Each input breaks off or goes bad at a different step of the decode. A count of 2^60 has no
  // entries behind it; a key of length 2 is complete but its id is missing. In the UTF-8 cases all
  // lengths add up and only the key is bad: C3 needs a continuation byte and 28 is none, while E2
  // opens a three-byte sequence that the key's end cuts short.
  const Case cases[] = {
      {"", "io error: unexpected end of file"},
      {u64le(uint64_t{1} << 60), "io error: unexpected end of file"},
      {u64le(1) + u64le(uint64_t{1} << 62) + "ab", "io error: "},
      {u64le(1) + u64le(2) + "ab", "io error: unexpected end of file"},
      {u64le(1) + u64le(2) + "\xC3\x28" + id, "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {u64le(1) + u64le(1) + "\xE2" + id, "string is not valid utf8: incomplete utf-8 byte sequence from index 0"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_unique_sidecar(c.bytes);
    ASSERT_FALSE(decoded.ok());
    // The decoder's error is bare text; a lookup puts the side-car's path and the index kind in
    // front of it, as the next test expects.
    EXPECT_EQ(decoded.error(), c.message);
  }
  // An equality side-car whose id count promises more ids than it holds.
  auto equality = decode_equality_sidecar(u64le(1) + u64le(1) + "k" + u64le(uint64_t{1} << 61) + id);
  // One id (16 bytes) remains where 2^61 are promised. 2^61 * 16 is 2^65, which wraps to 0 in 64
  // bits, so a bounds check that multiplied first would let this count through.
  ASSERT_FALSE(equality.ok());
  EXPECT_EQ(equality.error(), "io error: unexpected end of file");
  // Later equal keys replace earlier ones; trailing bytes are ignored.
  auto ok = decode_unique_sidecar(unique_sidecar({{"k", nid(1)}, {"k", nid(2)}}) + "junk");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->at("k"), nid(2));
}

TEST_F(ReadSafetyTest, BrokenSidecarFailsTheLookupNamingTheIndex) {
  // A unique lookup of an indexed property may answer from its equality
  // index: the unique side-car is that of a property only unique.
  core::PropertyDefRepr handle{"handle", core::DataType::of(K::kUtf8), true, true, false};
  core::PropertyDefRepr email{"email", core::DataType::of(K::kUtf8), true, false, true};
  fx_.schema().labels["A"] = core::LabelDef{"A", {email, handle}};
  // The row itself holds both values, so reading the table would find the node. The errors
  // expected below show that a broken side-car is reported and not passed over.
  auto& a = fx_.add_node_table("A", {NodeVersion{nid(1), 10, {"A"}, props({{"email", "v"}, {"handle", "v"}})}});
  a.unique_property_indices.push_back({"handle", "sst/level0/a.uidx", 8, 1});
  a.equality_property_indices.push_back({"email", "sst/level0/a.eidx", 8, 1});
  // A count of three with nothing after it: the 8 bytes agree with the size listed in the
  // descriptor, and only decoding reveals the damage.
  ASSERT_TRUE(fx_.store()->put(object_path(fx_.ns().location, {"sst/level0/a.uidx"}), u64le(3)).ok());
  ASSERT_TRUE(fx_.store()->put(object_path(fx_.ns().location, {"sst/level0/a.eidx"}), u64le(3)).ok());
  auto snap = fx_.snapshot(testing::all_caches());
  auto unique = snap->lookup_node_by_property("A", "handle", "v");
  ASSERT_FALSE(unique.ok());
  EXPECT_EQ(unique.error().message(),
            "corrupted artefact at sst/level0/a.uidx: unique property index: io error: unexpected end of file");
  auto equality = snap->lookup_nodes_by_property("A", "email", "v");
  ASSERT_FALSE(equality.ok());
  EXPECT_EQ(equality.error().message(),
            "corrupted artefact at sst/level0/a.eidx: equality property index: io error: unexpected end of file");
}

// The self-loop 1→1 is stored under key 1 in both the forward and the inverse table, so reading
// both directions meets it twice. 1→2 and 2→1 are different edges and must both stay: duplicates
// are judged by source and destination in order, not as an unordered pair.
TEST_F(ReadSafetyTest, UndirectedExpansionReturnsASelfLoopOnce) {
  fx_.add_edge_tables("LOOP", {{nid(1), nid(1), 3, props({{"w", 1}})}, {nid(1), nid(2), 3, props({})}});
  // This edge lives only in the memtable, so the expansion has to merge it with the table edges.
  fx_.put_edge("LOOP", {nid(2), nid(1), 4, props({})});
  auto snap = fx_.snapshot(testing::all_caches());
  for (bool with_properties : {true, false}) {
    auto both = snap->expand_neighbors(nid(1), "LOOP", 2, with_properties);
    ASSERT_TRUE(both.ok()) << both.error().message();
    std::vector<std::pair<core::NodeId, core::NodeId>> pairs;
    for (const EdgeRecord& e : *both) pairs.emplace_back(e.src, e.dst);
    // Comparing vectors fixes the order too: by source, then by destination.
    EXPECT_EQ(pairs, (std::vector<std::pair<core::NodeId, core::NodeId>>{
                         {nid(1), nid(1)}, {nid(1), nid(2)}, {nid(2), nid(1)}}));
  }
}

TEST_F(ReadSafetyTest, ManifestPathsStayInsideTheNamespace) {
  auto snap = fx_.snapshot(SessionCaches{});
  // A parent step, a leading slash, a "." segment and a doubled slash are all refused, even where
  // the path would still resolve inside the namespace, as "sst/./x" would.
  for (std::string bad : {"../other/sst/x.parquet", "/abs/x.parquet", "sst/./x", "sst//x", ""}) {
    auto path = snap->sst_object_path(bad);
    ASSERT_FALSE(path.ok()) << bad;
    EXPECT_EQ(path.error().message(), "corrupted artefact at " + bad + ": table path leaves the namespace");
  }
  EXPECT_EQ(snap->sst_object_path("sst/level0/x-nodes.parquet").value(), "tenants/ns1/sst/level0/x-nodes.parquet");

  // The table is written under its proper path and only the descriptor is changed afterwards.
  // kCorrupted, where a fetch of an absent object would give not-found, shows that the path is
  // refused before the store is asked.
  fx_.add_node_table("Person", {NodeVersion{nid(1), 1, {"Person"}, props({})}}).path = "../ns2/stolen.parquet";
  auto lookup = fx_.snapshot(SessionCaches{})->lookup_node("Person", nid(1));
  ASSERT_FALSE(lookup.ok());
  EXPECT_EQ(lookup.error().kind(), StorageError::Kind::kCorrupted);
}

// The memtable version (LSN 9) is newer than the table's (LSN 1), yet the lookup must fail: a
// memtable hit does not excuse it from reading the table's listed side-car.
TEST_F(ReadSafetyTest, AListedBloomSidecarThatIsMissingFailsTheRead) {
  fx_.put_node(NodeVersion{nid(1), 9, {"Person"}, props({})});
  auto& table = fx_.add_node_table("Person", {NodeVersion{nid(1), 1, {"Person"}, props({})}});
  // Replaces whatever bloom descriptor the fixture set; nothing is uploaded under this path.
  table.bloom = BloomDescriptor{"sst/level0/gone.bloom", 0, 0, 0, 0, 0};
  auto snap = fx_.snapshot(testing::all_caches());
  auto node = snap->lookup_node("Person", nid(1));
  ASSERT_FALSE(node.ok());
  // The store's own not-found kind must reach the caller, not be turned into a corruption error.
  EXPECT_TRUE(node.error().is_store(StoreError::Kind::kNotFound)) << node.error().message();
  // The batch lookup selects tables by key range only and never probes.
  EXPECT_TRUE(snap->batch_lookup_nodes("Person", std::vector{nid(1)}).ok());
}

// Uses its own fixture because the shared one has the default location. Percent signs, spaces, "#"
// and non-ASCII letters appear in the location, label and edge type; if writing and reading
// encoded them differently, the reads would ask for objects that do not exist.
TEST(ObjectNamesTest, NamesThatNeedEncodingReachTheSameObjects) {
  testing::ReadFixture fx(NamespaceLocation{"t%1", "caf\xC3\xA9 #1"});
  fx.add_node_table("Pers\xC3\xB6n", {NodeVersion{nid(1), 1, {"Pers\xC3\xB6n"}, props({})}});
  fx.add_edge_tables("LIKES #\xE2\x9C\x93", {{nid(1), nid(2), 1, props({{"w", 1}})}});
  auto snap = fx.snapshot(testing::all_caches());
  auto node = snap->lookup_node("Pers\xC3\xB6n", nid(1));
  ASSERT_TRUE(node.ok()) << node.error().message();
  EXPECT_TRUE(node->has_value());
  auto edges = snap->out_edges("LIKES #\xE2\x9C\x93", nid(1));
  ASSERT_TRUE(edges.ok()) << edges.error().message();
  EXPECT_EQ(edges->size(), 1u);
  // Incoming partners of node 2 come from the inverse table, while out_edges above reads the
  // forward one, so both object names are covered.
  EXPECT_EQ(snap->sorted_partners(nid(2), "LIKES #\xE2\x9C\x93", EdgeDirection::kIn).value(), std::vector{nid(1)});
}

}  // namespace
}  // namespace velkor::storage
