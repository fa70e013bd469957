// Point reads for callers that never show a node's LSN (NodeLsn::kOmitted)
// give exactly the exact read's answer but for the LSN, wherever the
// versions of an id lie; their records never reach a caller that asks for
// the LSN through the shared caches; and a paged table read then fetches
// one page fewer (the lsn column's).
#include <gtest/gtest.h>

#include "storage/read/partner_fetch.h"
#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;
using testing::props;

// Where the versions of each id lie (lsn in brackets).
enum Case : uint64_t {
  kOneTable = 1,         // older table (11)
  kMemtableNewer,        // older table (12), memtable (500)
  kNewerTable,           // older table (13), newer table (300)
  kNewerTableTombstone,  // older table (14), newer table tombstone (301)
  kMemtableTombstone,    // older table (15), memtable tombstone (501)
  kRelabelled,           // older table Person (16), newer table City (302)
  kAbsent,               // nowhere (inside both tables' key ranges)
  kOlderRowInNewerTable, // older table (18), newer table (5)
  kTombstoneOnly,        // newer table tombstone (303)
  kResurrected,          // older table tombstone (20), newer table (304)
  kMemtableOnly,         // memtable (502)
  kCaseCount,
};

struct Fixture {
  testing::ReadFixture fx;
  Fixture() {
    std::vector<NodeVersion> older_rows;
    for (uint64_t n : {kOneTable, kMemtableNewer, kNewerTable, kNewerTableTombstone, kMemtableTombstone, kRelabelled,
                       kOlderRowInNewerTable}) {
      older_rows.push_back({nid(n), 10 + n, {"Person"}, props({{"age", int64_t(n)}, {"name", "v1"}})});
    }
    older_rows.push_back({nid(kResurrected), 10 + kResurrected, {}, std::nullopt});
    older_rows.push_back({nid(100), 100, {"Person"}, props({{"age", int64_t(100)}})});  // widens the key range
    fx.add_node_table("Person", older_rows);
    fx.add_node_table("Person", {
                                    {nid(kNewerTable), 300, {"Person"}, props({{"age", int64_t(30)}})},
                                    {nid(kNewerTableTombstone), 301, {}, std::nullopt},
                                    {nid(kRelabelled), 302, {"City"}, props({{"pop", int64_t(7)}})},
                                    {nid(kOlderRowInNewerTable), 5, {"Person"}, props({{"age", int64_t(-1)}})},
                                    {nid(kTombstoneOnly), 303, {}, std::nullopt},
                                    {nid(kResurrected), 304, {"Person", "Extra"}, props({{"age", int64_t(40)}})},
                                    {nid(0), 1, {"Person"}, props({})},
                                    {nid(200), 1, {"Person"}, props({})},
                                });
    fx.put_node({nid(kMemtableNewer), 500, {"Person"}, props({{"age", int64_t(50)}})});
    fx.put_node({nid(kMemtableTombstone), 501, {}, std::nullopt});
    fx.put_node({nid(kMemtableOnly), 502, {"Person"}, props({{"age", int64_t(52)}})});
  }
};

std::optional<NodeRecord> without_lsn(std::optional<NodeRecord> record) {
  if (record) record->lsn = 0;
  return record;
}

using Read = std::function<StorageResult<std::optional<NodeRecord>>(const Snapshot&, const core::NodeId&, NodeLsn)>;

const std::vector<std::pair<const char*, Read>>& reads() {
  static const std::vector<std::pair<const char*, Read>> all{
      {"Person", [](const Snapshot& s, const core::NodeId& id, NodeLsn lsn) { return s.lookup_node("Person", id, lsn); }},
      {"City", [](const Snapshot& s, const core::NodeId& id, NodeLsn lsn) { return s.lookup_node("City", id, lsn); }},
      {"any label",
       [](const Snapshot& s, const core::NodeId& id, NodeLsn lsn) { return s.lookup_node_any_label(id, lsn); }},
  };
  return all;
}

// Each case through each read, with tables held whole or read by ranges
// (paged), with and without caches, the LSN-free read first or second on
// shared caches: answers equal the cache-less exact read's, the LSN aside,
// and an exact read always gives the true LSN.
TEST(LsnOmittedLookupTest, AnswersAsTheExactReadButForTheLsn) {
  Fixture f;
  SessionCaches none;
  for (uint64_t threshold : {uint64_t{0}, UINT64_MAX}) {
    for (bool omitted_first : {true, false}) {
      SessionCaches caches = testing::all_caches();
      for (uint64_t n = 0; n < kCaseCount; ++n) {
        for (const auto& [name, read] : reads()) {
          SCOPED_TRACE(::testing::Message() << "id " << n << ", " << name << ", threshold " << threshold
                                            << (omitted_first ? ", omitted first" : ", exact first"));
          auto oracle = f.fx.snapshot(none);
          auto want = read(*oracle, nid(n), NodeLsn::kExact);
          ASSERT_TRUE(want.ok()) << want.error().message();
          for (int round = 0; round < 2; ++round) {
            bool omitted = (round == 0) == omitted_first;
            auto snap = f.fx.snapshot(caches);
            snap->TEST_set_ranged_read_threshold(threshold);
            auto got = read(*snap, nid(n), omitted ? NodeLsn::kOmitted : NodeLsn::kExact);
            ASSERT_TRUE(got.ok()) << got.error().message();
            if (omitted) {
              EXPECT_EQ(without_lsn(*got), without_lsn(*want));
            } else {
              EXPECT_EQ(*got, *want);
            }
          }
        }
      }
    }
  }
}

// A record read without its LSN is held under a key of its own; an exact
// one held serves both kinds of caller.
TEST(LsnOmittedLookupTest, CachedAnswersServeLsnFreeCallersOnly) {
  Fixture f;
  SessionCaches caches = testing::all_caches();
  auto snap = f.fx.snapshot(caches);
  snap->TEST_set_ranged_read_threshold(0);
  ASSERT_TRUE(snap->lookup_node_any_label(nid(kOneTable), NodeLsn::kOmitted).ok());
  EXPECT_FALSE(snap->cached_node_any_label(nid(kOneTable)).has_value());
  auto held = snap->cached_node_any_label(nid(kOneTable), NodeLsn::kOmitted);
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->properties, props({{"age", int64_t(kOneTable)}, {"name", "v1"}}));

  auto exact = snap->lookup_node_any_label(nid(kOneTable));
  ASSERT_TRUE(exact.ok() && *exact);
  EXPECT_EQ((*exact)->lsn, 10 + kOneTable);
  auto again = f.fx.snapshot(caches);
  auto both = again->cached_node_any_label(nid(kOneTable), NodeLsn::kOmitted);
  ASSERT_TRUE(both && *both);
  EXPECT_EQ((*both)->lsn, 10 + kOneTable);
}

// The label-free fetch of expansion partners answers the same, LSN aside.
TEST(LsnOmittedLookupTest, PartnerFetchAnswersAsTheExactOne) {
  Fixture f;
  std::vector<core::NodeId> ids;
  for (uint64_t n = 0; n < kCaseCount; ++n) ids.push_back(nid(n));
  SessionCaches none;
  PartnerNodes want;
  ASSERT_TRUE(fetch_partner_nodes(*f.fx.snapshot(none), std::nullopt, ids, want).ok());
  auto snap = f.fx.snapshot(testing::all_caches());
  snap->TEST_set_ranged_read_threshold(0);
  PartnerNodes got;
  ASSERT_TRUE(fetch_partner_nodes(*snap, std::nullopt, ids, got, NodeLsn::kOmitted).ok());
  for (const core::NodeId& id : ids) {
    ASSERT_TRUE(want.find(id) && got.find(id));
    EXPECT_EQ(without_lsn(*got.find(id)), without_lsn(*want.find(id)));
  }
}

// A table read by ranges, page by page: the LSN-free read fetches the same
// pages but the lsn column's. (Rows enough that the pages lie outside the
// footer's prefetched suffix.)
TEST(LsnOmittedLookupTest, PagedReadSkipsTheLsnPage) {
  testing::ReadFixture fx;
  std::vector<NodeVersion> rows;
  for (uint64_t n = 1; n <= 20000; ++n) {
    uint64_t scrambled = n * 0x9E3779B97F4A7C15ull;
    rows.push_back({nid(n), scrambled >> 8, {"Person"}, props({{"age", int64_t(scrambled >> 40)}})});
  }
  const SstDescriptor table = fx.add_node_table("Person", rows);
  fx.store()->set_small_reads_cheap(true);  // single pages from the first lookup on
  auto table_gets = [&](NodeLsn lsn) {
    SessionCaches caches = testing::all_caches();
    auto snap = fx.snapshot(caches);
    snap->TEST_set_ranged_read_threshold(0);
    fx.store()->clear();
    auto found = snap->lookup_node("Person", nid(5), lsn);
    EXPECT_TRUE(found.ok() && *found);
    size_t count = 0;
    for (const auto& get : fx.store()->gets()) count += get.path.ends_with(table.path) ? 1 : 0;
    return count;
  };
  size_t exact = table_gets(NodeLsn::kExact);
  EXPECT_GT(exact, 2u);
  EXPECT_EQ(table_gets(NodeLsn::kOmitted) + 1, exact);
}

}  // namespace
}  // namespace velkor::storage
