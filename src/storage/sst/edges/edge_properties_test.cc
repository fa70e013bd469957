/*
 * Tests the merging of overflow and declared values, first on hand-made streams, where precedence
 * and errors are easy to see, then on streams decoded from an encoded edge table.
 */
#include "storage/sst/edges/edge_properties.h"

#include <gtest/gtest.h>

#include "storage/sst/edges/edge_sst_reader.h"
#include "storage/sst/edges/edge_sst_test_support.h"

namespace velkor::storage {
namespace {

using core::PropertyValue;

TEST(EdgeProperties, DeclaredStreamsOverrideTheOverflowMap) {
  using Texts = std::vector<std::optional<std::string>>;
  // Row 0 of "since" is empty so that the overflow value shows through; rows 1 and 2 hold a plain
  // number and a tagged date.
  std::vector<DeclaredStream> streams = {
      {"since", Texts{std::nullopt, "2001", "{\"$date\":3}"}},
      {"w", Texts{"0.5"}},  // shorter than the table: later rows have no value
  };
  auto row0 = decode_edge_properties(std::string_view("{\"since\":\"x\",\"note\":\"n\"}"), streams, 0).value();
  EXPECT_EQ(row0, (core::PropertyMap{{"note", "n"}, {"since", "x"}, {"w", 0.5}}));
  // Both sources have "since" here, and the declared 2001 must replace "x".
  auto row1 = decode_edge_properties(std::string_view("{\"since\":\"x\"}"), streams, 1).value();
  EXPECT_EQ(row1.at("since"), PropertyValue(int64_t{2001}));
  // Row 2 lies past the end of "w", which must count as no value and not as an error.
  EXPECT_EQ(decode_edge_properties(std::nullopt, streams, 2).value().at("since"), PropertyValue(core::Date{3}));
  EXPECT_TRUE(decode_edge_properties(std::nullopt, {}, 7).value().empty());
}

// A bad declared value gives an invariant error with name and row, a bad overflow text the Json
// kind.
TEST(EdgeProperties, FailuresNameTheirCase) {
  std::vector<DeclaredStream> bad = {{"since", std::vector<std::optional<std::string>>{"nope"}}};
  auto declared = decode_edge_properties(std::nullopt, bad, 0);
  ASSERT_FALSE(declared.ok());
  // rfind with position 0 makes this a prefix test, leaving the parser's own wording free.
  EXPECT_EQ(declared.error().message().rfind("invariant violation: edge declared property 'since' decode at idx 0: ", 0), 0u)
      << declared.error().message();
  // Valid JSON, but an array and not a property map.
  auto overflow = decode_edge_properties(std::string_view("[1]"), {}, 0);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().kind(), StorageError::Kind::kJson);
}

TEST(EdgeProperties, RoundTripThroughAnEdgeTable) {
  using testing::edge;
  using testing::id_of;
  std::vector<EdgeSstRecord> records;
  for (int i = 0; i < 3000; ++i) {
    EdgeSstRecord r = edge(id_of(1), id_of(0, i));
    // Only the last row has a tag and only odd rows have overflow text, so row 2999 has both, row
    // 1 only overflow and row 0 neither.
    r.properties.push_back(i == 2999 ? std::optional<std::string>("\"last\"") : std::nullopt);
    if (i % 2) r.overflow_json = "{\"i\":" + std::to_string(i) + "}";
    records.push_back(r);
  }
  auto bytes = encode_edge_sst(testing::layout({"tag"}), records).value().bytes;
  auto reader = open_edge_sst(make_shared_bytes(bytes)).value();
  auto tag = decode_property_stream(reader, "tag").value();
  auto overflow = decode_property_stream(reader, "__overflow_json").value();
  ASSERT_TRUE(tag && overflow);
  std::vector<DeclaredStream> streams = {{"tag", *tag}};
  // The view points into the decoded overflow rows, which outlive the call.
  auto at = [&](uint64_t row) {
    const auto& o = (*overflow)[row];
    return decode_edge_properties(o ? std::optional<std::string_view>(*o) : std::nullopt, streams, row).value();
  };
  EXPECT_EQ(at(2999), (core::PropertyMap{{"i", int64_t{2999}}, {"tag", "last"}}));
  EXPECT_TRUE(at(0).empty());
  EXPECT_EQ(at(1), (core::PropertyMap{{"i", int64_t{1}}}));
}

}  // namespace
}  // namespace velkor::storage
