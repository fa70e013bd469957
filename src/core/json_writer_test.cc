/*
 * Checks the exact bytes that JsonWriter and append_json_string produce. Both append to a string
 * the test owns, so each case compares that whole string at the end.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velkor::core {
namespace {

TEST(JsonWriter, EscapesLikePythonJsonDumps) {
  // Expected bytes from json.dumps(s, ensure_ascii=False).
  static constexpr char kRaw[] = "q\"b\\s/\b\f\n\r\t\x00\x01\x1f\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  // The explicit length keeps the embedded \x00, where a constructor given only the pointer would
  // stop; the subtraction drops the literal's own terminator.
  const std::string text(kRaw, sizeof kRaw - 1);
  std::string out;
  append_json_string(out, text);
  EXPECT_EQ(out, std::string("\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7f"
                             "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""));
}

TEST(JsonWriter, NumbersAndLiterals) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  w.u64(std::numeric_limits<uint64_t>::max());
  w.i64(std::numeric_limits<int64_t>::min());
  w.u64(0);
  w.f64(1e16);
  // A float must print with its own shortest digits: 0.1f widened to double would come out as
  // 0.10000000149011612.
  w.f32(0.1f);
  w.f64(std::nan(""));
  w.f32(-std::numeric_limits<float>::infinity());
  w.boolean(true);
  w.boolean(false);
  w.null();
  w.end_array();
  EXPECT_EQ(out, "[18446744073709551615,-9223372036854775808,0,1e+16,0.1,null,null,true,false,null]");
}

TEST(JsonWriter, PlacesCommasAndColons) {
  // Text already in the string must survive, and no comma may follow it.
  std::string out = "prefix:";
  JsonWriter w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.end_array();
  w.key("b");
  w.begin_object();
  w.end_object();
  w.key("c\n");
  w.begin_array();
  w.begin_object();
  w.key("x");
  w.string("y");
  w.end_object();
  w.raw("{\"k\":1}");
  w.i64(-3);
  w.end_array();
  w.end_object();
  EXPECT_EQ(out, "prefix:{\"a\":[],\"b\":{},\"c\\n\":[{\"x\":\"y\"},{\"k\":1},-3]}");
}

}  // namespace
}  // namespace velkor::core
