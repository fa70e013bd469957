// Presence of partner nodes, checked against the node lookups (the oracle):
// memtable versions, Bloom side-cars, the label-index side-car (decided
// without a lookup where it can), and partner fetches in id order.
#include <gtest/gtest.h>

#include "storage/flush/sidecar_index.h"
#include "storage/read/partner_fetch.h"
#include "storage/read/partner_presence.h"
#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::nid;
using testing::props;

// The even ids 0..998 in one node table with a label index: 500 is a City,
// the others Persons.
struct Fixture {
  testing::ReadFixture fx;
  Fixture() {
    std::vector<testing::NodeVersion> rows;
    std::map<uint32_t, std::vector<core::NodeId>> index;
    for (uint64_t i = 0; i < 1000; i += 2) {
      std::string label = i == 500 ? "City" : "Person";
      rows.push_back({nid(i), 10 + i, {label}, props({{"age", int64_t(i)}})});
      index[fx.label_id(label)].push_back(nid(i));
    }
    SstDescriptor& table = fx.add_node_table("Person", rows);
    std::string name = core::format_node_id(table.id) + "-nodes.labelidx.bin";
    std::string bytes = encode_label_index(index);
    std::string path = sst_relative_path(name);
    (void)fx.store()->put(object_path(fx.ns().location, {path}), bytes);
    table.label_index = LabelIndexDescriptor{path, bytes.size(), index.size(), 500, {}};
    // Memtable: 2 deleted, 1001 created (Person), 4 relabelled City.
    fx.put_node({nid(2), 5000, {}, std::nullopt});
    fx.put_node({nid(1001), 5001, {"Person"}, props({})});
    fx.put_node({nid(4), 5002, {"City"}, props({})});
  }
};

std::vector<core::NodeId> ids() {
  std::vector<core::NodeId> out;
  for (uint64_t i = 0; i < 1010; ++i) out.push_back(nid(i));
  out.push_back(nid(3, 0xff));
  return sorted_unique_ids(out);
}

TEST(PartnerPresence, AgreesWithLookupsUnderALabelAndUnderAny) {
  Fixture f;
  auto snap = f.fx.snapshot(testing::all_caches());
  auto oracle = f.fx.snapshot(testing::all_caches());
  const std::vector<core::NodeId> probe = ids();
  for (std::optional<std::string_view> label : {std::optional<std::string_view>("Person"),
                                                std::optional<std::string_view>("City"),
                                                std::optional<std::string_view>("Nobody"),
                                                std::optional<std::string_view>()}) {
    auto present = partners_present(*snap, probe, label);
    ASSERT_TRUE(present.ok());
    for (size_t i = 0; i < probe.size(); ++i) {
      bool expected = label ? oracle->lookup_node(*label, probe[i]).value().has_value()
                            : oracle->lookup_node_any_label(probe[i]).value().has_value();
      EXPECT_EQ(present.value()[i], expected) << (label ? *label : "any") << " " << core::format_node_id(probe[i]);
    }
  }
}

TEST(PartnerPresence, SideCarsDecideWithoutReadingTheNodeTable) {
  Fixture f;
  auto snap = f.fx.snapshot(testing::all_caches());
  const std::vector<core::NodeId> probe = ids();
  auto decided = partner_presence(*snap, probe, "Person").value();
  // Every id the table holds is decided but City 500 (asked as a Person),
  // which only a lookup can tell from a Person without its label row.
  std::vector<uint64_t> undecided;
  for (uint64_t i = 0; i < 1000; i += 2) {
    if (!decided[i]) undecided.push_back(i);
  }
  EXPECT_EQ(undecided, std::vector<uint64_t>{500});
  EXPECT_EQ(decided[10], std::optional(true));   // in the label index
  EXPECT_EQ(decided[2], std::optional(false));   // deleted in the memtable
  EXPECT_EQ(decided[4], std::optional(false));   // relabelled in the memtable
  for (const auto& get : f.fx.store()->gets()) {
    EXPECT_FALSE(get.path.ends_with(".parquet")) << get.path;
  }
}

TEST(PartnerPresence, DamagedLabelIndexIsAnError) {
  Fixture f;
  const SstDescriptor& table = f.fx.manifest().ssts.front();
  ObjectPath path = object_path(f.fx.ns().location, {table.label_index->path});
  std::string bytes = f.fx.store()->get(path).value().bytes;
  std::swap(bytes[20], bytes[36]);  // the first two ids' first bytes: out of order
  bytes[20] = '\xff';
  ASSERT_TRUE(f.fx.store()->put(path, bytes).ok());
  auto snap = f.fx.snapshot(testing::all_caches());
  auto present = partners_present(*snap, ids(), "Person");
  ASSERT_FALSE(present.ok());
  EXPECT_NE(present.error().message().find("label index"), std::string::npos) << present.error().message();
}

TEST(PartnerFetch, NodesInIdOrderMatchLookups) {
  Fixture f;
  auto snap = f.fx.snapshot(testing::all_caches());
  std::vector<core::NodeId> asked{nid(8), nid(2), nid(8), nid(7), nid(1001), nid(500)};
  for (std::optional<std::string_view> label : {std::optional<std::string_view>("Person"),
                                                std::optional<std::string_view>()}) {
    PartnerNodes nodes;
    ASSERT_TRUE(fetch_partner_nodes(*snap, label, asked, nodes).ok());
    EXPECT_EQ(nodes.size(), 5u);
    for (const core::NodeId& id : asked) {
      auto expected = label ? snap->lookup_node(*label, id).value() : snap->lookup_node_any_label(id).value();
      ASSERT_NE(nodes.find(id), nullptr);
      EXPECT_EQ(*nodes.find(id), expected);
    }
    EXPECT_EQ(nodes.find(nid(9)), nullptr);
  }
}

}  // namespace
}  // namespace velkor::storage
