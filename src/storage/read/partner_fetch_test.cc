// Label-free partner fetches, which read the ids not yet in memory on
// several threads: every answer (and every error) equals the one-by-one
// lookups of a separate snapshot, whatever the caches hold.
#include <gtest/gtest.h>

#include "storage/read/partner_fetch.h"
#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::nid;
using testing::props;

// Ids 0..299 spread over three tables that hold several versions of some
// ids (a newer table row, a tombstone over a live row, a live row over a
// tombstone), and memtable versions over all of them.
struct Fixture {
  testing::ReadFixture fx;
  Fixture() {
    std::vector<testing::NodeVersion> old_rows, mid_rows, new_rows;
    for (uint64_t i = 0; i < 300; ++i) {
      std::string label = i % 3 == 0 ? "City" : "Person";
      old_rows.push_back({nid(i), 10 + i, {label}, props({{"age", int64_t(i)}})});
      if (i % 5 == 0) mid_rows.push_back({nid(i), 1000 + i, {label}, std::nullopt});
      if (i % 7 == 0) new_rows.push_back({nid(i), 2000 + i, {"Person"}, props({{"age", int64_t(i + 1)}})});
    }
    fx.add_node_table("Person", old_rows);
    fx.add_node_table("Person", mid_rows);
    fx.add_node_table("City", new_rows);
    fx.put_node({nid(4), 5000, {}, std::nullopt});
    fx.put_node({nid(301), 5001, {"Person"}, props({{"age", int64_t(1)}})});
    fx.put_node({nid(10), 5002, {"City"}, props({})});
  }
};

std::vector<core::NodeId> asked() {
  std::vector<core::NodeId> out;
  for (uint64_t i = 0; i < 310; i += 1) out.push_back(nid(i));
  for (uint64_t i = 0; i < 310; i += 3) out.push_back(nid(i));  // repeats
  out.push_back(nid(3, 0xff));                                    // past every table
  return out;
}

void expect_matches_lookups(const Snapshot& snap, const Snapshot& oracle, std::span<const core::NodeId> ids) {
  PartnerNodes nodes;
  ASSERT_TRUE(fetch_partner_nodes(snap, std::nullopt, ids, nodes).ok());
  EXPECT_EQ(nodes.size(), sorted_unique_ids(ids).size());
  for (const core::NodeId& id : ids) {
    ASSERT_NE(nodes.find(id), nullptr) << core::format_node_id(id);
    EXPECT_EQ(*nodes.find(id), oracle.lookup_node_any_label(id).value()) << core::format_node_id(id);
  }
}

TEST(PartnerFetchAnyLabel, ColdWarmAndCachelessFetchesMatchLookups) {
  Fixture f;
  std::vector<core::NodeId> ids = asked();
  auto oracle = f.fx.snapshot(SessionCaches{});
  // Every cache shared between the snapshots: the first fetch reads
  // everything, the second half from memory, the third all of it.
  SessionCaches caches = testing::all_caches();
  auto partly = f.fx.snapshot(caches);
  std::vector<core::NodeId> half(ids.begin(), ids.begin() + ids.size() / 2);
  for (size_t i = 0; i < half.size(); i += 2) (void)partly->lookup_node_any_label(half[i]).value();
  expect_matches_lookups(*partly, *oracle, half);
  expect_matches_lookups(*f.fx.snapshot(caches), *oracle, ids);
  expect_matches_lookups(*f.fx.snapshot(caches), *oracle, ids);
  // No caches at all: one after the other on this thread.
  expect_matches_lookups(*f.fx.snapshot(SessionCaches{}), *oracle, ids);
  // Single ids.
  for (uint64_t i : {0, 4, 10, 35, 301, 305}) {
    std::vector<core::NodeId> one{nid(i)};
    expect_matches_lookups(*f.fx.snapshot(testing::all_caches()), *oracle, one);
  }
}

TEST(PartnerFetchAnyLabel, AFailingTableGivesTheLookupsError) {
  Fixture f;
  // The newest table goes missing: every id its key range spans fails.
  const SstDescriptor& lost = f.fx.manifest().ssts.back();
  ASSERT_TRUE(f.fx.store()->delete_object(object_path(f.fx.ns().location, {lost.path})).ok());
  std::vector<core::NodeId> ids = asked();
  auto oracle = f.fx.snapshot(SessionCaches{});
  std::optional<std::string> expected;
  for (const core::NodeId& id : sorted_unique_ids(ids)) {
    auto found = oracle->lookup_node_any_label(id);
    if (!found.ok()) {
      expected = found.error().message();
      break;
    }
  }
  ASSERT_TRUE(expected.has_value());
  for (const SessionCaches& caches : {testing::all_caches(), SessionCaches{}}) {
    PartnerNodes nodes;
    auto fetched = fetch_partner_nodes(*f.fx.snapshot(caches), std::nullopt, ids, nodes);
    ASSERT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.error().message(), *expected);
  }
}

}  // namespace
}  // namespace velkor::storage
