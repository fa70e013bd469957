// The degrees side-cars a flush writes beside its edge tables, and the
// degrees a cold count reads from them: equal to a count made here from the
// staged edges, read without touching the table's Partners section, and
// ignored (the degrees then counted from the Partners section, still equal
// to the model's) when the side-car is missing, damaged, cut, or whole but
// not the table's.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/test_support.h"
#include "storage/namespace_paths.h"
#include "storage/read/adjacency_degrees.h"
#include "storage/read/read_test_support.h"
#include "storage/session/writer_session.h"
#include "storage/sst/edges/edge_degrees_file.h"
#include "storage/sst/edges/edge_sst_reader.h"
#include "storage/store/memory_store.h"

namespace velkor::storage {
namespace {

using testing::nid;
using testing::props;

using core::testing::events;

// A node of the random graphs. A third of the ids differ in the last byte of
// their high half as well: a partner after such an id takes 17 bytes in a
// split block, so tables hold blocks of both encodings.
core::NodeId node(uint64_t n) {
  std::array<uint8_t, 16> bytes = nid(n).bytes();
  if (n % 3 == 0) bytes[7] = static_cast<uint8_t>(1 + n % 200);
  return core::NodeId(bytes);
}

class EdgeDegreesFlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = InMemoryStore::create();
    counting_ = std::make_shared<testing::CountingStore>(store_);
    session_ = WriterSession::open(NamespaceStore{counting_, NamespaceLocation{"", "acme"}}).value();
  }

  // `count` distinct random edges among `nodes` nodes (fixed seed, a hub
  // among them, some self-loops), committed and flushed; the model keeps
  // them by direction.
  void flush_random_edges(size_t count, uint64_t nodes) {
    std::mt19937_64 rng(23);
    std::set<std::pair<uint64_t, uint64_t>> pairs;
    for (uint64_t n = 1; n <= nodes / 4; ++n) pairs.emplace(1, n);  // node 1 is a hub
    for (uint64_t n = 2; n <= 40; n += 3) pairs.emplace(n, n);
    while (pairs.size() < count) pairs.emplace(rng() % nodes + 1, rng() % nodes + 1);
    for (const auto& [a, b] : pairs) {
      ASSERT_TRUE(session_->stage_edge_upsert("KNOWS", node(a), node(b), WriteInput{props({}), 1}).ok());
      out_[node(a)].insert(node(b));
      in_[node(b)].insert(node(a));
    }
    ASSERT_TRUE(session_->commit_batch().ok());
    ASSERT_TRUE(session_->flush_memtable(core::Schema{}).ok());
  }

  // The manifest's edge tables with a side-car in the store: (table, side-car).
  std::vector<std::pair<ObjectPath, ObjectPath>> tables_with_sidecars() {
    std::vector<std::pair<ObjectPath, ObjectPath>> out;
    for (const SstDescriptor& d : session_->manifest().manifest.ssts) {
      auto relative = edge_degrees_path(d.path);
      if (!relative) continue;
      ObjectPath path = object_path(NamespaceLocation{"", "acme"}, {*relative});
      if (store_->get(path).ok()) out.emplace_back(object_path(NamespaceLocation{"", "acme"}, {d.path}), path);
    }
    return out;
  }

  // The degrees a cold snapshot (empty caches, as a newly opened client
  // has) reads.
  std::optional<NodeDegrees> cold_degrees(EdgeDirection direction, bool decode) {
    SessionCaches caches = testing::all_caches();
    Snapshot snap(session_->take_snapshot(), caches);
    auto read = read_node_degrees(snap, "KNOWS", direction, decode);
    EXPECT_TRUE(read.ok()) << read.error().message();
    return read.ok() ? read.value() : std::nullopt;
  }

  // Compares with the model: every node with a partner, its partner count,
  // and (decoded) the nodes among their own partners.
  void expect_model(const std::optional<NodeDegrees>& got, EdgeDirection direction, bool decode) {
    ASSERT_TRUE(got.has_value());
    const auto& model = direction == EdgeDirection::kOut ? out_ : in_;
    std::vector<core::NodeId> nodes;
    std::vector<uint32_t> degrees;
    std::vector<uint32_t> loops;
    uint64_t edges = 0;
    for (const auto& [key, partners] : model) {
      if (partners.count(key)) loops.push_back(static_cast<uint32_t>(nodes.size()));
      nodes.push_back(key);
      degrees.push_back(static_cast<uint32_t>(partners.size()));
      edges += partners.size();
    }
    EXPECT_EQ(got->nodes, nodes);
    EXPECT_EQ(got->degrees, degrees);
    EXPECT_EQ(got->edge_count, edges);
    if (decode) {
      EXPECT_EQ(got->self_loops, loops);
    }
  }

  std::shared_ptr<InMemoryStore> store_;
  std::shared_ptr<testing::CountingStore> counting_;
  std::unique_ptr<WriterSession> session_;
  std::map<core::NodeId, std::set<core::NodeId>> out_;
  std::map<core::NodeId, std::set<core::NodeId>> in_;
};

// The cold read takes the side-car, the table's Keys and Offsets and its
// head, and not one byte of its Partners section.
TEST_F(EdgeDegreesFlushTest, ColdDegreesComeFromTheSidecarNotThePartners) {
  flush_random_edges(40000, 6000);
  const auto tables = tables_with_sidecars();
  ASSERT_EQ(tables.size(), 2u);
  for (EdgeDirection direction : {EdgeDirection::kOut, EdgeDirection::kIn}) {
    for (bool decode : {false, true}) {
      const uint64_t read_before = events("adjacency.degrees_sidecar_read");
      counting_->clear();
      expect_model(cold_degrees(direction, decode), direction, decode);
      EXPECT_EQ(events("adjacency.degrees_sidecar_read"), read_before + 1);
      size_t sidecar_gets = 0;
      for (const auto& [table, sidecar] : tables) {
        const std::string bytes = store_->get(table).value().bytes;
        EdgeSstReader frame = open_edge_sst(make_shared_bytes(std::string(bytes))).value();
        const SectionEntry* partners = find_edge_section(frame, SectionKind::kPartners);
        ASSERT_NE(partners, nullptr);
        for (const testing::CountingStore::Get& get : counting_->gets()) {
          if (get.path == sidecar.text()) ++sidecar_gets;
          if (get.path != table.text()) continue;
          ASSERT_TRUE(get.range.has_value()) << "the whole table was read";
          const uint64_t start = get.range->suffix ? bytes.size() - get.range->start : get.range->start;
          const uint64_t end = get.range->end.value_or(bytes.size());
          EXPECT_TRUE(end <= partners->offset || start >= partners->offset + partners->length)
              << "a get of [" << start << ", " << end << ") reads the Partners section";
        }
      }
      EXPECT_EQ(sidecar_gets, 1u);
    }
  }
}

// Missing, damaged (a flipped byte), cut, or whole but not the table's (the
// other direction's side-car; a degree moved from one key to another; a
// degree larger than its block), each with its checksum made again: the
// degrees are counted from the Partners section and equal the model's.
TEST_F(EdgeDegreesFlushTest, MissingDamagedCutOrWrongSidecarIsIgnored) {
  flush_random_edges(3000, 400);
  const auto tables = tables_with_sidecars();
  ASSERT_EQ(tables.size(), 2u);
  std::vector<std::string> original;
  for (const auto& [table, sidecar] : tables) original.push_back(store_->get(sidecar).value().bytes);

  // The side-car re-encoded with its degrees passed through `change`.
  auto rewritten = [](const std::string& bytes, auto change) {
    auto view = decode_edge_degrees(bytes);
    EXPECT_TRUE(view.has_value());
    std::vector<uint32_t> degrees;
    for (uint64_t k = 0; k < view->binding.key_count; ++k) degrees.push_back(view->degree(k));
    std::vector<uint32_t> loops;
    for (uint64_t i = 0; i < view->self_loop_count; ++i) loops.push_back(view->self_loop(i));
    change(degrees);
    return encode_edge_degrees(view->binding, degrees, loops, view->repeated_partner);
  };
  enum class Harm { kMissing, kFlippedByte, kCut, kOtherTables, kDegreeMoved, kDegreeTooLarge };
  for (Harm harm : {Harm::kMissing, Harm::kFlippedByte, Harm::kCut, Harm::kOtherTables, Harm::kDegreeMoved,
                    Harm::kDegreeTooLarge}) {
    for (size_t t = 0; t < tables.size(); ++t) {
      const ObjectPath& path = tables[t].second;
      std::string bytes = original[t];
      ASSERT_TRUE(store_->delete_object(path).ok());
      switch (harm) {
        case Harm::kMissing:
          continue;
        case Harm::kFlippedByte:
          bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
          break;
        case Harm::kCut:
          bytes.resize(bytes.size() - 4);
          break;
        case Harm::kOtherTables:
          bytes = original[1 - t];
          break;
        case Harm::kDegreeMoved: {
          // One more partner for a key whose partners all have a zero high
          // half (each then takes 9 bytes: the block has no room for
          // another), one fewer for the next key of more than one.
          const bool forward = path.text().find("-edges-fwd-") != std::string::npos;
          const auto& model = forward ? out_ : in_;
          size_t to = 0;
          for (auto it = model.begin(); it != model.end(); ++it, ++to) {
            if (std::all_of(it->second.begin(), it->second.end(), [](const core::NodeId& p) { return p.high() == 0; })) break;
          }
          ASSERT_LT(to, model.size());
          bytes = rewritten(bytes, [to](std::vector<uint32_t>& d) {
            size_t from = 0;
            while (from < d.size() && (from == to || d[from] < 2)) ++from;
            ASSERT_LT(from, d.size());
            --d[from];
            ++d[to];
          });
          break;
        }
        case Harm::kDegreeTooLarge:
          bytes = rewritten(bytes, [](std::vector<uint32_t>& d) { d.back() += 1000; });
          break;
      }
      ASSERT_TRUE(store_->put(path, bytes).ok());
    }
    for (EdgeDirection direction : {EdgeDirection::kOut, EdgeDirection::kIn}) {
      for (bool decode : {false, true}) {
        const uint64_t read_before = events("adjacency.degrees_sidecar_read");
        const uint64_t ignored_before = events("adjacency.degrees_sidecar_ignored");
        expect_model(cold_degrees(direction, decode), direction, decode);
        EXPECT_EQ(events("adjacency.degrees_sidecar_read"), read_before) << static_cast<int>(harm);
        EXPECT_EQ(events("adjacency.degrees_sidecar_ignored"), ignored_before + (harm == Harm::kMissing ? 0 : 1))
            << static_cast<int>(harm);
      }
    }
  }
}

// A table holding a tombstone gets no side-car; a type of two tables is not
// answered by degrees at all.
TEST_F(EdgeDegreesFlushTest, TablesWithTombstonesGetNone) {
  flush_random_edges(300, 100);
  EXPECT_EQ(tables_with_sidecars().size(), 2u);
  const auto& [a, partners] = *out_.begin();
  ASSERT_TRUE(session_->stage_edge_tombstone("KNOWS", a, *partners.begin()).ok());
  ASSERT_TRUE(session_->commit_batch().ok());
  ASSERT_TRUE(session_->flush_memtable(core::Schema{}).ok());
  EXPECT_EQ(tables_with_sidecars().size(), 2u);  // the first flush's two tables only
  EXPECT_FALSE(cold_degrees(EdgeDirection::kOut, true).has_value());
}

TEST(EdgeDegreesFileTest, NamesFollowTheTableAndStopAtTheSegmentLimit) {
  EXPECT_EQ(edge_degrees_file_name("0190-edges-fwd-KNOWS.csr"), "0190-edges-fwd-KNOWS.degrees.bin");
  EXPECT_EQ(edge_degrees_path("sst/level0/0190-edges-inv-KNOWS.csr"), "sst/level0/0190-edges-inv-KNOWS.degrees.bin");
  EXPECT_FALSE(edge_degrees_file_name("0190-nodes.parquet").has_value());
  EXPECT_FALSE(edge_degrees_file_name("sst/0190-edges-fwd-KNOWS.csr").has_value());
  // A table name that fits the limit whose side-car name would not.
  const std::string near_limit = "0190-edges-fwd-" + std::string(255 - 19, 'T') + ".csr";
  ASSERT_EQ(near_limit.size(), 255u);
  EXPECT_FALSE(edge_degrees_file_name(near_limit).has_value());
}

// Every single flipped byte and every cut of a small side-car is refused by
// its frame; the bytes as written read back.
TEST(EdgeDegreesFileTest, EveryFlipAndCutIsRefused) {
  const EdgeDegreesBinding binding{3, 6, 11, 22, 33};
  const std::vector<uint32_t> degrees = {1, 3, 2};
  const std::vector<uint32_t> loops = {0, 2};
  const std::string bytes = encode_edge_degrees(binding, degrees, loops, false);
  auto view = decode_edge_degrees(bytes);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->binding, binding);
  EXPECT_FALSE(view->repeated_partner);
  ASSERT_EQ(view->self_loop_count, 2u);
  EXPECT_EQ(view->self_loop(1), 2u);
  EXPECT_EQ(view->degree(1), 3u);
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (uint8_t bit : {0x01, 0x80}) {
      std::string flipped = bytes;
      flipped[i] = static_cast<char>(flipped[i] ^ bit);
      EXPECT_FALSE(decode_edge_degrees(flipped).has_value()) << "byte " << i;
    }
  }
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(decode_edge_degrees(bytes.substr(0, n)).has_value()) << n;
  // Whole but not well formed: a self-loop past the keys, or out of order.
  EXPECT_FALSE(decode_edge_degrees(encode_edge_degrees(binding, degrees, std::vector<uint32_t>{3}, false)));
  EXPECT_FALSE(decode_edge_degrees(encode_edge_degrees(binding, degrees, std::vector<uint32_t>{2, 0}, false)));
}

}  // namespace
}  // namespace velkor::storage
