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

// Texts near the plain layout, and one to three random edits of one: the
// cases where a fast reading of plain texts could part from the parser.
const std::vector<std::string> kSeeds{R"({"age":41,"city":"city7"})", R"({"a":-3,"age":0,"city":"x y"})",
                                      R"({"age":123456789012345678})", R"({"city":"","z":"q"})"};

std::string mutated(std::mt19937& rng, std::string text) {
  const std::string alphabet = "{}[]\":,-+.0123456789eE \\tnulrsacgy$\x01\xC3\xA9";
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
  return text;
}

// Plain texts with a few characters replaced, inserted or removed, from an
// alphabet of what matters to JSON: whatever the quick read accepts, the
// full parser reads alike.
TEST(OverflowKeyScanTest, RandomlyMutatedTextsAgree) {
  std::mt19937 rng(12345);
  size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = mutated(rng, kSeeds[rng() % kSeeds.size()]);
    if (agrees_with_full_parser(text)) ++accepted;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(accepted, 100u);  // the mutations leave many texts plain
}

// The texts as one string array: offsets into their joined bytes.
struct Texts {
  std::string data;
  std::vector<int32_t> offsets{0};
  explicit Texts(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
      data += text;
      offsets.push_back(static_cast<int32_t>(data.size()));
    }
  }
};

bool same_value(const PlainOverflowValue& a, const PlainOverflowValue& b) {
  return a.kind == b.kind && (a.kind != PlainOverflowValue::Kind::kInteger || a.integer == b.integer) &&
         (a.kind != PlainOverflowValue::Kind::kString || a.string == b.string);
}

// The texts read together answer, text by text, as each read alone does
// (which the tests above hold to the full parser); `names` may repeat.
void expect_read_together_as_alone(const std::vector<std::string>& texts, const std::vector<std::string>& names) {
  const Texts array(texts);
  std::vector<PlainOverflowValue> together(texts.size() * names.size());
  std::vector<uint8_t> plain(texts.size(), 2);
  scan_plain_overflows(array.offsets, array.data.data(), names, together, plain);
  for (size_t t = 0; t < texts.size(); ++t) {
    std::vector<PlainOverflowValue> alone(names.size());
    const bool accepted = scan_plain_overflow(texts[t], names, alone);
    ASSERT_EQ(plain[t], accepted ? 1 : 0) << texts[t] << " after " << (t > 0 ? texts[t - 1] : "");
    if (!accepted) continue;
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_TRUE(same_value(together[t * names.size() + i], alone[i])) << names[i] << " of " << texts[t];
    }
  }
}

// Each tricky text read right after a plain object whose layout it may
// share or nearly share, so that it meets the layout first.
TEST(OverflowKeyScanTest, TextsReadTogetherAnswerAsEachAlone) {
  const std::vector<std::string> tricky{
      R"({"age":41,"city":"city7"})", R"({"age":-41,"city":"c"})", R"({"age":"41","city":7})",
      R"({"age":0,"city":""})", R"({"age":-0,"city":"x"})", R"({"age":01,"city":"x"})", R"({"age":1.5,"city":"x"})",
      R"({"age":1e3,"city":"x"})", R"({"age":1234567890123456789,"city":"x"})", R"({"age":123456789012345678,"city":"x"})",
      R"({"age":,"city":"x"})", R"({"age":1,"city":"x"}})", R"({"age":1,"city":"x"} )", R"({"age":1,"city":"x")",
      R"({"age":1,"city":"x","d":1})", R"({"age":1,"city":"x)", R"({"age":1,"city":"x"y"})", R"({"age":1,"city":x})",
      R"({"age":1,"citz":"x"})", R"({"agf":1,"city":"x"})", R"({"age":1})", R"({"city":"x"})",
      R"({"a":"age","age":3})", R"({"a":",\"age\":2","age":3})", R"({"age":{"age":1},"city":"x"})",
      R"({"age":[1],"city":"x"})", R"({"age":true,"city":"x"})", R"({"age":null,"city":"x"})",
      R"({"age":1,"age":2})", R"({"city":"x","age":1})", R"({ "age":1,"city":"x"})", R"({"age": 1,"city":"x"})",
      "{\"age\":1,\"city\":\"caf\xC3\xA9\"}", "{\"age\":1,\"city\":\"a\tb\"}", R"({"age":1,"city":"a\"b"})",
      R"({"age":1,"city":"\u0041"})", R"({})", R"({)", R"(})", "", R"({"":1,"age":2})", R"({"age":-,"city":"x"})",
      std::string("{\"age\":1,\"city\":\"x\"}\0", 22),
      R"({"age":99,"city":"a long city name that runs well past sixty-four bytes of text, to be sure"})",
  };
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{"age"}, std::vector<std::string>{"age", "city", "absent"},
        std::vector<std::string>{"city", "age", "city"}}) {
    for (const std::string& seed : {std::string(R"({"age":41,"city":"city7"})"), std::string(R"({"a":1,"age":2})"),
                                    std::string(R"({"age":1})")}) {
      for (const std::string& text : tricky) expect_read_together_as_alone({seed, text, seed, text}, names);
      expect_read_together_as_alone(tricky, names);
    }
  }
}

// Plain texts and mutated ones read in pairs (the plain one first, so its
// layout meets the mutated one) answer as each does alone.
TEST(OverflowKeyScanTest, RandomlyMutatedTextsReadTogetherAnswerAsEachAlone) {
  std::mt19937 rng(4321);
  for (int round = 0; round < 20000; ++round) {
    const std::string& seed = kSeeds[rng() % kSeeds.size()];
    const std::string text = mutated(rng, seed);
    expect_read_together_as_alone({seed, text}, kNames);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace velkor::storage
