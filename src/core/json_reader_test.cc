#include "core/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace velkor::core {
namespace {

// Reads any JSON value through the public cursor API (numbers fully
// converted, unlike skip_value).
Result<void, JsonError> read_any(JsonReader& r) {
  switch (r.peek_token()) {
    case '[': {
      VELKOR_TRY(r.begin_array());
      bool first = true;
      for (;;) {
        VELKOR_ASSIGN_OR_RETURN(bool more, r.next_element(first));
        if (!more) break;
        VELKOR_TRY(read_any(r));
      }
      return r.end_array();
    }
    case '{': {
      VELKOR_TRY(r.begin_object());
      bool first = true;
      std::string key;
      for (;;) {
        VELKOR_ASSIGN_OR_RETURN(bool more, r.next_key(first, key));
        if (!more) break;
        VELKOR_TRY(r.read_colon());
        VELKOR_TRY(read_any(r));
      }
      return r.end_object();
    }
    case '"': {
      VELKOR_ASSIGN_OR_RETURN(std::string s, r.read_string());
      (void)s;
      return {};
    }
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      VELKOR_ASSIGN_OR_RETURN(JsonNumber n, r.read_number());
      (void)n;
      return {};
    }
    default:
      return r.skip_value();
  }
}

std::string read_document(std::string_view text, JsonReader::Utf8 utf8 = JsonReader::Utf8::kTrusted) {
  JsonReader r(text, utf8);
  auto result = read_any(r);
  if (result.ok()) result = r.finish();
  return result.ok() ? "ok" : result.error().to_string();
}

std::string nested_arrays(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonReader, SyntaxErrorsWithPositions) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"trux", "expected ident at line 1 column 4"},
      {"nulL", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"[1,2]\n{", "trailing characters at line 2 column 1"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.7976931348623159e308", "number out of range at line 1 column 23"},
      {"[\"a\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {nested_arrays(127), "ok"},
      {nested_arrays(128), "recursion limit exceeded at line 1 column 128"},
      {" {\"a\" : [ 1 , 2.5e-3 , \"\\u00e9\\ud83d\\ude00\" ] , \"b\" : {} } \n\t\r ", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_document(c.text), c.expected) << c.text;
}

TEST(JsonReader, SkipValueChecksWellFormednessAndDepth) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"[1,{\"a\":[true,false,null,\"x\\n\"]},-2.5e+3]", "ok"},
      {"1e400", "ok"},  // numbers are only checked for grammar when skipped
      {"[1,}", "expected value at line 1 column 4"},
      {"{\"a\":[1,}", "expected value at line 1 column 9"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {nested_arrays(128), "recursion limit exceeded at line 1 column 128"},
  };
  for (const Case& c : cases) {
    JsonReader r(c.text);
    auto result = r.skip_value();
    if (result.ok()) result = r.finish();
    EXPECT_EQ(result.ok() ? "ok" : result.error().to_string(), c.expected) << c.text;
  }
}

TEST(JsonReader, StringsDecodeEscapesAndSurrogates) {
  JsonReader r("\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00z\"");
  auto s = r.read_string();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80z");
}

TEST(JsonReader, Utf8IsValidatedOnlyWhenAsked) {
  const std::string bad[] = {"\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
                             "\"\xe2\x82\""};
  for (const std::string& text : bad) {
    EXPECT_EQ(read_document(text, JsonReader::Utf8::kValidate),
              "invalid unicode code point at line 1 column " + std::to_string(text.size()));
    EXPECT_EQ(read_document(text), "ok");
  }
  EXPECT_EQ(read_document("{\"\xc3\xa9\":\"\xf0\x9f\x98\x80\"}", JsonReader::Utf8::kValidate), "ok");
  EXPECT_EQ(read_document("{\"\xff\":1}", JsonReader::Utf8::kValidate),
            "invalid unicode code point at line 1 column 4");
}

TEST(JsonReader, NumberClassification) {
  using Kind = JsonNumber::Kind;
  struct Case {
    const char* text;
    Kind kind;
    double value;  // the value as a double, compared bitwise
  };
  const Case cases[] = {
      {"7", Kind::kU64, 7},
      {"-7", Kind::kI64, -7},
      {"-0", Kind::kF64, -0.0},
      {"0", Kind::kU64, 0},
      {"-9223372036854775808", Kind::kI64, -9223372036854775808.0},
      {"-9223372036854775809", Kind::kF64, -9223372036854775808.0},
      {"9223372036854775808", Kind::kU64, 9223372036854775808.0},
      {"18446744073709551615", Kind::kU64, 18446744073709551615.0},
      {"18446744073709551616", Kind::kF64, 18446744073709551616.0},
      {"7.0", Kind::kF64, 7},
      {"7e0", Kind::kF64, 7},
      {"1E3", Kind::kF64, 1000},
      {"1e-400", Kind::kF64, 0.0},
      {"-1e-400", Kind::kF64, -0.0},
      {"5e-324", Kind::kF64, std::numeric_limits<double>::denorm_min()},
      {"1.7976931348623157e308", Kind::kF64, std::numeric_limits<double>::max()},
      {"2.2250738585072011e-308", Kind::kF64, 2.2250738585072011e-308},
      {"0.30000000000000004", Kind::kF64, 0.30000000000000004},
      {"9007199254740993.0", Kind::kF64, 9007199254740992.0},
  };
  for (const Case& c : cases) {
    JsonReader r(c.text);
    auto n = r.read_number();
    ASSERT_TRUE(n.ok()) << c.text;
    EXPECT_EQ(n->kind, c.kind) << c.text;
    const double got = n->as_f64();
    EXPECT_EQ(std::memcmp(&got, &c.value, sizeof got), 0) << c.text;
  }
  JsonReader big("18446744073709551615");
  EXPECT_EQ(big.read_number()->u64, std::numeric_limits<uint64_t>::max());
}

TEST(JsonReader, NumbersRoundOnceToFloat) {
  const struct {
    const char* text;
    float value;
  } cases[] = {
      {"0.1", 0.1f},
      {"16777217", 16777216.0f},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"1e39", std::numeric_limits<float>::infinity()},
      {"-1e-50", -0.0f},
      {"1e-45", std::numeric_limits<float>::denorm_min()},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    const float got = r.read_number()->as_f32();
    EXPECT_EQ(std::memcmp(&got, &c.value, sizeof got), 0) << c.text;
  }
}

TEST(JsonReader, TypedReadsReportFoundAndExpected) {
  struct Case {
    const char* text;
    std::string (*read)(JsonReader&);
    const char* expected;
  };
#define READ(call) [](JsonReader& r) -> std::string { \
    auto res = r.call;                                  \
    if (!res.ok()) return res.error().to_string();      \
    return "ok";                                        \
  }
  const Case cases[] = {
      {"18446744073709551615", READ(read_u64()), "ok"},
      {"-1", READ(read_u64()), "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"1.0", READ(read_u64()), "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
      {"18446744073709551616", READ(read_u64()),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20"},
      {"\"1\"", READ(read_u64()), "invalid type: string \"1\", expected u64 at line 1 column 3"},
      {"null", READ(read_u64()), "invalid type: null, expected u64 at line 1 column 4"},
      {"true", READ(read_u64()), "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {" [1]", READ(read_u64()), "invalid type: sequence, expected u64 at line 1 column 1"},
      {"{}", READ(read_u64()), "invalid type: map, expected u64 at line 1 column 0"},
      {"", READ(read_u64()), "EOF while parsing a value at line 1 column 0"},
      {"nul", READ(read_u64()), "EOF while parsing a value at line 1 column 3"},
      {"4294967295", READ(read_u32()), "ok"},
      {"4294967296", READ(read_u32()), "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"256", READ(read_u8()), "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"-129", READ(read_i8()), "invalid value: integer `-129`, expected i8 at line 1 column 4"},
      {"127", READ(read_i8()), "ok"},
      {"2147483648", READ(read_i32()), "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {"-2147483648", READ(read_i32()), "ok"},
      {"9223372036854775808", READ(read_i64()),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775809", READ(read_i64()),
       "invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 20"},
      {"1", READ(read_bool()), "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {"false", READ(read_bool()), "ok"},
      {"true", READ(read_string_value()), "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {"\"a\\tb\"", READ(read_string_value("a name")), "ok"},
      {"5", READ(read_string_value("a name")), "invalid type: integer `5`, expected a name at line 1 column 1"},
      {"\"x\"", READ(read_f64()), "invalid type: string \"x\", expected f64 at line 1 column 3"},
      {"null", READ(read_f32()), "invalid type: null, expected f32 at line 1 column 4"},
      {"3", READ(begin_array()), "invalid type: integer `3`, expected a sequence at line 1 column 1"},
      {"[]", READ(begin_object()), "invalid type: sequence, expected a map at line 1 column 0"},
  };
#undef READ
  for (const Case& c : cases) {
    JsonReader r(c.text);
    EXPECT_EQ(c.read(r), c.expected) << c.text;
  }
}

TEST(JsonReader, ReadNullConsumesOnlyNull) {
  JsonReader r(" null 5");
  EXPECT_TRUE(*r.read_null());
  EXPECT_FALSE(*r.read_null());
  EXPECT_EQ(*r.read_u64(), 5u);
  EXPECT_TRUE(r.finish().ok());
}

}  // namespace
}  // namespace velkor::core
