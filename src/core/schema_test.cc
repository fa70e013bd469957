/*
 * Pins down the rules of the schema types and their JSON form by exact result, down to whole error
 * messages. The first tests call the schema functions directly: property names, constraint names
 * and comparison, and declaring a property on a map of labels. The rest go through encode_schema
 * and decode_schema: one checks the written text byte by byte and reads it back, one covers the
 * looser forms the reader accepts, and one is a table of refused documents. The tests share no
 * state, so each can run alone.
 */
#include "core/schema.h"

#include <gtest/gtest.h>

#include "core/schema_json.h"

namespace velkor::core {
namespace {

TEST(Schema, PropertyNameRule) {
  const std::string prefix = "property name '";
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  // Most accepted names sit just beside a refused one. A single leading underscore passes where
  // two do not, "prop" passes where "prop_" does not, and "Lsn" and "lsn_2" pass because column
  // names are compared whole and by case.
  const Case cases[] = {
      {"a", ""}, {"x", ""}, {"_", ""}, {"_a", ""}, {"Lsn", ""}, {"node_ID", ""}, {"prop", ""},
      {"tombstones", ""}, {"Prop_x", ""}, {"lsn_2", ""},
      {"", "property name must be non-empty"},
      {"__", prefix + "__' uses the reserved '__' prefix"},
      {"__id", prefix + "__id' uses the reserved '__' prefix"},
      {"prop_", prefix + "prop_' uses the reserved 'prop_' prefix"},
      {"prop_name", prefix + "prop_name' uses the reserved 'prop_' prefix"},
      {"lsn", prefix + "lsn' collides with an engine-managed column"},
      {"tombstone", prefix + "tombstone' collides with an engine-managed column"},
      {"node_id", prefix + "node_id' collides with an engine-managed column"},
  };
  for (const Case& c : cases) {
    auto r = validate_property_name(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name;
    } else {
      // ASSERT rather than EXPECT, because error() on the next line needs a failed result. A name
      // wrongly accepted therefore ends the test, and later cases do not run.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), CoreError::schema(c.error));
    }
  }
  // The "schema error: " prefix comes from core_error_message; the table above compares errors
  // built from the bare rule text.
  EXPECT_EQ(core_error_message(validate_property_name("prop_name").error()),
            "schema error: property name 'prop_name' uses the reserved 'prop_' prefix");
}

TEST(Schema, ConstraintNamesEquivalenceAndLookup) {
  // The name keeps the properties in the order given and does not sort them, so {"b","a"} and
  // {"a","b"} yield different names.
  EXPECT_EQ(unique_constraint_name("L", {"b", "a"}), "uniq_L_b_a");
  EXPECT_EQ(unique_constraint_name("L", {}), "uniq_L_");
  // Both sides give "uniq_a_b_c". Equal names thus do not prove equal label and properties, which
  // is what constraints_equivalent compares.
  EXPECT_EQ(unique_constraint_name("a_b", {"c"}), unique_constraint_name("a", {"b", "c"}));

  Constraint c{"c", "L", {"b", "a"}, ConstraintKind::kUnique};
  // Property order does not matter here, but the number of properties does: {"a","a","b"} differs
  // from {"b","a"} although both hold the same distinct names.
  EXPECT_TRUE(constraints_equivalent(c, "L", {"a", "b"}));
  EXPECT_FALSE(constraints_equivalent(c, "M", {"a", "b"}));
  EXPECT_FALSE(constraints_equivalent(c, "L", {"a", "a", "b"}));
  EXPECT_FALSE(constraints_equivalent(c, "L", {"a"}));
  // The comparison ignores order without sorting the constraint's own list, whose order is part of
  // what is stored and written.
  EXPECT_EQ(c.properties, (std::vector<std::string>{"b", "a"}));

  // Two entries share the name "c" and differ by label, so the lookup below shows that the first
  // match in list order is returned.
  std::vector<Constraint> list = {c, Constraint{"c", "M", {}, ConstraintKind::kUnique}};
  ASSERT_NE(find_constraint(list, "c"), nullptr);
  EXPECT_EQ(find_constraint(list, "c")->label, "L");
  EXPECT_EQ(find_constraint({}, "c"), nullptr);
}

TEST(Schema, DeclareProperty) {
  std::map<std::string, LabelDef> labels;
  labels["P"] = LabelDef{"P", {PropertyDefRepr{"age", DataType::of(DataType::Kind::kInt64), false, false, false}}};
  // Declaring a property that exists merges into it. The Int64 type stays although Utf8 is passed,
  // nullable stays false, and the unique flag is turned on.
  ASSERT_TRUE(declare_property(labels, "P", "age", DataType::of(DataType::Kind::kUtf8), true, false).ok());
  EXPECT_EQ(labels["P"].properties[0],
            (PropertyDefRepr{"age", DataType::of(DataType::Kind::kInt64), false, true, false}));

  // A label not yet in the map is created with the property, which starts out nullable.
  ASSERT_TRUE(declare_property(labels, "Q", "x", DataType::float_vector(3), false, true).ok());
  EXPECT_EQ(labels["Q"], (LabelDef{"Q", {PropertyDefRepr{"x", DataType::float_vector(3), true, false, true}}}));

  auto bad = declare_property(labels, "P", "__id", DataType::of(DataType::Kind::kUtf8), true, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), CoreError::schema("property name '__id' uses the reserved '__' prefix"));
  // The refused name must leave the label as it was, so it still holds just "age".
  EXPECT_EQ(labels["P"].properties.size(), 1u);
}

TEST(SchemaJson, WritesCompactlyInKeyAndByteOrder) {
  EXPECT_EQ(encode_schema(Schema{}), R"({"version":0,"labels":{},"edge_types":{},"constraints":[]})");
  Schema s;
  s.version = 7;
  // Inserted as "a" then "B", but expected as "B" then "a": the map orders keys by byte, and 0x42
  // comes before 0x61.
  s.labels["a"] = LabelDef{"a", {}};
  s.labels["B"] = LabelDef{"B", {PropertyDefRepr{"v", DataType::int8_vector(128), true, false, true}}};
  s.edge_types["KNOWS"] = EdgeTypeDef{"KNOWS", "B", "a", {}};
  s.constraints.push_back(Constraint{"uniq_B_v", "B", {"v"}, ConstraintKind::kUnique});
  const std::string text = encode_schema(s);
  EXPECT_EQ(text,
            R"({"version":7,"labels":{"B":{"name":"B","properties":[{"name":"v","data_type":{"Int8Vector":{"dim":128}},)"
            R"("nullable":true,"unique":false,"indexed":true}]},"a":{"name":"a","properties":[]}},)"
            R"("edge_types":{"KNOWS":{"name":"KNOWS","src_label":"B","dst_label":"a","properties":[]}},)"
            R"("constraints":[{"name":"uniq_B_v","label":"B","properties":["v"],"kind":"Unique"}]})");
  auto back = decode_schema(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  // Reading the text back must give an equal schema, so a field that is written but not read would
  // fail here.
  EXPECT_EQ(*back, s);
}

TEST(SchemaJson, ReaderDefaultsAndForms) {
  // Covers several reader freedoms at once: members in any order, unknown members skipped at two
  // depths, a plain type written as {"Utf8":null}, and a property given by position with its last
  // two flags left out. The second "P" replaces the first, so the first one's properties are
  // tested just by the read succeeding.
  auto s = decode_schema(
      R"({"labels":{"P":{"name":"P","properties":[{"name":"a","data_type":{"Utf8":null}},)"
      R"({"name":"b","data_type":{"FloatVector":{"x":1,"dim":3}}},["c","Int32",true]]},"P":{"name":"Q","properties":[]}},)"
      R"("edge_types":{"E":{"name":"E","src_label":"P","dst_label":"P"}},"version":1,"extra":[1,{"x":null}]})");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_TRUE(s->constraints.empty());
  // The later member of a repeated key wins.
  EXPECT_EQ(s->labels.at("P").name, "Q");
  EXPECT_TRUE(s->edge_types.at("E").properties.empty());

  // The positional forms again, this time kept in the result: a vector dimension as [4] and a
  // constraint as a four-element array whose kind is an object.
  auto t = decode_schema(
      R"({"version":1,"labels":{"P":{"name":"P","properties":[{"name":"a","data_type":"Utf8"},)"
      R"({"name":"v","data_type":{"Int8Vector":[4]}}]}},"edge_types":{},"constraints":[["c","P",["a"],{"Unique":null}]]})");
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  const LabelDef& p = t->labels.at("P");
  EXPECT_EQ(p.properties[0], (PropertyDefRepr{"a", DataType::of(DataType::Kind::kUtf8), false, false, false}));
  EXPECT_EQ(p.properties[1].data_type, DataType::int8_vector(4));
  EXPECT_EQ(t->constraints[0].name, "c");
}

TEST(SchemaJson, ReaderFailures) {
  const std::string all =
      "one of `Bool`, `Int32`, `Int64`, `Float32`, `Float64`, `Utf8`, `LargeUtf8`, `Binary`, `Date32`, "
      "`TimestampMicrosUtc`, `FloatVector`, `Int8Vector`, `Json`";
  // Builds a document that is valid apart from the data type spliced in, so the error has to come
  // from that type.
  auto with_type = [](std::string type) {
    return R"({"version":0,"labels":{"P":{"name":"P","properties":[{"name":"a","data_type":)" + type +
           "}]}},\"edge_types\":{}}";
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // Some cases mark exact limits: 4294967296 is 2^32, one above the largest u32. A label must have
  // "properties" while an edge type may omit them. Length messages state the full field count,
  // even for PropertyDefRepr, where trailing flags may be left out.
  const Case cases[] = {
      {R"({"version":0,"labels":{}})", "missing field `edge_types`"},
      {R"({"version":0,"version":1,"labels":{},"edge_types":{}})", "duplicate field `version`"},
      {R"({"version":-1,"labels":{},"edge_types":{}})", "invalid value: integer `-1`, expected u64"},
      {R"({"version":0,"labels":{"P":{"name":"P"}},"edge_types":{}})", "missing field `properties`"},
      {R"({"version":0,"labels":[],"edge_types":{}})", "invalid type: sequence, expected a map"},
      {R"([0,{}])", "invalid length 2, expected struct Schema with 4 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct Schema"},
      {R"({"version":0,"labels":{"P":3},"edge_types":{}})", "invalid type: integer `3`, expected struct LabelDef"},
      {R"({"version":0,"labels":{"P":["P"]},"edge_types":{}})",
       "invalid length 1, expected struct LabelDef with 2 elements"},
      {R"({"version":0,"labels":{},"edge_types":{"E":["E","A"]}})",
       "invalid length 2, expected struct EdgeTypeDef with 4 elements"},
      {R"({"version":0,"labels":{},"edge_types":{},"constraints":[["c","L",[]]]})",
       "invalid length 3, expected struct Constraint with 4 elements"},
      {R"({"version":0,"labels":{},"edge_types":{},"constraints":[{"name":"c","label":"L","properties":[],"kind":"unique"}]})",
       "unknown variant `unique`, expected `Unique`"},
      {R"({"version":0,"labels":{"P":{"name":"P","properties":[[]]}},"edge_types":{}})",
       "invalid length 0, expected struct PropertyDefRepr with 5 elements"},
      {with_type("\"utf8\""), "unknown variant `utf8`, expected " + all},
      {with_type("\"FloatVector\""), "invalid type: unit variant, expected struct variant"},
      {with_type(R"({"FloatVector":{"dim":-1}})"), "invalid value: integer `-1`, expected u32"},
      {with_type(R"({"FloatVector":{"dim":4294967296}})"), "invalid value: integer `4294967296`, expected u32"},
      {with_type(R"({"Int8Vector":{}})"), "missing field `dim`"},
      {with_type(R"({"Int8Vector":{"dim":1,"dim":2}})"), "duplicate field `dim`"},
      {with_type(R"({"FloatVector":[]})"),
       "invalid length 0, expected struct variant DataType::FloatVector with 1 element"},
      {with_type(R"({"Int8Vector":"x"})"), "invalid type: string \"x\", expected struct variant DataType::Int8Vector"},
      {R"({"version":0,"labels":{"P":{"name":"P","properties":[{"name":"x","data_type":"Bool","nullable":null}]}},"edge_types":{}})",
       "invalid type: null, expected a boolean"},
      {R"({"version":0,"labels":{},"edge_types":{"E":{"name":"E","src_label":"A","dst_label":"B","properties":[{"name":"tombstone","data_type":"Bool"}]}}})",
       "schema error: property name 'tombstone' collides with an engine-managed column"},
      {R"({"version":0,"labels":{},"edge_types":{}} x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto r = decode_schema(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Compares the message alone; the position is checked once, below.
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  // The document is 25 characters long, so the missing field is reported at the closing brace,
  // where the object is known to be complete.
  EXPECT_EQ(decode_schema(R"({"version":0,"labels":{}})").error().to_string(),
            "missing field `edge_types` at line 1 column 25");
}

}  // namespace
}  // namespace velkor::core
