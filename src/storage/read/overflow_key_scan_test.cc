// The quick overflow read agrees with the full parser (the oracle) on
// every text it accepts, accepts the plain objects bulk loads write, and
// leaves everything else to the full parser: escapes, nested and tagged
// values, floats, big integers, repeated or unordered keys, whitespace and
// malformed text; also over many texts mutated at random.
#include "storage/read/overflow_key_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/tagged_json.h"

namespace velkor::storage {
namespace {

const std::vector<std::string> kNames{"age", "city", "absent"};

// Fails the test when the quick read accepted `text` but the full parser
// disagrees; returns whether it accepted.
bool agrees_with_full_parser(const std::string& text) {
  std::vector<std::optional<core::PropertyValue>> out(kNames.size());
  const bool accepted = scan_plain_overflow(text, kNames, out);
  if (!accepted) return false;
  auto full = core::decode_property_map_json(text);
  EXPECT_TRUE(full.ok()) << "accepted text the parser refuses: " << text;
  if (!full.ok()) return true;
  for (size_t p = 0; p < kNames.size(); ++p) {
    auto it = full->find(kNames[p]);
    if (it == full->end()) {
      EXPECT_FALSE(out[p].has_value()) << kNames[p] << " of " << text;
    } else {
      EXPECT_TRUE(out[p].has_value()) << kNames[p] << " of " << text;
      if (out[p]) {
        EXPECT_EQ(out[p]->kind(), it->second.kind()) << kNames[p] << " of " << text;
        EXPECT_EQ(*out[p], it->second) << kNames[p] << " of " << text;
      }
    }
  }
  return true;
}

TEST(OverflowKeyScanTest, PlainObjectsAreReadAsTheParserReadsThem) {
  for (const std::string text : {
           R"({"age":41,"city":"city7"})",
           R"({"age":0})",
           R"({"age":-5,"b":"x","city":""})",
           R"({"a":1,"age":999999999999999999,"city":"a b ~!#"})",
           R"({"age":-999999999999999999})",
           R"({"":1,"city":"c"})",
           R"({"city":"only"})",
           R"({"other":12})",
       }) {
    EXPECT_TRUE(agrees_with_full_parser(text)) << "not taken quickly: " << text;
  }
}

TEST(OverflowKeyScanTest, EverythingElseIsLeftToTheFullParser) {
  for (const std::string text : {
           // well formed, but not plain
           R"({})", R"({ "age":1})", R"({"age": 1})", R"({"age":1 })", R"( {"age":1})", R"({"age":1} )",
           R"({"age":1.5})", R"({"age":1e3})", R"({"age":-0})", R"({"age":1234567890123456789})",
           R"({"age":9223372036854775808})", R"({"age":true})", R"({"age":null})", R"({"age":[1.0]})",
           R"({"age":{"$date":3}})", R"({"age":{}})", R"({"city":"a\"b"})", R"({"city":"a\u0041"})",
           R"({"ci\u0074y":"x"})", "{\"city\":\"caf\xC3\xA9\"}", R"({"age":1,"age":2})", R"({"city":"x","age":1})",
           R"({"b":1,"a":2})",
           // malformed
           "", "{", "}", R"({"age")", R"({"age":)", R"({"age":1)", R"({"age":1,})", R"({"age":01})",
           R"({"age":-})", R"({"age":+1})", R"({"age":1}x)", R"({"age":1}})", R"({"age":"x)", R"({age:1})",
           R"({"age":1,,"city":"x"})", R"(["age",1])", "{\"city\":\"a\tb\"}",
       }) {
    EXPECT_FALSE(agrees_with_full_parser(text)) << "taken quickly: " << text;
  }
  EXPECT_FALSE(agrees_with_full_parser(std::string("{\"age\":1}\0", 10))) << "a NUL after the object";
}

// Plain texts with a few characters replaced, inserted or removed, from an
// alphabet of what matters to JSON: whatever the quick read accepts, the
// full parser reads alike.
TEST(OverflowKeyScanTest, RandomlyMutatedTextsAgree) {
  std::mt19937 rng(12345);
  const std::string alphabet = "{}[]\":,-+.0123456789eE \\tnulrsacgy$\x01\xC3\xA9";
  const std::vector<std::string> seeds{R"({"age":41,"city":"city7"})", R"({"a":-3,"age":0,"city":"x y"})",
                                       R"({"age":123456789012345678})", R"({"city":"","z":"q"})"};
  size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1); break;
      }
    }
    if (agrees_with_full_parser(text)) ++accepted;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(accepted, 100u);  // the mutations leave many texts plain
}

}  // namespace
}  // namespace velkor::storage
