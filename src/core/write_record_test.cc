/*
 * Pins the JSON text of write records, the values decoded from it and the wording and position of
 * errors. Encoding is checked against literal text, decoding against tables of inputs, and the two
 * together by round trips. Further tests cover values the encoder must refuse, the projected
 * decode compared with the whole decode, and label lookup by name. The sample properties and their
 * two texts are shared by several tests.
 */
#include "core/write_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "core/tagged_json.h"

namespace velkor::core {
namespace {

// This map and the two texts below describe the same data and must change together; the texts list
// "age" before "name", as the encoder does.
const PropertyMap kAda{{"age", 36}, {"name", "Ada"}};
constexpr char kNodeText[] = "{\"properties\":{\"age\":36,\"name\":\"Ada\"},\"schema_version\":2,\"labels\":[0,3]}";
constexpr char kEdgeText[] = "{\"properties\":{\"age\":36,\"name\":\"Ada\"},\"schema_version\":2}";

// Returns "ok" on success, so a table entry that wrongly decodes shows up as a plain text
// mismatch.
std::string node_error(std::string_view text) {
  auto r = decode_node_json(text);
  return r.ok() ? "ok" : r.error().to_string();
}

TEST(WriteRecord, EncodesTheDocumentedBytes) {
  EXPECT_EQ(*encode_node_json(NodeWriteRecord{kAda, 2, {0, 3}}), kNodeText);
  EXPECT_EQ(*encode_edge_json(EdgeWriteRecord{kAda, 2}), kEdgeText);
  // Default members are written out too, although the decoder would accept a text without them.
  EXPECT_EQ(*encode_node_json(NodeWriteRecord{}), "{\"properties\":{},\"schema_version\":0,\"labels\":[]}");
  // The largest value of both integer types must appear in full decimal digits, with no sign or
  // exponent.
  EXPECT_EQ(*encode_node_json(NodeWriteRecord{{}, std::numeric_limits<uint64_t>::max(),
                                              {std::numeric_limits<uint32_t>::max()}}),
            "{\"properties\":{},\"schema_version\":18446744073709551615,\"labels\":[4294967295]}");
}

TEST(WriteRecord, DecodesObjectAndPositionalForms) {
  const NodeWriteRecord ada{kAda, 2, {0, 3}};
  struct Case {
    const char* text;
    NodeWriteRecord expected;
  };
  // Beside the plain object, the inputs cover reordered members, both empty forms, an array that
  // stops before the labels, whitespace between tokens, an unknown member with nested content, and
  // repeated labels, which are kept as 7, 7, 3.
  const Case cases[] = {
      {kNodeText, ada},
      {"{\"labels\":[0,3],\"schema_version\":2,\"properties\":{\"name\":\"Ada\",\"age\":36}}", ada},
      {"{}", NodeWriteRecord{}},
      {"[]", NodeWriteRecord{}},
      {"[{},3]", NodeWriteRecord{{}, 3, {}}},
      {" [ {\"age\":36,\"name\":\"Ada\"} , 2 , [0,3] ] \n", ada},
      {"{\"extra\":[1,{\"a\":[]}],\"labels\":[7,7,3]}", NodeWriteRecord{{}, 0, {7, 7, 3}}},
      {"{\"schema_version\":18446744073709551615}",
       NodeWriteRecord{{}, std::numeric_limits<uint64_t>::max(), {}}},
      {"{\"labels\":[4294967295]}", NodeWriteRecord{{}, 0, {4294967295u}}},
  };
  for (const Case& c : cases) {
    auto got = decode_node_json(c.text);
    // Stops the test here, because the next line reads the result's value, which exists only on
    // success.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.expected) << c.text;
  }

  auto edge = decode_edge_json(kEdgeText);
  ASSERT_TRUE(edge.ok());
  EXPECT_EQ(*edge, (EdgeWriteRecord{kAda, 2}));
  // An edge has no labels field, so the member is skipped as unknown and the version after it is
  // still read.
  EXPECT_EQ(*decode_edge_json("{\"labels\":[1],\"schema_version\":4}"), (EdgeWriteRecord{{}, 4}));
  EXPECT_EQ(*decode_edge_json("[]"), EdgeWriteRecord{});
}

TEST(WriteRecord, NodeDecodeErrors) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Columns tell how far the reader had got: the repeated "labels" key ends at byte 21, and that
  // is where its error points. 2^64 no longer fits an integer and is reported as floating point,
  // whereas 2^32 is still an integer, just out of range for a label. An extra array element and a
  // bare trailing comma give different messages.
  const Case cases[] = {
      {"{\"x\":[1,}", "expected value at line 1 column 9"},
      {"{\"labels\":[],\"labels\":[1]}", "duplicate field `labels` at line 1 column 21"},
      {"{\"schema_version\":1.0}", "invalid type: floating point `1.0`, expected u64 at line 1 column 21"},
      {"{\"schema_version\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {"{\"schema_version\":\"1\"}", "invalid type: string \"1\", expected u64 at line 1 column 21"},
      {"{\"schema_version\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 38"},
      {"{\"labels\":[4294967296]}", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"{\"labels\":[-1]}", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {"{\"labels\":[1.5]}", "invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
      {"{\"labels\":null}", "invalid type: null, expected a sequence at line 1 column 14"},
      {"{\"properties\":null}", "invalid type: null, expected a map at line 1 column 18"},
      {"null", "invalid type: null, expected struct NodeWriteRecord at line 1 column 4"},
      {"3", "invalid type: integer `3`, expected struct NodeWriteRecord at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct NodeWriteRecord at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[{},3,[],1]", "trailing characters at line 1 column 10"},
      {"[{},3,[],]", "trailing comma at line 1 column 10"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{\"properties\":{\"a\":\"\xff\"}}", "property `a`: invalid unicode code point at line 1 column 22"},
  };
  for (const Case& c : cases) EXPECT_EQ(node_error(c.text), c.expected) << c.text;
  // A newline after the record is whitespace and is accepted, unlike the x in "{}x" above.
  EXPECT_EQ(node_error(std::string(kNodeText) + "\n"), "ok");

  // The edge form has only two positions, so a third element fails even though it is an empty
  // array; the error points at its opening bracket, byte 7.
  EXPECT_EQ(decode_edge_json("[{},3,[]]").error().to_string(), "trailing characters at line 1 column 7");
  EXPECT_EQ(decode_edge_json("true").error().to_string(),
            "invalid type: boolean `true`, expected struct EdgeWriteRecord at line 1 column 4");
}

// Wraps the integer 1 in `levels` lists, one inside the other; zero levels would give the bare
// integer.
PropertyValue nested_lists(int levels) {
  PropertyValue v = 1;
  for (int i = 0; i < levels; ++i) v = PropertyValue(PropertyList{std::move(v)});
  return v;
}

TEST(WriteRecord, RefusesValuesThatWouldNotReadBack) {
  // The record object and its property map take two levels: 62 lists fit.
  const NodeWriteRecord fits{{{"deep", nested_lists(62)}}, 1, {}};
  auto text = encode_node_json(fits);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*decode_node_json(*text), fits);

  // One list more goes over the limit: the message's 128 levels are the record's 2 plus 2 for each
  // of the 63 lists. By the same count, 62 lists reach 126.
  auto too_deep = encode_node_json(NodeWriteRecord{{{"deep", nested_lists(63)}}, 1, {}});
  EXPECT_EQ(too_deep.error().kind(), CoreError::Kind::kType);
  EXPECT_EQ(too_deep.error().text(),
            "property `deep`: value nested too deeply (128 open arrays and objects, at most 127)");

  // The valid property "a" and the finite element 0 come first, so the message has to name the
  // right property and the zero-based index of the bad element.
  auto nan = encode_edge_json(EdgeWriteRecord{
      {{"a", 1}, {"emb", std::vector<float>{0.5f, std::numeric_limits<float>::infinity()}}}, 0});
  EXPECT_EQ(nan.error().text(), "property `emb`: vector element 1 is not finite (inf)");
  auto scale = encode_node_json(
      NodeWriteRecord{{{"q", VecI8{{1}, std::numeric_limits<float>::quiet_NaN()}}}, 0, {}});
  EXPECT_EQ(scale.error().text(), "property `q`: int8 vector scale is not finite (NaN)");
}

// Text the reader would refuse ("invalid unicode code point") is refused
// when the record is encoded, wherever it sits.
TEST(WriteRecord, RefusesTextThatIsNotUtf8) {
  // The literal is split because b is a hex digit and would otherwise be taken into the \xA0
  // escape.
  const std::string bare_nbsp = "a\xA0" "b";  // what a mis-decoded "\_" leaves
  // The bad bytes sit in a text, in a list element, in a nested map's key and in a property name.
  // The last message has no property prefix, since the name itself is what cannot be shown. The
  // encoded surrogate yields three replacement characters, one for each of its bytes.
  const std::pair<PropertyMap, std::string> cases[] = {
      {{{"d", bare_nbsp}}, "property `d`: text is not valid UTF-8 (byte 0xA0 at offset 1 of \"a\xEF\xBF\xBD" "b\")"},
      {{{"l", PropertyList{"ok", "\xED\xA0\x80"}}},
       "property `l`: text is not valid UTF-8 (byte 0xED at offset 0 of \"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\")"},
      {{{"m", PropertyMap{{"k\x85", 1}}}},
       "property `m`: map key is not valid UTF-8 (byte 0x85 at offset 1 of \"k\xEF\xBF\xBD\")"},
      {{{"ok", 1}, {"p\xC3", 1}}, "property name is not valid UTF-8 (byte 0xC3 at offset 1 of \"p\xEF\xBF\xBD\")"},
  };
  for (const auto& [properties, message] : cases) {
    auto node = encode_node_json(NodeWriteRecord{properties, 1, {}});
    ASSERT_FALSE(node.ok());
    EXPECT_EQ(node.error().kind(), CoreError::Kind::kType);
    EXPECT_EQ(node.error().text(), message);
    // Edges must give the same message, as both encoders check the properties in the same way.
    EXPECT_EQ(encode_edge_json(EdgeWriteRecord{properties, 1}).error().text(), message);
  }
  // The explicit length of 7 is needed because the text starts with a NUL byte: 1 + 2 + 4 bytes.
  // The bytes 0x85 and 0xA0, refused above when they stood alone, are valid here as the second
  // byte of a sequence.
  const PropertyMap fine{{"\xC2\x85", std::string("\0\xC2\xA0\xF0\x9F\x98\x80", 7)}};
  EXPECT_EQ(*decode_node_json(*encode_node_json(NodeWriteRecord{fine, 1, {}})), (NodeWriteRecord{fine, 1, {}}));
}

TEST(WriteRecord, RoundTripsEveryKind) {
  // The values sit at the edges of their types: negative zero, the smallest 64-bit integer, the
  // smallest positive float, and bytes 0 and 255. The labels are unsorted with a repeat, so
  // sorting or deduplicating them would fail the test.
  const NodeWriteRecord record{
      {{"b", Bytes{{0, 255}}},
       {"d", Date{19723}},
       {"f", -0.0},
       {"l", PropertyList{"a", std::numeric_limits<int64_t>::min(), PropertyMap{{"k", 1e300}}}},
       {"t", DateTime{1704067200000000}},
       {"v", std::vector<float>{std::numeric_limits<float>::denorm_min(), 0.1f}},
       {"q", VecI8{{-128, 127}, 0.0078125f}},
       {"s", "\xc3\xa9\"\n"}},
      9,
      {5, 1, 5}};
  auto text = encode_node_json(record);
  ASSERT_TRUE(text.ok());
  auto back = decode_node_json(*text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, record);
  // Comparing the text again catches what value equality could hide, such as a lost minus on -0.0,
  // which compares equal to 0.0.
  EXPECT_EQ(*encode_node_json(*back), *text);
}

// The projected decode keeps what the whole decode gives for the asked
// names, the labels and the schema version, and fails where it fails on
// what it reads.
TEST(WriteRecord, ProjectedDecodeKeepsTheAskedProperties) {
  const NodeWriteRecord record{{{"a", 1}, {"b", Bytes{{0, 255}}}, {"l", PropertyList{"x", PropertyMap{{"k", 2.5}}}},
                                {"s", "\xc3\xa9\"\n"}, {"v", std::vector<float>{0.5f}}},
                               4,
                               {2, 7}};
  const std::string text = *encode_node_json(record);
  // Asks for no property, for one, for two in another order than stored, for a name the record
  // lacks, and for all five.
  const std::vector<std::vector<std::string>> asks = {{}, {"a"}, {"s", "l"}, {"missing", "v", "b"}, {"a", "b", "l", "s", "v"}};
  // Starts with stale content and is reused in every pass, so anything left from before would
  // break the comparison.
  NodeWriteRecord out{{{"stale", 1}}, 1, {9}};
  for (const std::vector<std::string>& names : asks) {
    ASSERT_TRUE(decode_node_json_projected(text, names, out).ok());
    NodeWriteRecord expected = record;
    // Builds the expectation by removing the properties not asked for; labels and schema version
    // stay, and the missing name adds nothing.
    std::erase_if(expected.properties,
                  [&](const auto& entry) { return std::find(names.begin(), names.end(), entry.first) == names.end(); });
    EXPECT_EQ(out, expected) << names.size();
  }
  const std::vector<std::string> a = {"a"};
  // The last input is broken inside "z", which is not asked for: skipping it must still fail with
  // the same message as building it.
  for (const char* bad : {"{\"x\":[1,}", "{\"labels\":[-1]}", "{\"properties\":null}", "null", "", "{}x",
                          "{\"properties\":{\"a\":\"\xff\"}}", "{\"properties\":{\"z\":[1,}}"}) {
    auto projected = decode_node_json_projected(bad, a, out);
    ASSERT_FALSE(projected.ok()) << bad;
    EXPECT_EQ(projected.error().to_string(), decode_node_json(bad).error().to_string()) << bad;
  }
}

TEST(WriteRecord, LabelsContain) {
  const LabelIds dictionary{{"Person", 0}, {"City", 3}};
  // Person has id 0, so a lookup that took 0 for "not found" would fail here.
  const std::vector<uint32_t> ids{3, 0, 9};
  EXPECT_TRUE(labels_contain(ids, dictionary, "Person"));
  EXPECT_TRUE(labels_contain(ids, dictionary, "City"));
  EXPECT_FALSE(labels_contain(ids, dictionary, "person"));
  EXPECT_FALSE(labels_contain(ids, dictionary, "Robot"));
  EXPECT_FALSE(labels_contain({}, dictionary, "Person"));
  // Id 0 occurs in the list, but without a dictionary entry the name has no id to look for.
  EXPECT_FALSE(labels_contain(ids, LabelIds{}, "Person"));
  // The reverse case: the dictionary knows City as 3, but 3 is not among the ids.
  EXPECT_FALSE(labels_contain(std::vector<uint32_t>{1, 2}, dictionary, "City"));
}

}  // namespace
}  // namespace velkor::core
