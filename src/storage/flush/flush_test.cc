/*
 * Stages nodes and edges in a writer session, flushes them, and reads the tables, side-car indexes
 * and manifest back from an in-memory store. The fixture's sessions write through a wrapper that
 * can be told to fail, while checks read the memory store beneath it. Two large batches choose
 * endpoints that give back the edge's number, so rows can be checked after sorting. The
 * determinism tests compare table bytes and not paths, and the last tests call the property list,
 * the index encoders and the upload without a session.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "core/tagged_json.h"
#include "storage/flush/level0_flush.h"
#include "storage/flush/sidecar_index.h"
#include "storage/flush/table_upload.h"
#include "storage/manifest/manifest_loader.h"
#include "storage/namespace_paths.h"
#include "storage/session/faulty_store_test_support.h"
#include "storage/session/writer_session.h"
#include "storage/sst/edges/edge_sst_reader.h"
#include "storage/sst/node_sst_reader.h"
#include "storage/sst/node_sst_writer.h"
#include "storage/store/memory_store.h"

namespace velkor::storage {
namespace {

// The number is the first byte of the id, so ids sort by it in tables and posting lists.
core::NodeId id_of(uint8_t n) {
  std::array<uint8_t, 16> bytes{};
  bytes[0] = n;
  return core::NodeId(bytes);
}

// Node n (below 65536) by its first two bytes.
core::NodeId node(uint32_t n) {
  std::array<uint8_t, 16> bytes{};
  // High byte first, so byte order is number order: node(255) is 00 ff and sorts before node(256),
  // which is 01 00.
  bytes[0] = static_cast<uint8_t>(n >> 8);
  bytes[1] = static_cast<uint8_t>(n);
  return core::NodeId(bytes);
}

// GoogleTest makes a new fixture for each test, so each starts with an empty namespace. Members
// are initialised in the order declared and each store is built from the one above it, so
// `memory_`, `faulty_` and `ns_` must keep their order.
class FlushTest : public ::testing::Test {
 protected:
  std::shared_ptr<InMemoryStore> memory_ = InMemoryStore::create();
  std::shared_ptr<FaultyStore> faulty_ = FaultyStore::wrap(memory_);
  NamespaceStore ns_{faulty_, NamespaceLocation{"", "acme"}};
  std::shared_ptr<IoPool> pool_ = IoPool::create(3);

  // Opens another session on the same namespace, so a second call in a test plays the part of a
  // restart or of a rival writer.
  std::unique_ptr<WriterSession> open() { return std::move(WriterSession::open(ns_, pool_).value()); }

  // Reads from the memory store itself, past any fault set on the wrapper. A failed get is
  // recorded as a test failure and gives an empty buffer, so the caller runs on.
  SharedBytes object(const std::string& relative) {
    auto got = memory_->get(object_path_from_text("acme/" + relative));
    EXPECT_TRUE(got.ok()) << relative;
    return make_shared_bytes(got.ok() ? got->bytes : "");
  }

  // The last flag marks a property as indexed: `name` has it and `age` does not, so a node table
  // gets one equality index. The `extra` and `w` staged below are left undeclared.
  static core::Schema schema() {
    core::Schema s;
    core::LabelDef person{"Person", {{"name", core::DataType::of(core::DataType::Kind::kUtf8), true, false, true},
                                     {"age", core::DataType::of(core::DataType::Kind::kInt64), true, false, false}}};
    s.labels.emplace("Person", person);
    s.edge_types.emplace("KNOWS", core::EdgeTypeDef{"KNOWS", "Person", "Person",
                                                    {{"since", core::DataType::of(core::DataType::Kind::kInt64)}}});
    return s;
  }

  // Stages eight entries, four for nodes and four for edges, which take LSNs 1 to 8 in a new
  // namespace. The tests' counts of 8 entries, five tables and next LSN 9 rest on this. A failing
  // ASSERT returns from this helper only, not from the calling test.
  void stage_graph(WriterSession& s) {
    ASSERT_TRUE(s.stage_node_upsert("Person", id_of(1), {{{"name", "ada"}, {"age", 36}}, 1}).ok());
    ASSERT_TRUE(s.stage_node_upsert("Person", id_of(2), {{{"name", "bob"}, {"extra", true}}, 1}).ok());
    ASSERT_TRUE(s.stage_node_upsert("Person", id_of(3), {{{"name", "ada"}}, 1}).ok());
    ASSERT_TRUE(s.stage_node_tombstone(id_of(4)).ok());
    ASSERT_TRUE(s.stage_edge_upsert("KNOWS", id_of(1), id_of(2), {{{"since", 2001}, {"w", 0.5}}, 1}).ok());
    ASSERT_TRUE(s.stage_edge_upsert("KNOWS", id_of(1), id_of(3), {{}, 1}).ok());
    ASSERT_TRUE(s.stage_edge_upsert("KNOWS", id_of(2), id_of(1), {{{"since", 1999}}, 1}).ok());
    ASSERT_TRUE(s.stage_edge_tombstone("LIKES", id_of(3), id_of(1)).ok());
  }
};

// Nothing is committed beforehand, so the flush has to commit the staged batch itself. The order
// expected is the node table, then each edge type by name with its forward table before its
// inverse one; later lines index `ssts` by that order.
TEST_F(FlushTest, WritesOneNodeTableAndEdgeTablesPerTypeAndEmptiesTheWal) {
  auto s = open();
  stage_graph(*s);
  auto flushed = s->flush_memtable(schema());
  ASSERT_TRUE(flushed.ok()) << flushed.error().message();
  const Manifest& m = flushed->manifest;
  EXPECT_EQ(m.version, 2u);  // one version for the batch, one for the flush
  EXPECT_TRUE(m.wal_segments.empty());
  EXPECT_EQ(m.schema, schema());
  ASSERT_EQ(m.ssts.size(), 5u);
  std::vector<std::pair<SstKind, std::string>> kinds;
  for (const SstDescriptor& d : m.ssts) kinds.emplace_back(d.kind, d.scope);
  EXPECT_EQ(kinds, (std::vector<std::pair<SstKind, std::string>>{{SstKind::kNodes, ""},
                                                                 {SstKind::kEdgesFwd, "KNOWS"},
                                                                 {SstKind::kEdgesInv, "KNOWS"},
                                                                 {SstKind::kEdgesFwd, "LIKES"},
                                                                 {SstKind::kEdgesInv, "LIKES"}}));
  EXPECT_EQ(load_manifest(ns_)->manifest, m);
  EXPECT_TRUE(s->memtable().empty());
  EXPECT_TRUE(s->memtable_view()->empty());

  // The node table reads back under the definition it was written with.
  const SstDescriptor& nodes = m.ssts[0];
  // Tombstones are rows too: three live nodes and the tombstone of node 4 make four.
  EXPECT_EQ(nodes.row_count, 4u);
  EXPECT_EQ(std::get<NodesStats>(nodes.kind_specific).tombstone_count, 1u);
  // Searching backwards from position 0 is a prefix test: it gives 0 only when the path starts
  // with this text.
  EXPECT_EQ(nodes.path.rfind("sst/level0/", 0), 0u);
  auto reader = open_node_sst(core::LabelDef{}, object(nodes.path));
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  auto row = find_node_in_sst(*reader, {}, id_of(2).bytes(), m.label_dict.names(), "Person");
  ASSERT_TRUE(row.ok()) << row.error().message();
  ASSERT_TRUE(std::holds_alternative<NodeRowLive>(*row));
  // The undeclared `extra` comes back beside the declared `name`, and `age`, which this node never
  // had, stays absent.
  EXPECT_EQ(std::get<NodeRowLive>(*row).properties, (core::PropertyMap{{"extra", true}, {"name", "bob"}}));

  // Side-car indexes: equality index of the indexed `name`, label index.
  ASSERT_EQ(nodes.equality_property_indices.size(), 1u);
  // Nodes 1 and 3 share the name "ada", so three live nodes give two distinct values.
  EXPECT_EQ(nodes.equality_property_indices[0].distinct_values, 2u);
  EXPECT_EQ(*object(nodes.equality_property_indices[0].path),
            encode_equality_property_index({{"ada", {id_of(1), id_of(3)}}, {"bob", {id_of(2)}}}));
  EXPECT_TRUE(nodes.unique_property_indices.empty());
  ASSERT_TRUE(nodes.label_index.has_value());
  // Three postings and not four, as the tombstone of node 4 carries no label.
  EXPECT_EQ(nodes.label_index->posting_count, 3u);
  EXPECT_EQ(*object(nodes.label_index->path), encode_label_index({{0, {id_of(1), id_of(2), id_of(3)}}}));
  // Per-label statistics: age held by one of three Person nodes.
  ASSERT_EQ(nodes.per_label_property_stats.size(), 3u);  // age, extra, name
  const PerLabelPropertyStat& age = nodes.per_label_property_stats[0];
  EXPECT_EQ(age.property, "age");
  EXPECT_EQ(age.null_count, 2u);
  EXPECT_EQ(age.min->integer, 36);
  EXPECT_TRUE(age.ndv_estimate.has_value());

  // Edge tables: forward by (src, dst), inverse by (dst, src).
  auto fwd = open_edge_sst(object(m.ssts[1].path));
  ASSERT_TRUE(fwd.ok()) << fwd.error().message();
  auto inv = open_edge_sst(object(m.ssts[2].path));
  ASSERT_TRUE(inv.ok());
  // Keyed by destination, the edges 1 to 2, 1 to 3 and 2 to 1 become (2, 1), (3, 1) and (1, 2),
  // which sort to the list expected below. The first byte of each id is enough, as `id_of` leaves
  // the others zero.
  std::vector<std::pair<uint8_t, uint8_t>> inverse_pairs;
  auto scanned = scan_edge_sst(*inv);
  ASSERT_TRUE(scanned.ok());
  for (const ScannedEdge& e : *scanned) inverse_pairs.emplace_back(e.key[0], e.partner[0]);
  EXPECT_EQ(inverse_pairs, (std::vector<std::pair<uint8_t, uint8_t>>{{1, 2}, {2, 1}, {3, 1}}));
  // A type with nothing but a tombstone still gets its tables, with the delete kept as a row.
  auto likes = scan_edge_sst(*open_edge_sst(object(m.ssts[3].path)));
  ASSERT_EQ(likes->size(), 1u);
  EXPECT_TRUE((*likes)[0].tombstone);
  // Three forward edges leave from two sources, nodes 1 and 2, hence two keys.
  EXPECT_EQ(std::get<EdgesStats>(m.ssts[1].kind_specific).key_count, 2u);

  // Reopening replays nothing and continues the LSNs after the tables.
  auto reopened = open();
  EXPECT_TRUE(reopened->memtable().empty());
  // Starting again at 1 would give new writes lower LSNs than the rows already in the tables.
  EXPECT_EQ(reopened->next_lsn(), 9u);
}

// A memtable past the size at which tables are encoded one edge type after
// another (the node table beside them): every table comes out whole and in
// the listed order, and reads back with every row.
TEST_F(FlushTest, LargeMemtableFlushesEveryRowOfEveryTable) {
  auto s = open();
  constexpr uint32_t kNodes = 2048;
  constexpr uint32_t kEdgesA = (uint32_t{1} << 22) - 1000;  // with the nodes and B's: past 1 << 22
  constexpr uint32_t kEdgesB = 3000;
  // Four bytes, high byte first, so ids sort by number. It hides the two-byte helper of the same
  // name, and `number` below undoes it.
  auto node = [](uint32_t n) {
    std::array<uint8_t, 16> bytes{};
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    return core::NodeId(bytes);
  };
  for (uint32_t n = 0; n < kNodes; ++n) {
    ASSERT_TRUE(s->stage_node_upsert("Person", node(n), {{{"age", static_cast<int64_t>(n)}}, 1}).ok());
  }
  for (uint32_t e = 0; e < kEdgesA; ++e) {
    // Each e gives a different pair, so no upsert replaces another and the row count must be
    // kEdgesA. The last one, 4193303, runs from node 1047 to node 2047, which is still a staged
    // node.
    ASSERT_TRUE(s->stage_edge_upsert("A", node(e % kNodes), node(e / kNodes), {{}, 1}).ok());
  }
  for (uint32_t e = 0; e < kEdgesB; ++e) {
    // The ends are swapped here: 3000 edges leave from nodes 0 and 1 only, but reach all 2048
    // nodes.
    ASSERT_TRUE(s->stage_edge_upsert("B", node(e / kNodes), node(e % kNodes), {{}, 1}).ok());
  }
  auto flushed = s->flush_memtable(core::Schema{});
  ASSERT_TRUE(flushed.ok()) << flushed.error().message();
  const Manifest& m = flushed->manifest;
  std::vector<std::tuple<SstKind, std::string, uint64_t>> tables;
  for (const SstDescriptor& d : m.ssts) tables.emplace_back(d.kind, d.scope, d.row_count);
  EXPECT_EQ(tables, (std::vector<std::tuple<SstKind, std::string, uint64_t>>{{SstKind::kNodes, "", kNodes},
                                                                            {SstKind::kEdgesFwd, "A", kEdgesA},
                                                                            {SstKind::kEdgesInv, "A", kEdgesA},
                                                                            {SstKind::kEdgesFwd, "B", kEdgesB},
                                                                            {SstKind::kEdgesInv, "B", kEdgesB}}));
  EXPECT_EQ(load_manifest(ns_)->manifest, m);
  auto nodes = open_node_sst(core::LabelDef{}, object(m.ssts[0].path));
  ASSERT_TRUE(nodes.ok()) << nodes.error().message();
  auto row = find_node_in_sst(*nodes, {}, node(kNodes - 1).bytes(), m.label_dict.names(), "Person");
  ASSERT_TRUE(row.ok() && std::holds_alternative<NodeRowLive>(*row));
  EXPECT_EQ(std::get<NodeRowLive>(*row).properties, (core::PropertyMap{{"age", int64_t{kNodes - 1}}}));
  auto number = [](const IdBytes& id) {
    return (uint32_t{id[0]} << 24) | (uint32_t{id[1]} << 16) | (uint32_t{id[2]} << 8) | uint32_t{id[3]};
  };
  // A's inverse table: every edge once, by (destination, source) ascending.
  auto a_inverse = scan_edge_sst(*open_edge_sst(object(m.ssts[2].path)));
  ASSERT_TRUE(a_inverse.ok());
  ASSERT_EQ(a_inverse->size(), kEdgesA);
  uint64_t previous = 0;
  for (size_t i = 0; i < a_inverse->size(); ++i) {
    const ScannedEdge& e = (*a_inverse)[i];
    // Edge k runs from node k % kNodes to node k / kNodes.
    const uint64_t k = uint64_t{number(e.key)} * kNodes + number(e.partner);
    // With exactly kEdgesA rows, numbers that keep rising and stay below kEdgesA can neither skip
    // nor repeat an edge. The first row is let off the comparison because its number may be 0,
    // which is not above the starting value of `previous`.
    ASSERT_TRUE(k < kEdgesA && (i == 0 || k > previous)) << i;
    previous = k;
  }
  auto b_inverse = scan_edge_sst(*open_edge_sst(object(m.ssts[4].path)));
  ASSERT_TRUE(b_inverse.ok());
  ASSERT_EQ(b_inverse->size(), kEdgesB);
  // B's edge 0 joins node 0 to itself, so node 0 is the lowest destination.
  EXPECT_EQ(std::vector<uint8_t>((*b_inverse)[0].key.begin(), (*b_inverse)[0].key.begin() + 4),
            (std::vector<uint8_t>{0, 0, 0, 0}));
  auto reopened = open();
  EXPECT_TRUE(reopened->memtable().empty());
  // Each staged entry, node or edge, takes one LSN, and the next one follows.
  EXPECT_EQ(reopened->next_lsn(), uint64_t{kNodes} + kEdgesA + kEdgesB + 1);
}

// An edge type large enough to have its texts filled in by ranges at once:
// each row gets its own declared text and overflow text.
TEST_F(FlushTest, EdgeTextsOfALargeTypeStayWithTheirRows) {
  auto s = open();
  constexpr uint32_t kNodes = 1024;
  constexpr uint32_t kEdges = 150000;
  for (uint32_t e = 0; e < kEdges; ++e) {
    core::PropertyMap properties;
    // Multiples of 3 get the declared `since` and multiples of 5 the undeclared `w`, so there are
    // rows with both texts (e = 15), with one (3 or 5) and with neither (1).
    if (e % 3 == 0) properties.emplace("since", int64_t{e});
    if (e % 5 == 0) properties.emplace("w", int64_t{e});
    ASSERT_TRUE(s->stage_edge_upsert("A", node(e % kNodes), node(e / kNodes), {properties, 1}).ok());
  }
  core::Schema schema;
  schema.edge_types.emplace("A", core::EdgeTypeDef{"A", "Person", "Person",
                                                   {{"since", core::DataType::of(core::DataType::Kind::kInt64)}}});
  auto flushed = s->flush_memtable(schema);
  ASSERT_TRUE(flushed.ok()) << flushed.error().message();
  // No node was staged, so the first table is A's forward one.
  auto forward = *open_edge_sst(object(flushed->manifest.ssts[0].path));
  auto edges = scan_edge_sst(forward);
  auto since = decode_property_stream(forward, "since");
  auto overflow = decode_property_stream(forward, "__overflow_json");
  ASSERT_TRUE(edges.ok() && since.ok() && since->has_value() && overflow.ok() && overflow->has_value());
  ASSERT_EQ(edges->size(), kEdges);
  // A stream must have a slot for each row, even for an edge without the text; otherwise index i
  // would not mean the same edge in all three lists.
  ASSERT_EQ((*since)->size(), kEdges);
  ASSERT_EQ((*overflow)->size(), kEdges);
  for (size_t i = 0; i < kEdges; ++i) {
    const IdBytes& src = (*edges)[i].key;
    const IdBytes& dst = (*edges)[i].partner;
    // Rows are sorted by source and then destination, so row 1 is not edge 1 but the edge from
    // node 0 to node 1, number 1 * 1024 + 0 = 1024. The expected texts follow from that number, so
    // a text that slipped to a neighbouring row is noticed.
    const uint32_t e = ((uint32_t{dst[0]} << 8) | dst[1]) * kNodes + ((uint32_t{src[0]} << 8) | src[1]);
    ASSERT_EQ((**since)[i], e % 3 == 0 ? std::optional<std::string>(std::to_string(e)) : std::nullopt) << i;
    ASSERT_EQ((**overflow)[i],
              e % 5 == 0 ? std::optional<std::string>("{\"w\":" + std::to_string(e) + "}") : std::nullopt)
        << i;
  }
}

// A type that declares no property keeps a list of overflow texts only when
// some edge has one: a rare text among many empty maps lands with its own
// edge, and a type of empty maps and tombstones reads back with none.
TEST_F(FlushTest, RareOverflowTextsOfAnUndeclaredTypeStayWithTheirRows) {
  auto s = open();
  constexpr uint32_t kEdges = 5000;
  std::map<std::pair<IdBytes, IdBytes>, std::optional<std::string>> want;  // forward (key, partner) -> text
  for (uint32_t e = 0; e < kEdges; ++e) {
    // Sources are 0 to 96 and destinations 100 to 151, so the two never overlap, and each e has
    // its own pair.
    const core::NodeId src = node(e % 97), dst = node(e / 97 + 100);
    core::PropertyMap few;
    // Six of the 5000 edges match: 3, 1000, 1997, 2994, 3991 and 4988. Edge 1000, from node 30 to
    // node 110, must come back with {"w":1000}.
    if (e % 997 == 3) few.emplace("w", int64_t{e});
    ASSERT_TRUE(s->stage_edge_upsert("FEW", src, dst, {few, 1}).ok());
    want[{src.bytes(), dst.bytes()}] = few.empty() ? std::nullopt : std::optional<std::string>("{\"w\":" + std::to_string(e) + "}");
    // The same pairs under a second type, each seventh one a tombstone. Tombstones keep their
    // rows, so its tables also hold kEdges rows.
    if (e % 7 == 0) {
      ASSERT_TRUE(s->stage_edge_tombstone("NONE", src, dst).ok());
    } else {
      ASSERT_TRUE(s->stage_edge_upsert("NONE", src, dst, {{}, 1}).ok());
    }
  }
  auto flushed = s->flush_memtable(core::Schema{});
  ASSERT_TRUE(flushed.ok()) << flushed.error().message();
  size_t tables = 0;
  for (const SstDescriptor& d : flushed->manifest.ssts) {
    if (d.kind != SstKind::kEdgesFwd && d.kind != SstKind::kEdgesInv) continue;
    ++tables;
    const bool inverse = d.kind == SstKind::kEdgesInv;
    auto table = *open_edge_sst(object(d.path));
    auto edges = scan_edge_sst(table);
    auto overflow = decode_property_stream(table, "__overflow_json");
    ASSERT_TRUE(edges.ok() && overflow.ok()) << d.path;
    ASSERT_EQ(edges->size(), kEdges) << d.path;
    // A stream of no text at all may be left out.
    const std::vector<std::optional<std::string>> texts =
        overflow->has_value() ? **overflow : std::vector<std::optional<std::string>>(kEdges);
    ASSERT_EQ(texts.size(), kEdges) << d.path;
    for (size_t i = 0; i < kEdges; ++i) {
      const auto& edge = (*edges)[i];
      // `want` is keyed by source and destination, which an inverse row holds the other way round,
      // so they are swapped before the lookup.
      const auto pair = inverse ? std::make_pair(edge.partner, edge.key) : std::make_pair(edge.key, edge.partner);
      const std::optional<std::string> text = d.scope == "FEW" ? want.at(pair) : std::nullopt;
      ASSERT_EQ(texts[i], text) << d.path << " " << i;
    }
  }
  // Without this count the loop would pass even if the manifest listed no edge table. Two types
  // with two directions each make four.
  EXPECT_EQ(tables, 4u);
}

// The tables of a flush depend on its entries alone: the same batch flushed
// into two namespaces gives tables of the same bytes, though the large
// type's sorts and property streams are shared out over the pool's threads
// (and its overflow stream is large enough for a threaded compressor).
TEST(FlushDeterminismTest, TwoFlushesOfTheSameBatchGiveEqualTables) {
  constexpr uint32_t kNodes = 4096;
  constexpr uint32_t kEdges = 450000;
  auto node = [](uint32_t n) {
    std::array<uint8_t, 16> bytes{};
    // The multiplier is odd, so the product modulo 2^32 differs for each n and no two nodes share
    // an id. Neighbouring numbers land far apart, so the staging order is not the key order and
    // the flush has real sorting to do.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>((n * 2654435761u) >> (24 - 8 * i));
    bytes[15] = static_cast<uint8_t>(n);
    return core::NodeId(bytes);
  };
  // Each call has its own store, session and pool, so the two flushes share nothing but the staged
  // data.
  auto flush_into = [&](const std::shared_ptr<InMemoryStore>& store) {
    NamespaceStore ns{store, NamespaceLocation{"", "acme"}};
    auto s = std::move(WriterSession::open(ns, IoPool::create(4)).value());
    for (uint32_t n = 0; n < kNodes; ++n) {
      // EXPECT and not ASSERT, because ASSERT needs a function that returns void and this one
      // returns the tables.
      EXPECT_TRUE(s->stage_node_upsert("Person", node(n), {{{"age", static_cast<int64_t>(n)}}, 1}).ok());
    }
    for (uint32_t e = 0; e < kEdges; ++e) {
      core::PropertyMap properties{{"w", int64_t{e}}, {"note", "edge-" + std::to_string(e * 7919u)}};
      EXPECT_TRUE(s->stage_edge_upsert("A", node(e % kNodes), node(e / kNodes), {properties, 1}).ok());
    }
    EXPECT_TRUE(s->commit_batch().ok());
    auto flushed = s->flush_memtable(core::Schema{});
    EXPECT_TRUE(flushed.ok()) << flushed.error().message();
    std::vector<std::string> tables;
    // Only the bytes are collected: each packaged table gets a new id, so the paths differ even
    // when the tables are equal.
    for (const SstDescriptor& d : flushed->manifest.ssts) {
      auto got = store->get(object_path_from_text("acme/" + d.path));
      EXPECT_TRUE(got.ok()) << d.path;
      tables.push_back(got.ok() ? got->bytes : "");
    }
    return tables;
  };
  const std::vector<std::string> first = flush_into(InMemoryStore::create());
  const std::vector<std::string> second = flush_into(InMemoryStore::create());
  ASSERT_EQ(first.size(), 3u);
  // Keeps the batch honest: if the forward table shrank to 8 MiB or less, the test could pass
  // without the large streams it is meant to cover.
  EXPECT_GT(first[1].size(), size_t{8} << 20);
  // Compared inside EXPECT_TRUE so that a mismatch prints the table's number and not megabytes of
  // table bytes.
  for (size_t t = 0; t < first.size(); ++t) EXPECT_TRUE(first[t] == second[t]) << "table " << t;
}

// A memtable large enough to be grouped in key ranges at once, with a
// node table of several row groups made on helper threads: flushed with a
// pool of one thread and with one of many, the tables are the same bytes.
TEST(FlushDeterminismTest, OneThreadAndManyGiveEqualTables) {
  constexpr uint32_t kNodes = 150000;
  constexpr uint32_t kEdges = 60000;
  auto node = [](uint32_t n) {
    std::array<uint8_t, 16> bytes{};
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>((n * 2654435761u) >> (24 - 8 * i));
    bytes[15] = static_cast<uint8_t>(n);
    return core::NodeId(bytes);
  };
  auto flush_into = [&](size_t threads) {
    auto store = InMemoryStore::create();
    NamespaceStore ns{store, NamespaceLocation{"", "acme"}};
    auto s = std::move(WriterSession::open(ns, IoPool::create(threads)).value());
    for (uint32_t n = 0; n < kNodes; ++n) {
      // Nodes 4, 17, 30 and so on are tombstones. They still take rows, which is why the node
      // table is expected to count all kNodes.
      if (n % 13 == 4) {
        EXPECT_TRUE(s->stage_node_tombstone(node(n)).ok());
        continue;
      }
      core::PropertyMap properties{{"age", static_cast<int64_t>(n % 97)}, {"name", "p" + std::to_string(n * 7919u)}};
      EXPECT_TRUE(s->stage_node_upsert(n % 3 ? "Person" : "Place", node(n), {properties, 1}).ok());
    }
    for (uint32_t e = 0; e < kEdges; ++e) {
      core::PropertyMap properties{{"w", int64_t{e}}};
      // Odd e go to A and even e to B, 30000 each, and each edge has its own source, so none
      // replaces another. Edge 4 leaves from node 4, a tombstone: staging an edge does not ask for
      // live ends.
      EXPECT_TRUE(s->stage_edge_upsert(e % 2 ? "A" : "B", node(e % kNodes), node(e * 31 % kNodes), {properties, 1}).ok());
    }
    EXPECT_TRUE(s->commit_batch().ok());
    auto flushed = s->flush_memtable(core::Schema{});
    EXPECT_TRUE(flushed.ok()) << flushed.error().message();
    std::vector<std::string> tables;
    for (const SstDescriptor& d : flushed->manifest.ssts) {
      auto got = store->get(object_path_from_text("acme/" + d.path));
      EXPECT_TRUE(got.ok()) << d.path;
      tables.push_back(got.ok() ? got->bytes : "");
      EXPECT_EQ(d.row_count, d.kind == SstKind::kNodes ? kNodes : kEdges / 2) << d.path;
    }
    return tables;
  };
  const std::vector<std::string> alone = flush_into(1);
  const std::vector<std::string> spread = flush_into(8);
  ASSERT_EQ(alone.size(), 5u);
  for (size_t t = 0; t < alone.size(); ++t) EXPECT_TRUE(alone[t] == spread[t]) << "table " << t;
}

TEST_F(FlushTest, FlushWithTheSessionsOwnSchemaAfterStaging) {
  auto s = open();
  // A first flush makes schema() the session's own.
  ASSERT_TRUE(s->stage_node_upsert("Person", id_of(9), {{{"name", "cy"}}, 1}).ok());
  ASSERT_TRUE(s->flush_memtable(schema()).ok());
  ASSERT_EQ(s->manifest().manifest.schema, schema());
  const size_t before = s->manifest().manifest.ssts.size();
  // Left uncommitted on purpose: this makes the flush commit first, and that commit is what the
  // test is about.
  stage_graph(*s);
  // The commit inside the flush replaces the manifest the schema comes from.
  auto flushed = s->flush_memtable(s->manifest().manifest.schema);
  ASSERT_TRUE(flushed.ok()) << flushed.error().message();
  EXPECT_EQ(flushed->manifest.schema, schema());
  ASSERT_EQ(flushed->manifest.ssts.size(), before + 5);
  // The new node table is laid out by that schema: `name` is declared and
  // indexed, so it has an equality index over its two values.
  const SstDescriptor* nodes = nullptr;
  // The first flush left a node table of one row, so a count of 4 singles out the new one. The
  // pointer leads into `flushed` and holds only as long as that does.
  for (const SstDescriptor& d : flushed->manifest.ssts) {
    if (d.kind == SstKind::kNodes && d.row_count == 4) nodes = &d;
  }
  ASSERT_NE(nodes, nullptr);
  ASSERT_EQ(nodes->equality_property_indices.size(), 1u);
  EXPECT_EQ(*object(nodes->equality_property_indices[0].path),
            encode_equality_property_index({{"ada", {id_of(1), id_of(3)}}, {"bob", {id_of(2)}}}));
}

TEST_F(FlushTest, ReopenAfterFlushPutsSnapshotEntriesBackWithTheirLsns) {
  // The setting is taken up when the session opens, as the check after `unsetenv` shows, so the
  // variable is needed only around that call. Removing it at once keeps it from the later reopen
  // and from other tests in this process.
  setenv("VELKOR_MEMTABLE_SNAPSHOT_EVERY", "1", 1);
  auto s = open();
  unsetenv("VELKOR_MEMTABLE_SNAPSHOT_EVERY");
  ASSERT_EQ(s->settings().snapshot_every, 1u);
  stage_graph(*s);
  ASSERT_TRUE(s->commit_batch().ok());  // writes the snapshot file at LSN 8
  // Taken before the flush empties the memtable, as the record of what must come back.
  auto committed = s->memtable_view();
  ASSERT_TRUE(s->flush_memtable(schema()).ok());
  // The flush leaves the snapshot file alone, so its entries come back,
  // with the LSNs the table rows carry.
  auto reopened = open();
  EXPECT_EQ(reopened->memtable().size(), committed->size());
  EXPECT_EQ(reopened->take_snapshot().find(MemKey::node(id_of(2)))->lsn, committed->find(MemKey::node(id_of(2)))->lsn);
  // The returned entries keep LSNs 1 to 8 and are not counted as new writes, so the next one is
  // still 9.
  EXPECT_EQ(reopened->next_lsn(), 9u);
  EXPECT_EQ(reopened->manifest().manifest.ssts.size(), 5u);
}

TEST_F(FlushTest, EmptyFlushWritesNothing) {
  auto s = open();
  // Counted after opening, so a put made while opening does not enter the comparison.
  int puts = faulty_->puts();
  auto flushed = s->flush_memtable(schema());
  ASSERT_TRUE(flushed.ok());
  // A new namespace is at version 0, so an empty flush must not commit a manifest either.
  EXPECT_EQ(flushed->manifest.version, 0u);
  EXPECT_EQ(faulty_->puts(), puts);
}

TEST_F(FlushTest, FailedFlushKeepsEveryEntryForALaterFlush) {
  auto s = open();
  stage_graph(*s);
  ASSERT_TRUE(s->commit_batch().ok());
  // Refuses only the edge tables' puts; other objects still go through, so the flush breaks off
  // part-way. The batch was committed before this, so its WAL segment is already stored.
  faulty_->fail_when([](const FaultyStore::Call& c) { return c.is_put && c.path_has(".csr"); });
  auto failed = s->flush_memtable(schema());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), StorageError::Kind::kObjectStore);
  EXPECT_EQ(s->memtable().size(), 8u);
  EXPECT_NE(s->take_snapshot().find(MemKey::node(id_of(1))), nullptr);
  // The segment must stay listed: no manifest names a table with these entries yet, so a restart
  // could recover them only from the WAL.
  EXPECT_EQ(s->manifest().manifest.wal_segments.size(), 1u);
  faulty_->heal();
  auto flushed = s->flush_memtable(schema());
  ASSERT_TRUE(flushed.ok()) << flushed.error().message();
  // Five and not more: nothing from the failed attempt is listed beside the tables of the second.
  EXPECT_EQ(flushed->manifest.ssts.size(), 5u);
  EXPECT_TRUE(s->memtable().empty());
}

TEST_F(FlushTest, NewerWriterFencesTheOlderFlush) {
  auto older = open();
  stage_graph(*older);
  ASSERT_TRUE(older->commit_batch().ok());
  // Opening a second session raises the namespace's epoch from 0 to 1, which is what refuses the
  // older flush; its entries are sound and must stay in its memtable.
  auto newer = open();
  auto fenced = older->flush_memtable(schema());
  ASSERT_FALSE(fenced.ok());
  EXPECT_EQ(fenced.error().message(), "writer fenced: local epoch 0, current epoch 1");
  EXPECT_EQ(older->memtable().size(), 8u);
  // The newer writer recovered the committed batch and flushes it.
  EXPECT_EQ(newer->memtable().size(), 8u);
  ASSERT_TRUE(newer->flush_memtable(schema()).ok());
}

TEST_F(FlushTest, EdgePropertiesSplitIntoDeclaredTextsAndOverflow) {
  auto s = open();
  stage_graph(*s);
  auto flushed = s->flush_memtable(schema());
  ASSERT_TRUE(flushed.ok());
  auto fwd = *open_edge_sst(object(flushed->manifest.ssts[1].path));
  auto since = decode_property_stream(fwd, "since");
  auto overflow = decode_property_stream(fwd, "__overflow_json");
  ASSERT_TRUE(since.ok() && since->has_value()) << (since.ok() ? "" : since.error().message());
  ASSERT_TRUE(overflow.ok() && overflow->has_value());
  // The rows are the edges (1, 2), (1, 3) and (2, 1). A declared value is stored as its bare text,
  // the undeclared `w` as a JSON object in the overflow stream, and an edge without a text gives
  // no value, not an empty string.
  EXPECT_EQ(**since, (std::vector<std::optional<std::string>>{"2001", std::nullopt, "1999"}));
  EXPECT_EQ(**overflow, (std::vector<std::optional<std::string>>{"{\"w\":0.5}", std::nullopt, std::nullopt}));
}

// Records this session encoded lend their property text to the tables;
// records from elsewhere (as a replayed WAL gives them) are decoded and
// encoded again. Both must give the same table bytes, with and without
// declared properties, and node tables of several row groups too.
TEST_F(FlushTest, EncodedAndReplayedRecordsFlushToTheSameTables) {
  for (bool declared : {false, true}) {
    const core::Schema flush_schema = declared ? schema() : core::Schema{};
    auto s = open();
    stage_graph(*s);
    // Five rows more than one row group holds, so the table needs a second. The leading 0x80 puts
    // these ids after the four of `stage_graph`, and the number in the last four bytes keeps them
    // in order of i.
    for (uint32_t i = 0; i < kNodeRowGroupRows + 5; ++i) {
      std::array<uint8_t, 16> bytes{};
      bytes[0] = 0x80;
      for (int b = 0; b < 4; ++b) bytes[15 - b] = static_cast<uint8_t>(i >> (8 * b));
      ASSERT_TRUE(s->stage_node_upsert("Person", core::NodeId(bytes), {{{"n", int64_t{i}}, {"t", "x"}}, 1}).ok());
    }
    ASSERT_TRUE(s->commit_batch().ok());
    Memtable replayed;
    for (auto it = s->memtable().map().begin(); it.valid(); it.next()) {
      const MemEntry& e = it.value();
      // Makes sure the session's puts are of the kind that lends its text; otherwise both sides
      // could take the same path and equal bytes would show nothing. The copies keep their LSNs
      // because table rows carry them.
      ASSERT_TRUE(e.value.is_tombstone() || e.value.canonical());
      (void)replayed.insert(it.key(), e.lsn,
                            e.value.is_put() ? MemValue::put(make_record_bytes(std::string(e.value.record())))
                                             : MemValue::tombstone());
    }
    auto other_store = InMemoryStore::create();
    NamespaceStore other{other_store, NamespaceLocation{"", "acme"}};
    auto o = std::move(WriterSession::open(other, pool_).value());
    // Called directly, since staging the entries in the second session would encode them there and
    // lose their replayed form.
    auto theirs = write_l0_ssts(other, pool_.get(), flush_schema, o->identity(), o->manifest(), replayed.map());
    ASSERT_TRUE(theirs.ok()) << theirs.error().message();
    auto ours = s->flush_memtable(flush_schema);
    ASSERT_TRUE(ours.ok()) << ours.error().message();
    // This namespace keeps the tables of the earlier rounds first.
    const auto& b = theirs->manifest.ssts;
    ASSERT_GE(ours->manifest.ssts.size(), b.size());
    // Each round adds five tables, so in the second round the last five of ten are the ones to
    // compare.
    const std::vector<SstDescriptor> a(ours->manifest.ssts.end() - static_cast<std::ptrdiff_t>(b.size()),
                                       ours->manifest.ssts.end());
    for (size_t i = 0; i < a.size(); ++i) {
      auto got = other_store->get(object_path_from_text("acme/" + b[i].path));
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*object(a[i].path), got->bytes) << declared << " table " << i;
      EXPECT_EQ(a[i].row_count, b[i].row_count);
      EXPECT_EQ(a[i].per_label_property_stats.size(), b[i].per_label_property_stats.size());
    }
  }
}

TEST(IndexedPropertyListTest, FirstIndexedDefinitionPerNameInNameOrder) {
  core::Schema s;
  auto prop = [](std::string name, core::DataType::Kind kind, bool unique, bool indexed) {
    return core::PropertyDefRepr{std::move(name), core::DataType::of(kind), true, unique, indexed};
  };
  // B's `a` is not indexed, so it is passed over and C's is taken. Both A and B index `z`; A's
  // definition wins by label name, although B was added first.
  s.labels["B"] = {"B", {prop("z", core::DataType::Kind::kInt64, true, true), prop("a", core::DataType::Kind::kUtf8, false, false)}};
  s.labels["A"] = {"A", {prop("z", core::DataType::Kind::kUtf8, false, true)}};
  s.labels["C"] = {"C", {prop("a", core::DataType::Kind::kBool, true, true)}};
  auto list = indexed_property_list(s);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "a");
  EXPECT_EQ(list[0].data_type.kind, core::DataType::Kind::kBool);
  // C declares `a` unique, yet the list entry is expected without that flag.
  EXPECT_FALSE(list[0].unique);
  EXPECT_EQ(list[1].name, "z");
  EXPECT_EQ(list[1].data_type.kind, core::DataType::Kind::kUtf8);  // label A sorts first
}

TEST(SidecarIndexTest, GoldenLayouts) {
  std::array<uint8_t, 16> bytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  core::NodeId id(bytes);
  std::string unique = encode_unique_property_index({{"a", id}});
  // Two little-endian 8-byte numbers, both 1, then the text and the raw id: 8 + 8 + 1 + 16 = 33
  // bytes. The length 17 is given because the literal contains zero bytes, and without it the
  // string would end at the first.
  EXPECT_EQ(unique, std::string("\x01\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0a", 17) +
                        std::string(reinterpret_cast<const char*>(bytes.data()), 16));
  EXPECT_EQ(encode_label_index({{3, {id_of(1), id_of(2)}}}).size(), 52u);
  // Three ids take 48 of the 91 bytes and the texts 3, which leaves 40 for counts and lengths.
  EXPECT_EQ(encode_equality_property_index({{"x", {id_of(1), id_of(2)}}, {"yz", {id_of(3)}}}).size(), 91u);
  std::string order = encode_label_index({{10, {id_of(1)}}, {9, {id_of(1)}}});
  // The labels are given as 10 and 9 but come out ascending, so the first byte after the leading 8
  // belongs to label 9.
  EXPECT_EQ(order[8], 9);
}

TEST(TableUploadTest, SizesPickSinglePutBufferedPutOrMultipart) {
  auto memory = InMemoryStore::create();
  struct Case {
    size_t size;
    bool create_only;
  };
  // One byte below the limit, the limit itself, and two full parts with 7 bytes over for a short
  // third. The first two sizes fix the boundary: an object of exactly kSinglePutLimit bytes no
  // longer counts as small.
  for (Case c : {Case{kSinglePutLimit - 1, true}, Case{kSinglePutLimit, false}, Case{kUploadPartSize * 2 + 7, false}}) {
    ObjectPath path = object_path_from_text("t/" + std::to_string(c.size));
    SharedBytes bytes = make_shared_bytes(std::string(c.size, 'x'));
    ASSERT_TRUE(upload_sst_object(*memory, path, bytes).ok());
    EXPECT_EQ(memory->head(path)->size, c.size);
    // Small objects are created only if absent; larger ones overwrite.
    EXPECT_EQ(upload_sst_object(*memory, path, bytes).ok(), !c.create_only);
  }
}

}  // namespace
}  // namespace velkor::storage
