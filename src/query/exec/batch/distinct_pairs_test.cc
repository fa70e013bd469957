// DistinctPairs against a plain set of (group, value_key) texts: over values
// of every kind that meet their look-alikes (Integer 1 and Float 1.0, -0.0
// and 0.0, NaNs of other bits, a text that spells a number, a node and its
// id's text, lists of those), in several groups and enough pairs that the
// table grows, each insert is new exactly when the pair's key text is.
#include "query/exec/batch/distinct_pairs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "query/exec/value_key.h"

namespace velkor::query::batch {
namespace {

using core::RuntimeValue;

core::NodeId node_id(uint8_t seed) {
  std::array<uint8_t, core::NodeId::kSize> bytes{};
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(seed * 31 + k);
  return core::NodeId(bytes);
}

RuntimeValue node(uint8_t seed) {
  core::NodeValue value;
  value.id = node_id(seed);
  value.properties.emplace("name", RuntimeValue(std::string("n")));
  return RuntimeValue(std::move(value));
}

double other_nan() {
  uint64_t bits = 0x7ff8000000000123ULL;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

std::vector<RuntimeValue> look_alikes() {
  return {
      RuntimeValue(int64_t{1}),
      RuntimeValue(1.0),
      RuntimeValue(0.0),
      RuntimeValue(-0.0),
      RuntimeValue(int64_t{0}),
      RuntimeValue(std::numeric_limits<double>::quiet_NaN()),
      RuntimeValue(other_nan()),
      RuntimeValue(true),
      RuntimeValue(false),
      RuntimeValue(std::string("1")),
      RuntimeValue(std::string("i:1")),
      RuntimeValue(std::string("")),
      RuntimeValue(std::string("true")),
      node(1),
      node(2),
      RuntimeValue(value_key(node(1))),
      RuntimeValue(core::RuntimeList{RuntimeValue(int64_t{1})}),
      RuntimeValue(core::RuntimeList{RuntimeValue(1.0)}),
      RuntimeValue(core::RuntimeList{}),
      RuntimeValue(core::RelValue{"KNOWS", node_id(1), node_id(2), {}}),
      RuntimeValue(core::RelValue{"KNOWS", node_id(2), node_id(1), {}}),
  };
}

// Inserts through the typed entry the batch executor uses for the value's
// kind, as the Vec kinds hand them over.
bool insert_typed(DistinctPairs& pairs, uint32_t group, const RuntimeValue& value) {
  if (const auto* i = value.get_if<int64_t>()) return pairs.insert_int(group, *i);
  if (const auto* d = value.get_if<double>()) return pairs.insert_float(group, *d);
  if (const auto* b = value.get_if<bool>()) return pairs.insert_bool(group, *b);
  if (const auto* s = value.get_if<std::string>()) return pairs.insert_string(group, *s);
  if (const auto* n = value.get_if<core::NodeValue>()) return pairs.insert_node(group, n->id);
  return pairs.insert_value(group, value);
}

TEST(DistinctPairsTest, NewExactlyWhenTheKeyTextIsNew) {
  const std::vector<RuntimeValue> values = look_alikes();
  DistinctPairs pairs;
  std::set<std::pair<uint32_t, std::string>> seen;
  // Every value three times over, in groups 0..4, alternating the typed and
  // the generic entries.
  for (int round = 0; round < 3; ++round) {
    for (uint32_t group = 0; group < 5; ++group) {
      for (size_t k = 0; k < values.size(); ++k) {
        const bool expected = seen.emplace(group, value_key(values[k])).second;
        const bool typed = (round + k) % 2 == 0;
        const bool got = typed ? insert_typed(pairs, group, values[k]) : pairs.insert_value(group, values[k]);
        EXPECT_EQ(got, expected) << "round " << round << " group " << group << " value " << value_key(values[k]);
      }
    }
  }
}

TEST(DistinctPairsTest, KeepsManyPairsAcrossGrowth) {
  DistinctPairs pairs;
  // 20k Integers in 7 groups, each met twice: the table grows many times.
  for (int pass = 0; pass < 2; ++pass) {
    for (int64_t v = 0; v < 20000; ++v) {
      const auto group = static_cast<uint32_t>(v % 7);
      EXPECT_EQ(pairs.insert_int(group, v * 1000003), pass == 0) << v;
      EXPECT_EQ(pairs.insert_string(group, std::to_string(v)), pass == 0) << v;
    }
  }
  EXPECT_GT(pairs.bytes(), 40000u * 24);
}

}  // namespace
}  // namespace velkor::query::batch
