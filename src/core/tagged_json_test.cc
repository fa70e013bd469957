/*
 * Pins the exact text of tagged JSON from both sides: values are encoded and compared with literal
 * strings, and literal strings are decoded and compared with values or with whole error messages,
 * line and column included. Tables of cases cover the separate forms and failures, and further
 * tests cover the bytes readers, the nesting limit and check_storable. The last test drives a
 * seeded generator through encode, decode and encode again and compares the two texts. The encode
 * overloads at the top serve throughout, and the tests share no state.
 */
#include "core/tagged_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace velkor::core {
namespace {

// The overload picks the form: a map passed as a PropertyValue gets the $map tag, while a
// PropertyMap passed to the overload below is written as a bare object.
std::string encode(const PropertyValue& v) {
  std::string out;
  encode_tagged_value(v, out);
  return out;
}

std::string encode(const PropertyMap& m) {
  std::string out;
  encode_property_map(m, out);
  return out;
}

// Each level wraps the value so far in a one-element list, whose text opens two levels, the tag's
// object and its array. So 63 levels around a scalar open 126, and 64 open 128.
PropertyValue nested_lists(int levels, PropertyValue inner) {
  for (int i = 0; i < levels; ++i) inner = PropertyValue(PropertyList{std::move(inner)});
  return inner;
}

// The properties are listed out of byte order on purpose of the comparison below: the expected
// text starts with age, so it matches only if the encoder sorts the keys.
PropertyMap worked_example() {
  return PropertyMap{
      {"name", "Ada"},
      {"age", 36},
      {"score", 0.5},
      {"born", Date{19723}},
      {"seen", DateTime{1704067200000000}},
      {"raw", Bytes{{0, 127, 255}}},
      {"emb", std::vector<float>{0.25f, -1.0f, 3.5f}},
      {"q", VecI8{{-128, 0, 127}, 0.0078125f}},
  };
}

TEST(TaggedJson, WorkedExampleRoundTrips) {
  const std::string text =
      "{\"age\":36,\"born\":{\"$date\":19723},\"emb\":[0.25,-1.0,3.5],\"name\":\"Ada\","
      "\"q\":{\"$i8vec\":[0.0078125,[-128,0,127]]},\"raw\":{\"$bytes\":[0,127,255]},"
      "\"score\":0.5,\"seen\":{\"$datetime\":1704067200000000}}";
  // Both directions are checked against the literal, because a round trip alone would also pass if
  // encoder and decoder shared the same mistake.
  EXPECT_EQ(encode(worked_example()), text);
  auto back = decode_property_map_json(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, worked_example());
}

TEST(TaggedJson, EncodesEachKind) {
  struct Case {
    PropertyValue value;
    const char* text;
  };
  // Several rows sit on a boundary. 1e15 is written out in full but 1e16 with an exponent, while a
  // 32-bit element already takes the exponent at 1e13. 0.1f must give 0.1, not the longer digits
  // of its 64-bit value. Byte 0x01 is escaped but 0x7F and the two bytes of U+00E9 pass through
  // unchanged. The keys B, a, b show byte order, capitals first.
  const Case cases[] = {
      {PropertyValue(), "null"},
      {true, "true"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {-0.0, "-0.0"},
      {std::nan(""), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::vector<float>{1e13f, 0.1f}, "[1e+13,0.1]"},
      {std::string("\"\\\t\x01\x7f\xc3\xa9"), "\"\\\"\\\\\\t\\u0001\x7f\xc3\xa9\""},
      {PropertyList{"a", 1}, "{\"$list\":[\"a\",1]}"},
      {PropertyMap{{"k", PropertyValue()}}, "{\"$map\":{\"k\":null}}"},
      {PropertyMap{{"b", 1}, {"a", 2}, {"B", 3}}, "{\"$map\":{\"B\":3,\"a\":2,\"b\":1}}"},
      {Bytes{}, "{\"$bytes\":[]}"},
      {std::vector<float>{}, "[]"},
      {VecI8{{}, 2.0f}, "{\"$i8vec\":[2.0,[]]}"},
      {PropertyList{}, "{\"$list\":[]}"},
      {PropertyMap{}, "{\"$map\":{}}"},
      {Date{-1}, "{\"$date\":-1}"},
      {DateTime{-5}, "{\"$datetime\":-5}"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.value), c.text) << c.text;
  // The same empty map gave {"$map":{}} as a value in the table; as a property map it carries no
  // tag.
  EXPECT_EQ(encode(PropertyMap{}), "{}");
}

TEST(TaggedJson, DecodesEachForm) {
  struct Case {
    const char* text;
    PropertyValue value;
  };
  // The number rows fix where a kind changes: 7 is an integer, but 7.0 and 7e0 are floats. -2^63
  // is the last negative integer, and one less becomes a float that rounds to the same magnitude.
  // Under $map, a key spelled $date is an ordinary key, since tags are looked for only directly in
  // a value's object.
  const Case cases[] = {
      {"{}", PropertyValue()},
      {" { \n} ", PropertyValue()},
      {"{\"$map\":{}}", PropertyMap{}},
      {"[]", std::vector<float>{}},
      {"[1,2.5]", std::vector<float>{1.0f, 2.5f}},
      {"7", 7},
      {"7.0", 7.0},
      {"7e0", 7.0},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775809", -9223372036854775808.0},
      // Beyond the signed range: a float, never a wrapped negative integer.
      {"9223372036854775808", 9223372036854775808.0},
      {"18446744073709551615", 18446744073709551615.0},
      {"{\"$date\":19723}", Date{19723}},
      {"{ \"$datetime\" : -1 }", DateTime{-1}},
      {"{\"$bytes\":[0,255]}", Bytes{{0, 255}}},
      {"{\"$i8vec\":[0.5,[1,-1]]}", VecI8{{1, -1}, 0.5f}},
      {"{\"$i8vec\":[3,[]]}", VecI8{{}, 3.0f}},
      {"{\"$list\":[1,2.5,\"x\",[],{}]}",
       PropertyList{1, 2.5, "x", std::vector<float>{}, PropertyValue()}},
      {"{\"$map\":{\"$date\":1,\"a\":{\"$list\":[]}}}", PropertyMap{{"$date", 1}, {"a", PropertyList{}}}},
      {"\"\\u00e9\\ud83d\\ude00\"", std::string("\xc3\xa9\xf0\x9f\x98\x80")},
      {"false", false},
      {"null", PropertyValue()},
  };
  for (const Case& c : cases) {
    auto got = decode_value_json(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.value) << c.text;
    // The kind is compared as well, so a row such as 7 against 7.0 cannot pass through an equality
    // that looks at the number alone.
    EXPECT_EQ(got->kind(), c.value.kind()) << c.text;
  }
  // This case stands outside the table because -0.0 == 0.0 holds for floats, so only the sign bit
  // shows whether the minus survived. The kind is asserted first, as the next line dereferences
  // the double.
  auto negative_zero = decode_value_json("-0");
  ASSERT_EQ(negative_zero->kind(), PropertyValue::Kind::kF64);
  EXPECT_TRUE(std::signbit(*negative_zero->get_if<double>()));
}

TEST(TaggedJson, ValueErrors) {
  struct Case {
    std::string text;
    const char* expected;
  };
  // The columns are part of the contract. A scalar is consumed before its type is refused, so
  // {"$list":5} points at the 5 in column 10, but a container is refused before its bracket is
  // consumed, so {"$map":[]} points at the colon in column 8. A second key is reported at its
  // closing quote, even when it repeats the tag, and a bad first value is reported before a second
  // key is seen. Above 2^63-1 the $datetime message still shows an integer; below -2^63 it shows a
  // float.
  const Case cases[] = {
      {"{\"date\":1}",
       "unknown field `date`, expected one of `$date`, `$datetime`, `$list`, `$map`, `$bytes`, "
       "`$i8vec` at line 1 column 7"},
      {"{\"a\":1}",
       "unknown field `a`, expected one of `$date`, `$datetime`, `$list`, `$map`, `$bytes`, "
       "`$i8vec` at line 1 column 4"},
      {"{\"$date\":2147483648}", "invalid value: integer `2147483648`, expected i32 at line 1 column 19"},
      {"{\"$date\":-2147483649}", "invalid value: integer `-2147483649`, expected i32 at line 1 column 20"},
      {"{\"$date\":1.5}", "invalid type: floating point `1.5`, expected i32 at line 1 column 12"},
      {"{\"$date\":\"2024-01-01\"}",
       "invalid type: string \"2024-01-01\", expected i32 at line 1 column 21"},
      {"{\"$datetime\":9223372036854775808}",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 32"},
      {"{\"$datetime\":-9223372036854775809}",
       "invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 33"},
      {"{\"$bytes\":[256]}", "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {"{\"$bytes\":[-1]}", "invalid value: integer `-1`, expected u8 at line 1 column 13"},
      {"{\"$bytes\":[1.5]}", "invalid type: floating point `1.5`, expected u8 at line 1 column 14"},
      {"{\"$bytes\":\"x\"}", "invalid type: string \"x\", expected a sequence at line 1 column 13"},
      {"{\"$i8vec\":[0.5]}", "invalid length 1, expected a tuple of size 2 at line 1 column 15"},
      {"{\"$i8vec\":[]}", "invalid length 0, expected a tuple of size 2 at line 1 column 12"},
      {"{\"$i8vec\":[0.5,[1],2]}", "trailing characters at line 1 column 20"},
      {"{\"$i8vec\":[0.5,[128]]}", "invalid value: integer `128`, expected i8 at line 1 column 19"},
      {"{\"$i8vec\":[0.5,[1.5]]}", "invalid type: floating point `1.5`, expected i8 at line 1 column 19"},
      {"{\"$i8vec\":[null,[1]]}", "invalid type: null, expected f32 at line 1 column 15"},
      {"{\"$i8vec\":[0.5,7]}", "invalid type: integer `7`, expected a sequence at line 1 column 16"},
      {"{\"$i8vec\":\"x\"}", "invalid type: string \"x\", expected a tuple of size 2 at line 1 column 13"},
      {"{\"$date\":1,\"x\":2}", "$date map must have exactly one key at line 1 column 14"},
      {"{\"$date\":1,\"$date\":2}", "$date map must have exactly one key at line 1 column 18"},
      {"{\"$datetime\":1,\"x\":2}", "$datetime map must have exactly one key at line 1 column 18"},
      {"{\"$list\":[],\"x\":2}", "$list map must have exactly one key at line 1 column 15"},
      {"{\"$map\":{},\"x\":2}", "$map map must have exactly one key at line 1 column 14"},
      {"{\"$bytes\":[],\"x\":2}", "$bytes map must have exactly one key at line 1 column 16"},
      {"{\"$i8vec\":[1,[]],\"x\":2}", "$i8vec map must have exactly one key at line 1 column 20"},
      {"{\"$date\":\"x\",\"y\":2}", "invalid type: string \"x\", expected i32 at line 1 column 12"},
      {"{\"$date\":1,}", "trailing comma at line 1 column 12"},
      {"{\"$list\":[1,]}", "trailing comma at line 1 column 13"},
      {"{\"$list\":5}", "invalid type: integer `5`, expected a sequence at line 1 column 10"},
      {"{\"$map\":[]}", "invalid type: sequence, expected a map at line 1 column 8"},
      {"[\"a\"]", "invalid type: string \"a\", expected f64 at line 1 column 4"},
      {"[null]", "invalid type: null, expected f64 at line 1 column 5"},
      {"[[1]]", "invalid type: sequence, expected f64 at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"tx", "expected ident at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"7 x", "trailing characters at line 1 column 3"},
  };
  for (const Case& c : cases) {
    auto got = decode_value_json(c.text);
    // Asserted, not merely expected, because the next line reads the error, which exists only when
    // decoding failed.
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().to_string(), c.expected) << c.text;
  }
}

TEST(TaggedJson, PropertyMapReading) {
  // The key b comes first with 1 and last with 3; the result must hold two entries, with b at 3.
  auto later_wins = decode_property_map_json("{\"b\":1,\"a\":2,\"b\":3}");
  ASSERT_TRUE(later_wins.ok());
  EXPECT_EQ(*later_wins, (PropertyMap{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(decode_property_map_json(" {\"a\":1}\n   ")->size(), 1u);
  EXPECT_TRUE(decode_property_map_json("{}")->empty());

  struct Case {
    const char* text;
    const char* expected;
  };
  // At the top level the same column rule gives 0 for [], as nothing has been consumed yet, and 4
  // for null, which is consumed whole before its type is refused.
  const Case cases[] = {
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {"null", "invalid type: null, expected a map at line 1 column 4"},
      {"{1:1}", "key must be a string at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_property_map_json(c.text).error().to_string(), c.expected) << c.text;
  }
}

TEST(TaggedJson, BytesVariantsValidateUtf8) {
  // The bad byte is in column 7 but the error names column 8, the closing quote, so the position
  // marks the end of the string and not the byte itself.
  EXPECT_EQ(decode_property_map_json_bytes("{\"a\":\"\xff\"}").error().to_string(),
            "property `a`: invalid unicode code point at line 1 column 8");
  // C0 AF is an overlong spelling of the slash, 0x2F, so it must fail although both bytes have a
  // plausible shape. The fault lies in a key within a $map value, and the message has no property
  // prefix.
  EXPECT_EQ(decode_value_json_bytes("{\"$map\":{\"\xc0\xaf\":1}}").error().to_string(),
            "invalid unicode code point at line 1 column 13");
  EXPECT_EQ(*decode_value_json_bytes("\"\xc3\xa9\""), PropertyValue("\xc3\xa9"));
  // The plain reader leaves the encoding to its caller, so the byte that fails above is accepted
  // here.
  EXPECT_TRUE(decode_value_json("\"\xff\"").ok());
}

TEST(TaggedJson, NestingLimitAt63ListLevels) {
  const std::string ok_text = encode(nested_lists(63, 1));
  auto ok = decode_value_json(ok_text);
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(*ok, nested_lists(63, 1));
  EXPECT_TRUE(check_storable(nested_lists(63, 1)).ok());

  // One more level opens 128. Each level adds the ten characters {"$list":[ and the 128th opening
  // is the last of these, hence column 64 * 10 = 640.
  const std::string deep_text = encode(nested_lists(64, 1));
  EXPECT_EQ(decode_value_json(deep_text).error().to_string(),
            "recursion limit exceeded at line 1 column 640");
  EXPECT_EQ(check_storable(nested_lists(64, 1)).error().text(),
            "value nested too deeply (128 open arrays and objects, at most 127)");

  // Inside a property map the map's own object takes one level.
  const PropertyMap in_map{{"deep", nested_lists(63, 1)}};
  EXPECT_TRUE(decode_property_map_json(encode(in_map)).ok());
  EXPECT_TRUE(check_storable(in_map).ok());
  // The map's object is 1, the 63 lists add 126 and the date's own tag object makes 128. With the
  // plain integer above the count stops at 127, the highest allowed. check_storable and the reader
  // must agree on both sides of this edge.
  const PropertyMap too_deep{{"deep", nested_lists(63, Date{1})}};
  EXPECT_FALSE(decode_property_map_json(encode(too_deep)).ok());
  EXPECT_EQ(check_storable(too_deep).error().text(),
            "property `deep`: value nested too deeply (128 open arrays and objects, at most 127)");
}

TEST(TaggedJson, CheckStorableRefusesNonFiniteVectors) {
  const PropertyMap nan_element{
      {"emb", std::vector<float>{1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()}}};
  auto err = check_storable(nan_element);
  EXPECT_EQ(err.error().kind(), CoreError::Kind::kType);
  // The index counts from 0, so the third element is number 2.
  EXPECT_EQ(err.error().text(), "property `emb`: vector element 2 is not finite (NaN)");
  // Written as the form prescribes, such a text does not read back.
  EXPECT_EQ(encode(nan_element), "{\"emb\":[1.0,2.0,null]}");
  // The null fails on reading because an array element must be a number, which is why
  // check_storable has to refuse the value beforehand.
  EXPECT_FALSE(decode_property_map_json(encode(nan_element)).ok());

  const PropertyMap inf_scale{{"q", VecI8{{1}, -std::numeric_limits<float>::infinity()}}};
  EXPECT_EQ(check_storable(inf_scale).error().text(), "property `q`: int8 vector scale is not finite (-inf)");
  // The check reaches into lists, and without a surrounding property map the message has no
  // property name in front.
  EXPECT_EQ(check_storable(PropertyValue(PropertyList{VecI8{{}, std::nanf("")}})).error().text(),
            "int8 vector scale is not finite (NaN)");
  // A non-finite F64 is storable: it is written null and reads back as Null.
  EXPECT_TRUE(check_storable(PropertyMap{{"x", std::nan("")}}).ok());
}

// Random values of every kind survive encode -> decode -> encode byte for
// byte (which also pins every float bit and the sign of zero).
class RandomValues {
 public:
  explicit RandomValues(uint64_t seed) : rng_(seed) {}

  // The last two choices, list and map, are the ones that nest, and they are offered only while
  // budget is above 0. Each passes on budget - 1, so the recursion ends. From map(3) at most ten
  // arrays and objects are open: the outer map, three nested pairs and the three of an int8
  // vector, far below the limit of 127.
  PropertyValue value(int budget) {
    switch (pick(budget > 0 ? 12 : 10)) {
      case 0: return PropertyValue();
      // The comparison makes this a bool; the bare result of pick would be stored as an integer.
      case 1: return pick(2) == 1;
      case 2: return static_cast<int64_t>(rng_());
      case 3: return finite_double();
      case 4: return text();
      case 5: {
        Bytes b;
        for (int n = pick(5); n > 0; --n) b.data.push_back(static_cast<uint8_t>(rng_()));
        return b;
      }
      case 6: {
        std::vector<float> v;
        for (int n = pick(5); n > 0; --n) v.push_back(finite_float());
        return v;
      }
      case 7: {
        VecI8 v{{}, finite_float()};
        for (int n = pick(5); n > 0; --n) v.codes.push_back(static_cast<int8_t>(rng_()));
        return v;
      }
      case 8: return Date{static_cast<int32_t>(rng_())};
      case 9: return DateTime{static_cast<int64_t>(rng_())};
      case 10: {
        PropertyList list;
        for (int n = pick(4); n > 0; --n) list.push_back(value(budget - 1));
        return list;
      }
      default: return map(budget - 1);
    }
  }

  // The budget goes on unchanged, since value lowers it when it nests. Keys may repeat, the empty
  // one included, and a later value then replaces the earlier, so the map can hold fewer than n
  // entries.
  PropertyMap map(int budget) {
    PropertyMap m;
    for (int n = pick(5); n > 0; --n) m.insert_or_assign(text(), value(budget));
    return m;
  }

 private:
  // Gives 0 to n - 1; n must be above 0, as it is the divisor.
  int pick(int n) { return static_cast<int>(rng_() % n); }
  // Draws raw bit patterns until one is finite, since a non-finite double would be written null
  // and test no float text. Half the results are instead a 32-bit integer divided by 8, such as 20
  // / 8 = 2.5, because random bits rarely give numbers with short decimals.
  double finite_double() {
    for (;;) {
      const uint64_t bits = rng_();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (std::isfinite(d)) return pick(2) ? d : static_cast<double>(static_cast<int32_t>(bits)) / 8;
    }
  }
  // Here a non-finite draw would break the test: as a vector element or scale it is written null,
  // which does not read back.
  float finite_float() {
    for (;;) {
      const uint32_t bits = static_cast<uint32_t>(rng_());
      float f;
      std::memcpy(&f, &bits, sizeof f);
      if (std::isfinite(f)) return f;
    }
  }
  std::string text() {
    // Each piece is valid UTF-8 by itself, so any joining of them is too, which the bytes reader
    // in the test below requires. They bring in escapes, multi-byte characters and a key that
    // looks like a tag. The 12 passed to pick must match the number of pieces.
    static constexpr const char* kPieces[] = {"a", "B", "\"", "\\", "\n", "\x01", "\x7f", "\xc3\xa9",
                                              "\xf0\x9f\x98\x80", "$map", "/", " "};
    std::string s;
    for (int n = pick(4); n > 0; --n) s += kPieces[pick(12)];
    return s;
  }
  std::mt19937_64 rng_;
};

TEST(TaggedJson, RandomRoundTrips) {
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
  RandomValues random(2024);
  for (int i = 0; i < 2000; ++i) {
    const PropertyMap map = random.map(3);
    const std::string text = encode(map);
    auto back = decode_property_map_json_bytes(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().to_string();
    // Texts are compared, not values, because value equality would let 0.0 stand for -0.0. Maps go
    // through the bytes reader and single values through the plain one, so both are exercised.
    ASSERT_EQ(encode(*back), text);
    const PropertyValue value = random.value(3);
    const std::string value_text = encode(value);
    auto value_back = decode_value_json(value_text);
    ASSERT_TRUE(value_back.ok()) << value_text << ": " << value_back.error().to_string();
    ASSERT_EQ(encode(*value_back), value_text);
  }
}

}  // namespace
}  // namespace velkor::core
