/*
 * Checks record, sequence, map and document reading against exact results and exact error texts,
 * including line and column. Most record cases run through read_text, which parses with read_item
 * and flattens the outcome, value or error, into one string that a table can compare. The object
 * and array tests share the Item shape, so the same fields are tried by key and by position. The
 * last test checks the wording of the unknown-name messages without a reader.
 */
#include "core/json_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace velkor::core {
namespace {

// Its fields cover the three kinds of presence: name and size are required, note is optional and
// tags is defaulted.
struct Item {
  std::string name;
  uint64_t size = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
};

// An entry's place in this list is the index that read_item switches on and the position in the
// array form. Reordering entries without changing the switch would send values to the wrong
// members.
constexpr RecordField kItemFields[] = {{"name"},
                                       {"size"},
                                       {"note", FieldPresence::kOptional},
                                       {"tags", FieldPresence::kDefaulted}};
constexpr RecordShape kItemShape{"Item", kItemFields};

Result<Item, JsonError> read_item(JsonReader& reader, const RecordShape& shape = kItemShape) {
  Item item;
  VELKOR_TRY(read_record(reader, shape, [&](size_t field, JsonReader& r) -> Result<void, JsonError> {
    switch (field) {
      case 0: {
        VELKOR_ASSIGN_OR_RETURN(item.name, r.read_string_value());
        return {};
      }
      case 1: {
        VELKOR_ASSIGN_OR_RETURN(item.size, r.read_u64());
        return {};
      }
      case 2: {
        // A null leaves note empty. When read_null answers false the value is still unread, so it
        // can be taken as a string next.
        VELKOR_ASSIGN_OR_RETURN(const bool is_null, r.read_null());
        if (!is_null) {
          VELKOR_ASSIGN_OR_RETURN(item.note, r.read_string_value());
        }
        return {};
      }
      default:
        // Index 3, tags, lands here. The inner r hides the outer one, but both are the same
        // reader.
        return read_sequence(r, [&](JsonReader& r) -> Result<void, JsonError> {
          VELKOR_ASSIGN_OR_RETURN(std::string tag, r.read_string_value());
          item.tags.push_back(std::move(tag));
          return {};
        });
    }
  }));
  return item;
}

// Gives name|size|note|tags with a comma after each tag, or the error text. An absent note and a
// null note both show as "-". The end of the input is checked only after the record was read, so a
// record error comes before a trailing-characters error.
std::string read_text(std::string_view text, const RecordShape& shape = kItemShape) {
  JsonReader r(text);
  auto item = read_item(r, shape);
  if (!item.ok()) return item.error().to_string();
  if (auto end = r.finish(); !end.ok()) return end.error().to_string();
  std::string out = item->name + "|" + std::to_string(item->size) + "|" +
                    (item->note ? *item->note : "-") + "|";
  for (const std::string& tag : item->tags) out += tag + ",";
  return out;
}

TEST(JsonRecord, ObjectFormByKey) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"{\"name\":\"a\",\"size\":1,\"note\":\"n\",\"tags\":[\"x\",\"y\"]}", "a|1|n|x,y,"},
      {"{\"tags\":[],\"size\":2,\"na\\u006de\":\"b\"}", "b|2|-|"},
      {"{\"name\":\"a\",\"size\":1,\"other\":[1,{\"y\":[null]}],\"note\":null}", "a|1|-|"},
      {"{\"name\":\"a\",\"size\":1,\"other\":[1,}", "expected value at line 1 column 33"},
      {"{\"size\":1}", "missing field `name` at line 1 column 10"},
      {"{}", "missing field `name` at line 1 column 2"},
      {"{\"name\":\"a\"}", "missing field `size` at line 1 column 12"},
      {"{\"name\":\"a\",\"name\":\"b\"}", "duplicate field `name` at line 1 column 18"},
      {"{\"name\":\"a\",\"size\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {"{\"Name\":\"a\",\"size\":1}", "missing field `name` at line 1 column 21"},
      {"3", "invalid type: integer `3`, expected struct Item at line 1 column 1"},
      {"null", "invalid type: null, expected struct Item at line 1 column 4"},
      {"\"s\"", "invalid type: string \"s\", expected struct Item at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"name\":\"a\",\"size\":1}\n ", "a|1|-|"},
      {"{\"name\":\"a\",\"size\":1}x", "trailing characters at line 1 column 22"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_text(c.text), c.expected) << c.text;
}

TEST(JsonRecord, ArrayFormByPosition) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Three values suffice because tags is defaulted, but two do not: note may be left out by key,
  // not by position. That error is at column 7, the closing bracket of ["a",1].
  const Case cases[] = {
      {"[\"a\",1,\"n\",[\"t\"]]", "a|1|n|t,"},
      {"[\"a\",1,null]", "a|1|-|"},
      {"[\"a\",1]", "invalid length 2, expected struct Item with 4 elements at line 1 column 7"},
      {"[]", "invalid length 0, expected struct Item with 4 elements at line 1 column 2"},
      {"[\"a\",1,null,[],2]", "trailing characters at line 1 column 16"},
      {"[\"a\",1,null,[],]", "trailing comma at line 1 column 16"},
      {"[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_text(c.text), c.expected) << c.text;

  // Static because the constexpr shape holds a span over this array, and a constant may only point
  // at static storage. A single field also checks the singular "1 element".
  static constexpr RecordField kOneField[] = {{"only"}};
  static constexpr RecordShape kOne{"One", kOneField};
  JsonReader r("[]");
  auto result = read_record(r, kOne, [](size_t, JsonReader& r) { return r.skip_value(); });
  EXPECT_EQ(result.error().to_string(),
            "invalid length 0, expected struct One with 1 element at line 1 column 2");
}

TEST(JsonRecord, DenyUnknownFields) {
  // A copy, so kItemShape stays lenient for the other tests; its span still refers to kItemFields.
  RecordShape strict = kItemShape;
  strict.deny_unknown_fields = true;
  // The size field is missing too, but the unknown key is met first, and column 19 is the end of
  // "bogus".
  EXPECT_EQ(read_text("{\"name\":\"a\",\"bogus\":1}", strict),
            "unknown field `bogus`, expected one of `name`, `size`, `note`, `tags` at line 1 column 19");
}

TEST(JsonRecord, MapsKeepTextOrderAndSequencesCheckKind) {
  JsonReader r("{\"b\":1,\"a\":2,\"b\":3}");
  std::vector<std::pair<std::string, uint64_t>> seen;
  auto ok = read_map(r, [&](std::string_view key, JsonReader& r) -> Result<void, JsonError> {
    VELKOR_ASSIGN_OR_RETURN(uint64_t v, r.read_u64());
    // The key view is good only during the call, so it is copied into a string.
    seen.emplace_back(std::string(key), v);
    return {};
  });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint64_t>>{{"b", 1}, {"a", 2}, {"b", 3}}));

  JsonReader not_seq("{\"a\":1}");
  // The failure comes from opening the array, so the callback never runs.
  auto bad = read_sequence(not_seq, [](JsonReader& r) { return r.skip_value(); }, "a list of ids");
  EXPECT_EQ(bad.error().to_string(), "invalid type: map, expected a list of ids at line 1 column 0");
}

TEST(JsonRecord, ReadDocumentRejectsTrailingBytes) {
  // The lambda is needed because default arguments are lost when a function is passed on:
  // read_item itself would have to be called with two arguments.
  auto read = [](JsonReader& r) { return read_item(r); };
  EXPECT_EQ(read_document<Item>(" [\"a\",1,null] ", JsonReader::Utf8::kTrusted, read)->name, "a");
  // The record ends at column 12, the space is skipped, and the stray 1 is at column 14.
  EXPECT_EQ(read_document<Item>("[\"a\",1,null] 1", JsonReader::Utf8::kTrusted, read).error().to_string(),
            "trailing characters at line 1 column 14");
}

TEST(JsonErrorMessages, OneOfForms) {
  constexpr std::string_view one[] = {"Unique"};
  constexpr std::string_view two[] = {"a", "b"};
  EXPECT_EQ(unknown_variant_message("X", one), "unknown variant `X`, expected `Unique`");
  EXPECT_EQ(unknown_variant_message("X", two), "unknown variant `X`, expected `a` or `b`");
  // The empty braces become an empty span, which must give a full sentence, not an empty list of
  // choices.
  EXPECT_EQ(unknown_variant_message("X", {}), "unknown variant `X`, there are no variants");
  EXPECT_EQ(unknown_field_message("X", {}), "unknown field `X`, there are no fields");
}

}  // namespace
}  // namespace velkor::core
