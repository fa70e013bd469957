// Last-writer-wins across the memtable, the staged overlay and the tables,
// checked through every read that merges: node lookup, label scan, batch
// lookup, edge lookups on both paths, sorted partners and the type scan.
#include <gtest/gtest.h>

#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::EdgeVersion;
using testing::NodeVersion;
using testing::nid;
using testing::props;

// One node or one relationship carries each case: kN is the node under test and the edge's source,
// kM its destination. No version of kM as a node is ever written.
const core::NodeId kN = nid(1);
const core::NodeId kM = nid(2);

// Within a case no two versions share an x, so the value read back names the version that won. At
// an equal LSN of 4 the table holds x = 1 and the memtable x = 2, which tells the two apart where
// the LSN cannot.
NodeVersion person(uint64_t lsn, int64_t x, std::vector<std::string> labels = {"Person"}) {
  return NodeVersion{kN, lsn, std::move(labels), props({{"x", x}})};
}
// A delete is a version without properties. It has no labels either, so a label read must still
// let it hide an older row that does carry the label.
NodeVersion tombstone(uint64_t lsn) { return NodeVersion{kN, lsn, {}, std::nullopt}; }

struct NodeCase {
  const char* name;
  // The label picks the table the row is written to and may differ from the row's own label set.
  // Two entries of the same node therefore become two versions in separate tables, which the reads
  // must merge.
  std::vector<std::pair<std::string, NodeVersion>> tables;  // (table label, row), one table each
  std::optional<NodeVersion> memtable;
  std::optional<NodeVersion> staged;
  // Whether the snapshot is asked to see the staged overlay. A case with a staged version and
  // false here checks that the write stays hidden.
  bool staged_view;
  std::optional<int64_t> expected_x;  // under Person; nullopt = absent
};

// The label is judged on the winning version, not used to pick it. In "newest version lacks label"
// the LSN 5 row carries only Movie, so a Person read finds nothing; falling back to the LSN 3 row
// would revive a label the node has lost. The case after it is the reverse: the winner sits in
// Movie's table but also carries Person, so a Person read must find x = 5 there.
const NodeCase kNodeCases[] = {
    {"table only", {{"Person", person(3, 3)}}, {}, {}, false, 3},
    {"memtable tombstone hides older table row", {{"Person", person(3, 3)}}, tombstone(5), {}, false, std::nullopt},
    {"table row newer than memtable tombstone", {{"Person", person(5, 5)}}, tombstone(3), {}, false, 5},
    {"equal LSN: memtable wins", {{"Person", person(4, 1)}}, person(4, 2), {}, false, 2},
    {"newer table wins", {{"Person", person(3, 3)}, {"Person", person(7, 7)}}, {}, {}, false, 7},
    {"tombstone in newer table", {{"Person", person(3, 3)}, {"Person", tombstone(7)}}, {}, {}, false, std::nullopt},
    {"older tombstone replaced", {{"Person", tombstone(3)}, {"Person", person(7, 7)}}, {}, {}, false, 7},
    {"newest version lacks label", {{"Person", person(3, 3)}}, person(5, 5, {"Movie"}), {}, false, std::nullopt},
    {"newest version in another label's table",
     {{"Person", person(3, 3)}, {"Movie", person(5, 5, {"Movie", "Person"})}}, {}, {}, false, 5},
    {"staged overlay over committed", {{"Person", person(1, 1)}}, person(4, 2), person(9, 9), true, 9},
    {"staged write invisible to plain view", {{"Person", person(1, 1)}}, person(4, 2), person(9, 9), false, 2},
    {"staged tombstone", {{"Person", person(1, 1)}}, person(4, 2), tombstone(9), true, std::nullopt},
    {"nothing anywhere", {}, {}, {}, false, std::nullopt},
};

class NodeMergeTest : public ::testing::TestWithParam<NodeCase> {};

// Builds one node's versions in the three places, then puts the same question through lookup, scan
// and batch lookup. One expected value serves them all, so a read that merges by a rule of its own
// fails here.
TEST_P(NodeMergeTest, EveryNodeReadAgrees) {
  const NodeCase& c = GetParam();
  testing::ReadFixture fx;
  fx.schema().labels["Person"] = core::LabelDef{"Person", {{"x", core::DataType::of(core::DataType::Kind::kInt64), true}}};
  for (const auto& [label, row] : c.tables) fx.add_node_table(label, {row});
  if (c.memtable) fx.put_node(*c.memtable);
  if (c.staged) fx.stage_node(*c.staged);

  // Caches may change the cost of a read but not its answer, so both set-ups must meet the same
  // expectation.
  for (bool with_caches : {true, false}) {
    SCOPED_TRACE(with_caches ? "caches" : "no caches");
    auto snap = fx.snapshot(with_caches ? testing::all_caches() : SessionCaches{}, c.staged_view);
    auto looked = snap->lookup_node("Person", kN);
    ASSERT_TRUE(looked.ok()) << looked.error().message();
    // Nullopt means that no live node was found. A record that is found must hold x as an int64,
    // as the rows from person() do.
    auto x_of = [](const std::optional<NodeRecord>& r) -> std::optional<int64_t> {
      if (!r) return std::nullopt;
      return *r->properties.at("x").get_if<int64_t>();
    };
    EXPECT_EQ(x_of(*looked), c.expected_x) << "lookup_node";
    // The same snapshot is asked again, so an answer it remembered from the first lookup is
    // checked too, including a remembered absence.
    EXPECT_EQ(x_of(snap->lookup_node("Person", kN).value()), c.expected_x) << "second lookup (l1)";

    // A new snapshot keeps the scan and the batch from leaning on what the two lookups left behind
    // in the first one.
    auto fresh = fx.snapshot(with_caches ? testing::all_caches() : SessionCaches{}, c.staged_view);
    auto scanned = fresh->scan_label_nodes("Person", std::nullopt, {});
    ASSERT_TRUE(scanned.ok()) << scanned.error().message();
    std::optional<int64_t> scan_x;
    // Only kN exists, so the scan gives at most its one record; an empty scan counts as absent.
    if (!scanned->empty()) scan_x = x_of(scanned->front());
    EXPECT_EQ(scan_x, c.expected_x) << "scan_label_nodes";

    // kN is asked for twice around a node that does not exist. Answers must line up with the
    // request by position: a duplicate gets its own full answer, and the missing kM holds its slot
    // as nullopt instead of shifting the rest.
    std::vector<core::NodeId> ids{kN, kM, kN};
    auto batch = fresh->batch_lookup_nodes("Person", ids);
    ASSERT_TRUE(batch.ok()) << batch.error().message();
    ASSERT_EQ(batch->size(), 3u);
    EXPECT_EQ(x_of((*batch)[0]), c.expected_x) << "batch_lookup_nodes";
    EXPECT_EQ(x_of((*batch)[2]), c.expected_x);
    EXPECT_FALSE((*batch)[1].has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NodeMergeTest, ::testing::ValuesIn(kNodeCases),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, and must be
                           // unique within the suite. "equal LSN: memtable wins" becomes
                           // "equal_LSN__memtable_wins", so two case names must differ in more
                           // than punctuation.
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             // The cast matters because isalnum is undefined for a negative char.
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// As with the nodes, w differs between the versions of a case and so identifies the winner. Both
// helpers write the same pair, kN to kM.
EdgeVersion knows(uint64_t lsn, int64_t w) { return EdgeVersion{kN, kM, lsn, props({{"w", w}})}; }
EdgeVersion unknows(uint64_t lsn) { return EdgeVersion{kN, kM, lsn, std::nullopt}; }

struct EdgeCase {
  const char* name;
  // Elements are versions of one relationship, not different edges; their own tables force a merge
  // between tables.
  std::vector<EdgeVersion> table_edges;  // one table (pair) per element
  std::optional<EdgeVersion> memtable;
  std::optional<EdgeVersion> staged;
  bool staged_view;
  std::optional<int64_t> expected_w;
  bool expected_from_table;  // the winning version sits in a table
};

// The last column follows the winner, not where versions exist: at an equal LSN the memtable's w =
// 2 wins, so it is false although a table holds the edge as well. It is also false when the edge
// ends up deleted.
const EdgeCase kEdgeCases[] = {
    {"table only", {knows(3, 3)}, {}, {}, false, 3, true},
    {"memtable tombstone hides table edge", {knows(3, 3)}, unknows(5), {}, false, std::nullopt, false},
    {"table edge newer than memtable tombstone", {knows(5, 5)}, unknows(3), {}, false, 5, true},
    {"equal LSN: memtable wins", {knows(4, 1)}, knows(4, 2), {}, false, 2, false},
    {"newer table wins", {knows(3, 3), knows(7, 7)}, {}, {}, false, 7, true},
    {"tombstone in newer table", {knows(3, 3), unknows(7)}, {}, {}, false, std::nullopt, false},
    {"put again after table tombstone", {unknows(3), knows(7, 7)}, {}, {}, false, 7, true},
    {"staged tombstone", {knows(3, 3)}, {}, unknows(9), true, std::nullopt, false},
    {"staged put over table", {knows(3, 3)}, {}, knows(9, 9), true, 9, false},
    {"staged invisible to plain view", {knows(3, 3)}, {}, knows(9, 9), false, 3, true},
};

class EdgeMergeTest : public ::testing::TestWithParam<EdgeCase> {};

// Reads one relationship from both ends, with and without properties, through the adjacency cache
// and through the tables, then by whole type. A difference between any two paths shows up as a
// failure of one of them.
TEST_P(EdgeMergeTest, EveryEdgeReadAgrees) {
  const EdgeCase& c = GetParam();
  testing::ReadFixture fx;
  fx.schema().edge_types["KNOWS"] =
      core::EdgeTypeDef{"KNOWS", "", "", {{"w", core::DataType::of(core::DataType::Kind::kInt64), true}}};
  // One call per version; passing them together would not put them in separate tables.
  for (const EdgeVersion& e : c.table_edges) fx.add_edge_tables("KNOWS", {e});
  if (c.memtable) fx.put_edge("KNOWS", *c.memtable);
  if (c.staged) fx.stage_edge("KNOWS", *c.staged);

  auto snap = fx.snapshot(testing::all_caches(), c.staged_view);
  auto w_of = [](const std::vector<EdgeRecord>& edges) -> std::optional<int64_t> {
    if (edges.empty()) return std::nullopt;
    return *edges.front().properties.at("w").get_if<int64_t>();
  };
  auto out = snap->edge_lookup_via_sst(kN, "KNOWS", EdgeDirection::kOut);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(w_of(*out), c.expected_w) << "out via tables";
  // The incoming read starts from kM, the destination, and must find the same version as the
  // outgoing read from kN.
  auto in = snap->edge_lookup_via_sst(kM, "KNOWS", EdgeDirection::kIn);
  ASSERT_TRUE(in.ok()) << in.error().message();
  EXPECT_EQ(w_of(*in), c.expected_w) << "in via tables";
  EXPECT_EQ(w_of(snap->out_edges("KNOWS", kN).value()), c.expected_w) << "out_edges keeps properties";
  // Direction 0 goes to out_edges, and asking for properties keeps it on the edge tables although
  // this snapshot has an adjacency cache. Without that, w could be missing for a version stored in
  // a table.
  EXPECT_EQ(w_of(snap->expand_neighbors(kN, "KNOWS", 0, true).value()), c.expected_w);

  auto csr = snap->edge_lookup_via_csr(kN, "KNOWS", EdgeDirection::kOut);
  ASSERT_TRUE(csr.ok()) << csr.error().message();
  ASSERT_EQ(csr->size(), c.expected_w ? 1u : 0u) << "csr";
  if (c.expected_w) {
    // On the CSR path a version that won from a table comes back without properties, while one
    // from the memtable or the overlay keeps them. Emptiness therefore shows which side won, even
    // where the edge is live either way.
    EXPECT_EQ(csr->front().properties.empty(), c.expected_from_table);
  }

  std::vector<core::NodeId> partners = c.expected_w ? std::vector{kM} : std::vector<core::NodeId>{};
  EXPECT_EQ(snap->sorted_partners(kN, "KNOWS", EdgeDirection::kOut).value(), partners) << "partners via csr";
  EXPECT_EQ(snap->sorted_partners(kM, "KNOWS", EdgeDirection::kIn).value(), std::vector<core::NodeId>(
                                                                                 c.expected_w ? 1 : 0, kN));
  // Without an adjacency cache the same calls have to work from the edge tables, so the two
  // snapshots compare both paths.
  auto no_csr = fx.snapshot(SessionCaches{}, c.staged_view);
  EXPECT_EQ(no_csr->sorted_partners(kN, "KNOWS", EdgeDirection::kOut).value(), partners) << "partners via tables";

  auto scanned = snap->scan_edge_type_edges("KNOWS");
  ASSERT_TRUE(scanned.ok()) << scanned.error().message();
  EXPECT_EQ(w_of(*scanned), c.expected_w) << "scan";
  // The count is of live relationships, not of stored versions: two table versions of the pair
  // still count as 1, and a deleted pair as 0.
  EXPECT_EQ(snap->count_edge_type("KNOWS").value(), c.expected_w ? 1u : 0u) << "count";
  using Pairs = std::vector<std::pair<core::NodeId, core::NodeId>>;
  Pairs live = c.expected_w ? Pairs{{kN, kM}} : Pairs{};
  EXPECT_EQ(snap->live_edge_pairs("KNOWS").value(), live) << "live pairs via csr";
  EXPECT_EQ(no_csr->live_edge_pairs("KNOWS").value(), live) << "live pairs via tables";
}

INSTANTIATE_TEST_SUITE_P(Cases, EdgeMergeTest, ::testing::ValuesIn(kEdgeCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace velkor::storage
