/*
 * Pins the exact debug text of floats, property values and runtime values. Tables pair a value
 * with its expected single-line text, and separate tests cover key order, the optional wrapper and
 * the multi-line layout. Small helpers build node ids and return float text as a string. The last
 * test checks the kind and type names of runtime values instead of their debug text.
 */
#include "core/value_debug.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velkor::core {
namespace {

// Replaces the last byte of a fixed id, so two samples differ only in their final two hex digits:
// 0xd6 ends in "d6", 0xd7 in "d7".
NodeId sample_id(uint8_t last) {
  auto id = parse_node_id("a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6").value();
  std::array<uint8_t, 16> b = id.bytes();
  b[15] = last;
  return NodeId(b);
}

std::string f64(double v) {
  std::string out;
  append_float_debug(out, v);
  return out;
}

// The float parameter selects the 32-bit overload; passing the number through f64 would test other
// digits and bounds.
std::string f32(float v) {
  std::string out;
  append_float_debug(out, v);
  return out;
}

TEST(FloatDebug, SwitchesToExponentOutsideTheDecimalRange) {
  // The entries sit on both sides of the switch: 9999999999999998.0 is the largest double below
  // 1e16 and stays decimal, and 0.0001 stays decimal while 0.00001 does not. The smallest and
  // largest positive finite doubles, both zeros and a negated NaN cover the ends and the special
  // cases.
  const std::vector<std::pair<double, std::string_view>> cases = {
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.5e-7, "1.5e-7"},
      {0.00001, "1e-5"},
      {0.0001, "0.0001"},
      {-2.5e20, "-2.5e20"},
      {1.0, "1.0"},
      {0.5, "0.5"},
      {123456.789, "123456.789"},
      {0.1, "0.1"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(f64(value), text) << text;
}

TEST(FloatDebug, ThirtyTwoBitFloatsUseTheirOwnDigitsAndBounds) {
  EXPECT_EQ(f32(0.1f), "0.1");
  // The value equals the upper bound, which already belongs to the exponent form.
  EXPECT_EQ(f32(1e16f), "1e16");
  EXPECT_EQ(f32(1e15f), "1000000000000000.0");  // shortest digits of the 32-bit value: 1e15
  // 1e-4f is slightly below the double 1e-4, so a comparison at 64 bits would give "1e-4". Against
  // the 32-bit bound it is equal, not below, and stays decimal.
  EXPECT_EQ(f32(1e-4f), "0.0001");
  EXPECT_EQ(f32(9e-5f), "9e-5");
  EXPECT_EQ(f32(0.0078125f), "0.0078125");
  EXPECT_EQ(f32(-1.0f), "-1.0");
  // Eight digits with exponent 7 need no padding zeros, only the ".0".
  EXPECT_EQ(f32(16777216.0f), "16777216.0");
}

TEST(PropertyValueDebug, SingleLineForms) {
  PropertyMap map;
  // A key with a null value still prints as an entry.
  map["k"] = PropertyValue();
  const std::vector<std::pair<PropertyValue, std::string_view>> cases = {
      {PropertyValue(), "Null"},
      {true, "Bool(true)"},
      {int64_t{-42}, "I64(-42)"},
      {0.5, "F64(0.5)"},
      {1.0, "F64(1.0)"},
      {1e16, "F64(1e16)"},
      {1e-5, "F64(1e-5)"},
      {std::nan(""), "F64(NaN)"},
      {"a", "Str(\"a\")"},
      {"q\"b\\n\n'", R"(Str("q\"b\\n\n'"))"},
      {Bytes{{0, 127, 255}}, "Bytes([0, 127, 255])"},
      {Bytes{}, "Bytes([])"},
      {std::vector<float>{0.25f, -1.0f}, "Vec([0.25, -1.0])"},
      {VecI8{{-128, 0, 127}, 0.0078125f}, "VecI8 { codes: [-128, 0, 127], scale: 0.0078125 }"},
      {Date{19723}, "Date(19723)"},
      {DateTime{1000000}, "DateTime(1000000)"},
      {PropertyList{"a", 1}, "List([Str(\"a\"), I64(1)])"},
      {PropertyList{}, "List([])"},
      {map, "Map({\"k\": Null})"},
      {PropertyMap{}, "Map({})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(property_value_debug(value), text);
}

TEST(RuntimeValueDebug, SingleLineForms) {
  // The labels are given as B, A and expected as A, B, so the text does not follow the order in
  // which they were written.
  NodeValue node{sample_id(0xd6), {"B", "A"}, {{"k", 1}}};
  // The two ends get different ids, so swapping src and dst in the output would fail.
  RelValue rel{"R", sample_id(0xd6), sample_id(0xd7), {}};
  const std::vector<std::pair<RuntimeValue, std::string_view>> cases = {
      {RuntimeValue(), "Null"},
      {false, "Bool(false)"},
      {7, "Integer(7)"},
      {2.5, "Float(2.5)"},
      {-0.0, "Float(-0.0)"},
      {std::numeric_limits<double>::infinity(), "Float(inf)"},
      {0.1, "Float(0.1)"},
      {"a", "String(\"a\")"},
      {RuntimeList{1, RuntimeValue()}, "List([Integer(1), Null])"},
      {RuntimeMap{{"k", 1}}, "Map({\"k\": Integer(1)})"},
      {node,
       "Node(NodeValue { id: NodeId(a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6), labels: {\"A\", \"B\"}, "
       "properties: {\"k\": Integer(1)} })"},
      {NodeValue{NodeId(), {}, {}},
       "Node(NodeValue { id: NodeId(00000000-0000-0000-0000-000000000000), labels: {}, "
       "properties: {} })"},
      {rel,
       "Rel(RelValue { edge_type: \"R\", src: NodeId(a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6), "
       "dst: NodeId(a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d7), properties: {} })"},
      {Date{19723}, "Date(19723)"},
      {DateTime{-1}, "DateTime(-1)"},
      {Bytes{}, "Bytes([])"},
      {std::vector<float>{1.0f, 0.1f}, "Vector([1.0, 0.1])"},
      {VecI8{{1, -2}, 0.5f}, "Vector8 { codes: [1, -2], scale: 0.5 }"},
      {Path{}, "Path([])"},
      {Path{{node, rel}}, "Path([Node(NodeValue { id: NodeId(a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6), "
                          "labels: {\"A\", \"B\"}, properties: {\"k\": Integer(1)} }), "
                          "Rel(RelValue { edge_type: \"R\", src: NodeId(a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6), "
                          "dst: NodeId(a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d7), properties: {} })])"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(runtime_value_debug(value), text);
}

TEST(RuntimeValueDebug, KeysPrintInByteOrder) {
  RuntimeMap map;
  // The bytes decide the order: "B" is 0x42, "a" 0x61, "b" 0x62, and the two-byte key starts with
  // 0xC3, so uppercase comes first and the non-ASCII key last.
  for (const char* key : {"b", "a", "B", "\xc3\xa9"}) map[key] = 1;
  EXPECT_EQ(runtime_value_debug(map),
            "Map({\"B\": Integer(1), \"a\": Integer(1), \"b\": Integer(1), \"\xc3\xa9\": Integer(1)})");
}

TEST(RuntimeValueDebug, OptionalValueForm) {
  RuntimeValue one = 1;
  EXPECT_EQ(optional_runtime_value_debug(nullptr), "None");
  EXPECT_EQ(optional_runtime_value_debug(&one), "Some(Integer(1))");
  // The depth carries from the wrapper into the value: Integer sits at four spaces and its payload
  // at eight.
  EXPECT_EQ(optional_runtime_value_debug(&one, true), "Some(\n    Integer(\n        1,\n    ),\n)");
}

TEST(RuntimeValueDebug, MultiLineForm) {
  // Without a payload there is nothing to put on its own line, so both forms agree.
  EXPECT_EQ(runtime_value_debug(RuntimeValue(), true), "Null");
  // The empty list stays [] but, as the payload of List, still gets its own indented line and
  // comma.
  EXPECT_EQ(runtime_value_debug(RuntimeList{}, true), "List(\n    [],\n)");
  EXPECT_EQ(runtime_value_debug(RuntimeMap{{"k", 1}}, true),
            "Map(\n"
            "    {\n"
            "        \"k\": Integer(\n"
            "            1,\n"
            "        ),\n"
            "    },\n"
            ")");
  // Covers the deepest nesting here: the record is at level 1, its fields at level 2 and the label
  // at level 3, while the empty property map stays on its field's line.
  NodeValue node{sample_id(0xd6), {"A"}, {}};
  EXPECT_EQ(runtime_value_debug(node, true),
            "Node(\n"
            "    NodeValue {\n"
            "        id: NodeId(a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6),\n"
            "        labels: {\n"
            "            \"A\",\n"
            "        },\n"
            "        properties: {},\n"
            "    },\n"
            ")");
  // With no wrapper around it, the record's fields are only one level in.
  EXPECT_EQ(runtime_value_debug(VecI8{{1, -2}, 0.5f}, true),
            "Vector8 {\n"
            "    codes: [\n"
            "        1,\n"
            "        -2,\n"
            "    ],\n"
            "    scale: 0.5,\n"
            "}");
  EXPECT_EQ(property_value_debug(PropertyList{"a"}, true),
            "List(\n"
            "    [\n"
            "        Str(\n"
            "            \"a\",\n"
            "        ),\n"
            "    ],\n"
            ")");
}

TEST(RuntimeValue, KindAndTypeNames) {
  EXPECT_STREQ(runtime_kind_name(RuntimeValue(Path{}).kind()), "Path");
  EXPECT_STREQ(runtime_type_name(RuntimeValue(RelValue{}).kind()), "RELATIONSHIP");
  // The quantised vector reports the plain vector type name, although its debug text has a name of
  // its own.
  EXPECT_STREQ(runtime_type_name(RuntimeValue(VecI8{}).kind()), "VECTOR");
  EXPECT_STREQ(runtime_type_name(RuntimeValue(true).kind()), "BOOLEAN");
}

}  // namespace
}  // namespace velkor::core
