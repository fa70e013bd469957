/*
 * Tests the typed side-car by writing it from known rows and reading it back through each entry
 * point: whole, by tail and column range, as raw words, as counts, and one row at a time from
 * single chunks. Small tables built by hand cover the edge cases. The larger tests draw a table
 * with random_model, turn it into bytes with build, and compare each value read with the model,
 * which serves as the reference. Damage tests flip or cut bytes and expect the read to fail. The
 * random tables come from fixed seeds, so a failure repeats.
 */
#include "storage/sst/typed_columns.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <gtest/gtest.h>

namespace velkor::storage {
namespace {

using core::NodeWriteRecord;
using core::PropertyValue;

// Each row gets the single label 0, which the checks here never look at. The map is taken by value
// and moved in, so a temporary passed by the caller is not copied again.
NodeWriteRecord record(core::PropertyMap properties) {
  NodeWriteRecord out;
  out.properties = std::move(properties);
  out.labels = {0};
  return out;
}

// Rows of every typed kind, a tombstone, a property that changes kind and
// one of a kind without a typed column; the read columns hold each row's
// value (null where the row has none) and the other two are listed untyped.
TEST(TypedColumnsTest, RoundTripsEachKindAndListsTheUntyped) {
  // The ends of the int64 range show a detour through double at once: 2^63 - 1 has no exact double
  // and would come back changed.
  const int64_t low = std::numeric_limits<int64_t>::min();
  const int64_t high = std::numeric_limits<int64_t>::max();
  std::vector<std::optional<NodeWriteRecord>> rows;
  // "m" starts as an integer here and turns into a text in the third row, which makes it untyped.
  // The text is six bytes of UTF-8 for two characters, so offsets counted in characters would cut
  // it.
  rows.push_back(record({{"i", PropertyValue(low)}, {"f", PropertyValue(-0.0)}, {"s", PropertyValue(std::string("日本"))},
                         {"m", PropertyValue(int64_t{1})}}));
  rows.push_back(std::nullopt);  // a tombstone
  // A date is a kind without a typed column, so "d" ends up untyped although its one value never
  // changes kind.
  rows.push_back(record({{"i", PropertyValue(high)}, {"b", PropertyValue(true)}, {"m", PropertyValue(std::string("1"))},
                         {"d", PropertyValue(core::Date{3})}}));
  // "s" holds an empty text here and is absent from the row before. The two must stay apart: a
  // value of length 0 against a null.
  rows.push_back(record({{"f", PropertyValue(2.5)}, {"s", PropertyValue(std::string())}, {"n", PropertyValue()}}));
  TypedColumnsBuilder builder;
  // The tombstone still has to be added, as nullptr. Skipping it would move each later row up by
  // one and break the match with the table's row order.
  for (const auto& row : rows) builder.add_row(row ? &*row : nullptr);
  std::optional<std::string> bytes = builder.finish();
  ASSERT_TRUE(bytes);

  std::optional<TypedColumns> read = read_typed_columns(*bytes, {"i", "f", "b", "s"});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->rows, 4);
  // "n" is held only as Null: listed untyped, as only the rows give it back.
  EXPECT_EQ(read->untyped, (std::set<std::string>{"d", "m", "n"}));
  ASSERT_TRUE(read->columns.at("i"));
  // Four rows are far below kTypedChunkRows, so chunk 0 holds them all and an index into it is the
  // table row. The pointer cast checks nothing at run time, so the array class must fit the
  // column's kind.
  auto i = std::static_pointer_cast<arrow::Int64Array>(read->columns.at("i")->chunk(0));
  EXPECT_EQ(i->Value(0), low);
  EXPECT_TRUE(i->IsNull(1));
  EXPECT_EQ(i->Value(2), high);
  EXPECT_TRUE(i->IsNull(3));
  auto f = std::static_pointer_cast<arrow::DoubleArray>(read->columns.at("f")->chunk(0));
  // -0.0 == 0.0 is true, so only the sign bit shows that the value came back unchanged.
  EXPECT_TRUE(std::signbit(f->Value(0)));
  EXPECT_EQ(f->Value(3), 2.5);
  auto b = std::static_pointer_cast<arrow::BooleanArray>(read->columns.at("b")->chunk(0));
  EXPECT_TRUE(b->IsNull(0));
  EXPECT_TRUE(b->Value(2));
  auto s = std::static_pointer_cast<arrow::StringArray>(read->columns.at("s")->chunk(0));
  EXPECT_EQ(s->GetView(0), "日本");
  EXPECT_TRUE(s->IsNull(2));
  EXPECT_TRUE(s->IsValid(3));
  EXPECT_EQ(s->GetView(3), "");
  // A property only ever Null has no values to type; one not asked for is
  // held but not read.
  EXPECT_FALSE(read->columns.contains("n"));
  std::optional<TypedColumns> fewer = read_typed_columns(*bytes, {"i"});
  ASSERT_TRUE(fewer);
  EXPECT_TRUE(fewer->columns.contains("f"));
  EXPECT_EQ(fewer->columns.at("f"), nullptr);
}

// A side-car says whether its untyped names include those held only as
// Null; one of the layout before ("VTC3", the same bytes) does not.
TEST(TypedColumnsTest, TailSaysWhetherNamesHeldOnlyAsNullAreListed) {
  // "k" is there to give the table one typed column. With "gone" alone there would be nothing to
  // write, and no tail to look at.
  TypedColumnsBuilder builder;
  for (int64_t k = 0; k < 10; ++k) {
    const NodeWriteRecord row = record({{"k", PropertyValue(k)}, {"gone", PropertyValue()}});
    builder.add_row(&row);
  }
  std::optional<std::string> bytes = builder.finish();
  ASSERT_TRUE(bytes);
  const TypedColumnsTail listed = read_typed_columns_tail(*bytes, bytes->size());
  ASSERT_EQ(listed.kind, TypedColumnsTail::Kind::kDirectory);
  EXPECT_TRUE(listed.directory->untyped_lists_nulls);
  EXPECT_EQ(listed.directory->untyped, (std::set<std::string>{"gone"}));
  std::string before = *bytes;
  // The last byte ends the magic, so this turns "VTC4" into "VTC3". The directory's checksum
  // covers the directory and not the magic, so it still holds and the tail is read as the former
  // version.
  before.back() = '3';
  const TypedColumnsTail unlisted = read_typed_columns_tail(before, before.size());
  ASSERT_EQ(unlisted.kind, TypedColumnsTail::Kind::kDirectory);
  EXPECT_FALSE(unlisted.directory->untyped_lists_nulls);
  EXPECT_EQ(unlisted.directory->columns.size(), 1u);
}

// Any changed byte, a cut object or another trailer: no columns at all.
TEST(TypedColumnsTest, RejectsDamagedBytes) {
  // Fifty rows keep the object small enough to damage it at every single position, with a full
  // read for each.
  TypedColumnsBuilder builder;
  for (int64_t k = 0; k < 50; ++k) {
    const NodeWriteRecord row = record({{"k", PropertyValue(k)}, {"s", PropertyValue(std::to_string(k))}});
    builder.add_row(&row);
  }
  const std::optional<std::string> bytes = builder.finish();
  ASSERT_TRUE(bytes);
  // The undamaged bytes must be readable first, or the failures expected below would prove
  // nothing.
  ASSERT_TRUE(read_typed_columns(*bytes, {"k", "s"}));
  // Both columns are asked for, so that a changed byte in either one's chunks is among the bytes
  // this read has to check. In the last byte the flip turns '4' into '5', which ends no known
  // magic; it does not produce the valid '3'.
  for (size_t at = 0; at < bytes->size(); ++at) {
    std::string damaged = *bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    ASSERT_FALSE(read_typed_columns(damaged, {"k", "s"})) << "byte " << at;
  }
  // Without its last byte the object no longer ends in a magic, since every field of the trailer
  // is looked for one byte too early. The empty input is shorter than the trailer itself.
  EXPECT_FALSE(read_typed_columns(bytes->substr(0, bytes->size() - 1), {"k"}));
  EXPECT_FALSE(read_typed_columns("", {"k"}));
}

// A table whose values outgrow the builder's bound gets no side-car (its
// scans read the rows), however many rows come after.
TEST(TypedColumnsTest, NothingToWritePastTheBound) {
  // At 8 bytes a value, 100 integers come to 800 bytes, under the bound of 1000, and 200 come to
  // 1600, over it. A change in how the builder counts its bytes may need other row counts here.
  TypedColumnsBuilder within(1000);
  TypedColumnsBuilder past(1000);
  for (int64_t k = 0; k < 200; ++k) {
    const NodeWriteRecord row = record({{"k", PropertyValue(k)}});
    if (k < 100) within.add_row(&row);
    past.add_row(&row);
  }
  EXPECT_TRUE(within.finish());
  EXPECT_FALSE(past.finish());
}

// A date has no typed column and a tombstone adds no value, so finish has nothing to write
// although the table has two rows. The name checks show that the "-nodes.parquet" ending is
// replaced and that a name without it gives none.
TEST(TypedColumnsTest, NothingToWriteWithoutATypedProperty) {
  TypedColumnsBuilder builder;
  const NodeWriteRecord row = record({{"d", PropertyValue(core::Date{1})}});
  builder.add_row(&row);
  builder.add_row(nullptr);
  EXPECT_FALSE(builder.finish());
  EXPECT_EQ(typed_columns_file_name("0000-nodes.parquet"), "0000-nodes.typedcols.bin");
  EXPECT_FALSE(typed_columns_file_name("0000-edges-fwd-T.csr"));
}


// A plain model of a table: per row, each property's value or absence.
struct Model {
  std::vector<std::optional<NodeWriteRecord>> rows;  // none: a tombstone
  // The properties random_model gives a single typed kind; "m" is left out because it mixes kinds.
  // The round trip compares this list's size with the directory's column count, so a typed
  // property added to the model must be added here too.
  std::vector<std::string> typed{"b", "c", "d", "f", "i", "s"};
};

// The values depend on the order of the draws: adding or removing one changes everything after it
// for the same seed. "m" becomes untyped only through the text in row count / 2, so that row must
// not be drawn as a tombstone. No property is ever stored as Null, which expect_column relies on.
Model random_model(int64_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Model model;
  for (int64_t r = 0; r < count; ++r) {
    // About one row in fifty becomes a tombstone. It ends the row before any property is drawn.
    if (rng() % 50 == 0) {
      model.rows.emplace_back(std::nullopt);
      continue;
    }
    core::PropertyMap properties;
    // Drawn from all 64 bits, so nearly every value differs, negative ones included, and a large
    // table's column stays plain.
    if (rng() % 4 != 0) properties.emplace("i", PropertyValue(static_cast<int64_t>(rng())));
    if (rng() % 3 != 0) properties.emplace("f", PropertyValue(static_cast<double>(rng() % 100000) / 7.0 - 5000.0));
    if (rng() % 2 != 0) properties.emplace("b", PropertyValue(rng() % 2 == 0));
    // Lengths 0 to 11 of one letter out of 26 give 11 * 26 + 1 = 287 distinct texts, as the empty
    // one is the same for every letter. That is more than one-byte codes can name, so "s" is coded
    // with two bytes.
    if (rng() % 5 != 0) properties.emplace("s", PropertyValue(std::string(rng() % 12, static_cast<char>('a' + r % 26))));
    // Few distinct values: coded, with codes of two bytes and of one.
    if (rng() % 3 != 0) properties.emplace("c", PropertyValue(static_cast<int64_t>(rng() % 300) - 150));
    // Ten whole numbers and -0.0 make eleven values when told apart by their bits, which fit codes
    // of one byte.
    if (rng() % 3 != 0) properties.emplace("d", PropertyValue(rng() % 7 == 0 ? -0.0 : static_cast<double>(rng() % 10)));
    // An integer most of the time, a text once: untyped.
    properties.emplace("m", r == count / 2 ? PropertyValue(std::string("x")) : PropertyValue(r));
    model.rows.push_back(record(std::move(properties)));
  }
  return model;
}

// Gives an empty string when the builder has nothing to write, so a caller that needs bytes has to
// check for that or let the read fail.
std::string build(const Model& model, bool former = false) {
  TypedColumnsBuilder builder;
  for (const auto& row : model.rows) builder.add_row(row ? &*row : nullptr);
  std::optional<std::string> bytes = former ? builder.finish_former_layout() : builder.finish();
  return bytes.value_or("");
}

// Every row of `column` (of property `name`) is the model's value, null
// where the row holds none.
void expect_column(const Model& model, const std::string& name, const arrow::ChunkedArray& column) {
  // The lengths must agree first, because the loop below indexes model.rows by the running row. A
  // failed ASSERT leaves only this helper, and the calling test goes on to its next column.
  ASSERT_EQ(column.length(), static_cast<int64_t>(model.rows.size())) << name;
  size_t row = 0;
  // `i` restarts in each chunk while `row` runs on through the table: with full chunks, row 65536
  // is element 0 of the second.
  for (const auto& chunk : column.chunks()) {
    for (int64_t i = 0; i < chunk->length(); ++i, ++row) {
      const core::PropertyMap* properties = model.rows[row] ? &model.rows[row]->properties : nullptr;
      const PropertyValue* want = nullptr;
      if (properties != nullptr) {
        if (auto it = properties->find(name); it != properties->end()) want = &it->second;
      }
      // Finding the property counts as holding a value, so a model with a stored Null would fail
      // here: the column has a null where the map has an entry.
      ASSERT_EQ(chunk->IsValid(i), want != nullptr) << name << " row " << row;
      if (want == nullptr) continue;
      switch (chunk->type_id()) {
        case arrow::Type::INT64:
          ASSERT_EQ(static_cast<const arrow::Int64Array&>(*chunk).Value(i), *want->get_if<int64_t>()) << row;
          break;
        case arrow::Type::DOUBLE:
          // This comparison takes -0.0 and 0.0 as equal. The exact bits are compared in the tests
          // of words, counts and single rows.
          ASSERT_EQ(static_cast<const arrow::DoubleArray&>(*chunk).Value(i), *want->get_if<double>()) << row;
          break;
        case arrow::Type::BOOL:
          ASSERT_EQ(static_cast<const arrow::BooleanArray&>(*chunk).Value(i), *want->get_if<bool>()) << row;
          break;
        default:
          ASSERT_EQ(static_cast<const arrow::StringArray&>(*chunk).GetView(i), *want->get_if<std::string>()) << row;
          break;
      }
    }
  }
}

// A table of several chunks per column, read by ranges (the tail, then
// each column's own bytes) and whole, in both layouts: every value as the
// model holds it, the mixed-kind property listed untyped.
TEST(TypedColumnsTest, ChunkedRoundTripMatchesAModel) {
  // 2 * 65536 + 1234 = 132306 rows make two full chunks and a third of 1234 rows, so both full and
  // partial chunks are read.
  const Model model = random_model(2 * int64_t{kTypedChunkRows} + 1234, 5);
  const std::string bytes = build(model);
  ASSERT_FALSE(bytes.empty());
  // The object has to be at least kTypedColumnsTailRead bytes long, or the subtraction would wrap
  // round and substr would throw. A table of this size is well past that.
  const std::string_view tail = std::string_view(bytes).substr(bytes.size() - kTypedColumnsTailRead);
  TypedColumnsTail read = read_typed_columns_tail(tail, bytes.size());
  ASSERT_EQ(read.kind, TypedColumnsTail::Kind::kDirectory);
  const TypedColumnsDirectory& directory = *read.directory;
  EXPECT_EQ(directory.rows, static_cast<int64_t>(model.rows.size()));
  EXPECT_EQ(directory.untyped, (std::set<std::string>{"m"}));
  ASSERT_EQ(directory.columns.size(), model.typed.size());
  for (const std::string& name : model.typed) {
    const TypedColumnEntry& entry = directory.columns.at(name);
    EXPECT_EQ(entry.chunks.size(), 3u) << name;
    // Code 0 is taken by "no value", which leaves one byte 255 values. "c" has 300 and "s" 287, so
    // they need two bytes; "d" has 11 and needs one. The other columns are expected plain.
    const uint8_t width = name == "c" || name == "s" ? 2 : (name == "d" ? 1 : 0);
    EXPECT_EQ(entry.code_width, width) << name;
    // The reader wants exactly the column's range, as a ranged fetch would return it, and not the
    // whole object.
    auto column = read_typed_column(entry, std::string_view(bytes).substr(entry.offset, entry.length), directory.rows);
    ASSERT_TRUE(column) << name;
    EXPECT_EQ(column->coded, entry.code_width != 0);
    expect_column(model, name, *typed_column_rows(*column));
  }
  // Numbers also straight into words, plain and coded alike.
  for (const std::string name : {"i", "f", "c", "d"}) {
    const TypedColumnEntry& entry = directory.columns.at(name);
    // The buffers start with values the reader must overwrite: 7 is neither 0 nor 1, so a row it
    // left untouched would fail the check of `present`.
    std::vector<uint64_t> words(model.rows.size(), 1);
    std::vector<uint8_t> present(model.rows.size(), 7);
    ASSERT_TRUE(read_typed_words(entry, std::string_view(bytes).substr(entry.offset, entry.length), directory.rows,
                                 words.data(), present.data()))
        << name;
    for (size_t r = 0; r < model.rows.size(); ++r) {
      const PropertyValue* want = nullptr;
      if (model.rows[r]) {
        if (auto it = model.rows[r]->properties.find(name); it != model.rows[r]->properties.end()) want = &it->second;
      }
      ASSERT_EQ(present[r], want != nullptr ? 1 : 0) << name << " " << r;
      if (want == nullptr) continue;
      // A double is compared as its bits, which is the form the words hold. This tells -0.0, with
      // only the top bit set, from 0.0, which is all zeros.
      const uint64_t expected = want->get_if<double>() != nullptr ? std::bit_cast<uint64_t>(*want->get_if<double>())
                                                                  : static_cast<uint64_t>(*want->get_if<int64_t>());
      ASSERT_EQ(words[r], expected) << name << " " << r;
    }
    std::string damaged = bytes;
    // The last byte belongs to the last chunk, so the read has to fail even though all chunks
    // before it are sound.
    damaged[entry.offset + entry.length - 1] ^= 0x04;
    EXPECT_FALSE(read_typed_words(entry, std::string_view(damaged).substr(entry.offset, entry.length), directory.rows,
                                  words.data(), present.data()))
        << name;
  }
  // A text has no form as one word, so the read must refuse the column and not hand out its codes.
  const TypedColumnEntry& texts = directory.columns.at("s");
  std::vector<uint64_t> words(model.rows.size());
  std::vector<uint8_t> present(model.rows.size());
  EXPECT_FALSE(read_typed_words(texts, std::string_view(bytes).substr(texts.offset, texts.length), directory.rows,
                                words.data(), present.data()));
  const std::set<std::string> all(model.typed.begin(), model.typed.end());
  for (bool former : {false, true}) {
    std::optional<TypedColumns> whole = read_typed_columns(former ? build(model, true) : bytes, all);
    ASSERT_TRUE(whole) << former;
    EXPECT_EQ(whole->untyped, (std::set<std::string>{"m"}));
    for (const std::string& name : model.typed) expect_column(model, name, *whole->columns.at(name));
  }
}

// A value as a map key: its kind and its exact bits (-0.0 is not 0.0).
std::string key_of(const PropertyValue& value) {
  // The leading letter keeps kinds apart, so integer 1 ("i1") and text "1" ("s1") never meet. It
  // also keeps the empty text, "s", apart from the empty key the caller uses for rows without a
  // value.
  if (const auto* i = value.get_if<int64_t>()) return "i" + std::to_string(*i);
  if (const auto* f = value.get_if<double>()) return "f" + std::to_string(std::bit_cast<uint64_t>(*f));
  // Anything that is not an integer or a float must be a text here, as the pointer is used
  // unchecked. Booleans and dates may not be passed in.
  return "s" + *value.get_if<std::string>();
}

// A coded column read for counts alone: per dictionary value, the model's
// rows holding it; code 0, the rows holding none (tombstones included). A
// flipped byte of any code chunk fails the read.
TEST(TypedColumnsTest, CountsOfCodedColumnsMatchAModel) {
  const Model model = random_model(2 * int64_t{kTypedChunkRows} + 321, 13);
  const std::string bytes = build(model);
  const TypedColumnsTail read = read_typed_columns_tail(bytes, bytes.size());
  ASSERT_EQ(read.kind, TypedColumnsTail::Kind::kDirectory);
  const TypedColumnsDirectory& directory = *read.directory;
  for (const std::string name : {"c", "d", "s"}) {  // codes of two bytes, one, two
    const TypedColumnEntry& entry = directory.columns.at(name);
    // Only a coded column is read as counts, so a plain one would make the checks below
    // meaningless.
    ASSERT_NE(entry.code_width, 0) << name;
    const std::string_view held = std::string_view(bytes).substr(entry.offset, entry.length);
    auto column = read_typed_column(entry, held, directory.rows, true);
    ASSERT_TRUE(column) << name;
    ASSERT_TRUE(column->codes.empty()) << name;
    const arrow::Array& dictionary = *column->values->chunk(0);
    // There is one count more than there are values, for code 0: the 11 values of "d" give 12
    // counts.
    ASSERT_EQ(column->counts.size(), static_cast<size_t>(dictionary.length()) + 1) << name;
    std::map<std::string, uint64_t> want;  // by value's text; "" for none
    for (const auto& row : model.rows) {
      const PropertyValue* value = nullptr;
      if (row) {
        if (auto it = row->properties.find(name); it != row->properties.end()) value = &it->second;
      }
      ++want[value == nullptr ? std::string() : key_of(*value)];
    }
    std::map<std::string, uint64_t> got;
    // The maps are compared whole, so a zero count must not add an entry that `want` lacks.
    if (column->counts[0] != 0) got[std::string()] = column->counts[0];
    for (int64_t i = 0; i < dictionary.length(); ++i) {
      PropertyValue value;
      switch (dictionary.type_id()) {
        case arrow::Type::INT64: value = PropertyValue(static_cast<const arrow::Int64Array&>(dictionary).Value(i)); break;
        case arrow::Type::DOUBLE:
          value = PropertyValue(static_cast<const arrow::DoubleArray&>(dictionary).Value(i));
          break;
        default:
          value = PropertyValue(std::string(static_cast<const arrow::StringArray&>(dictionary).GetView(i)));
          break;
      }
      // Value i of the dictionary has code i + 1. A dictionary value that no row holds would still
      // add an entry, with 0, and fail the comparison.
      got[key_of(value)] += column->counts[i + 1];
    }
    EXPECT_EQ(got, want) << name;
    for (const TypedColumnChunk& chunk : entry.chunks) {
      std::string damaged = bytes;
      // A chunk's offset counts from the start of the column's range, so the column's own offset
      // is added to reach the byte in the object. Counting skips the per-row codes but must still
      // check each chunk.
      damaged[entry.offset + chunk.offset + chunk.bytes / 3] ^= 0x10;
      EXPECT_FALSE(read_typed_column(entry, std::string_view(damaged).substr(entry.offset, entry.length),
                                     directory.rows, true))
          << name;
    }
  }
}

// Rows read one at a time out of single chunks, plain and coded (through
// the dictionary chunk), are the model's values; any flipped byte of a
// chunk fails its check.
TEST(TypedColumnsTest, SingleRowsOfCheckedChunksMatchAModel) {
  // 65536 + 777 rows make two chunks, so that rows of the second one are found through `first`.
  const Model model = random_model(int64_t{kTypedChunkRows} + 777, 11);
  const std::string bytes = build(model);
  const TypedColumnsTail read = read_typed_columns_tail(bytes, bytes.size());
  ASSERT_EQ(read.kind, TypedColumnsTail::Kind::kDirectory);
  const TypedColumnsDirectory& directory = *read.directory;
  for (const std::string& name : model.typed) {
    const TypedColumnEntry& entry = directory.columns.at(name);
    // Cuts out a single chunk, as a read of a few rows would fetch it. The chunk's offset is
    // relative to the column, the column's to the object.
    auto piece = [&](const TypedColumnChunk& chunk) {
      return std::string_view(bytes).substr(entry.offset + chunk.offset, chunk.bytes);
    };
    // The dictionary needs its own check before typed_chunk_value may read it; the check of a code
    // chunk covers only the codes.
    if (entry.code_width != 0) ASSERT_TRUE(typed_chunk_valid(entry.kind, entry.dictionary, piece(entry.dictionary)));
    size_t first = 0;
    for (const TypedColumnChunk& chunk : entry.chunks) {
      const bool valid = entry.code_width != 0 ? typed_code_chunk_valid(entry, chunk, piece(chunk))
                                               : typed_chunk_valid(entry.kind, chunk, piece(chunk));
      ASSERT_TRUE(valid) << name;
      // The uneven steps visit rows 0, 1, 3, 7, 15, 18, 24 and so on, 12 of every 78. This keeps
      // the test quick and still reaches every bit position within the bitmaps' bytes.
      for (uint32_t r = 0; r < chunk.rows; r += 1 + r % 13) {
        std::optional<PropertyValue> got;
        if (entry.code_width == 0) {
          got = typed_chunk_value(entry.kind, chunk, piece(chunk), r);
        } else if (const uint32_t code = typed_chunk_code(entry.code_width, piece(chunk), r); code != 0) {
          // Code 0 leaves `got` empty, meaning no value. Any other code is one more than the
          // value's row in the dictionary chunk, so code 1 reads row 0.
          got = typed_chunk_value(entry.kind, entry.dictionary, piece(entry.dictionary), code - 1);
        }
        const auto& row = model.rows[first + r];
        std::optional<PropertyValue> want;
        if (row) {
          if (auto it = row->properties.find(name); it != row->properties.end()) want = it->second;
        }
        ASSERT_EQ(got.has_value(), want.has_value()) << name << " " << first + r;
        if (!want) continue;
        ASSERT_EQ(got->kind(), want->kind()) << name << " " << first + r;
        // Floats are compared by their bits, since a plain comparison would accept 0.0 for -0.0.
        if (const double* f = want->get_if<double>()) {
          ASSERT_EQ(std::bit_cast<uint64_t>(*got->get_if<double>()), std::bit_cast<uint64_t>(*f)) << name;
        } else {
          ASSERT_EQ(*got, *want) << name << " " << first + r;
        }
      }
      for (uint64_t at : {uint64_t{0}, chunk.bytes / 2, chunk.bytes - 1}) {
        std::string damaged(piece(chunk));
        damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
        EXPECT_FALSE(entry.code_width != 0 ? typed_code_chunk_valid(entry, chunk, damaged)
                                           : typed_chunk_valid(entry.kind, chunk, damaged))
            << name << " " << at;
      }
      // Dropping the first byte leaves the chunk one byte short of the size its entry gives.
      EXPECT_FALSE(typed_chunk_valid(entry.kind, chunk, piece(chunk).substr(1))) << name;
      // Must follow the row checks, which use `first` as the table row where this chunk begins.
      first += chunk.rows;
    }
  }
}

// A directory longer than the first tail read asks for the bytes it needs.
TEST(TypedColumnsTest, LongDirectoryAsksForMoreOfTheTail) {
  core::PropertyMap properties;
  // The names alone take 58890 bytes (16 letters and 1 to 4 digits each). With every column's
  // kind, ranges and checksums on top, the directory outgrows the 65536 bytes of the first read.
  for (int p = 0; p < 3000; ++p) properties.emplace("property_number_" + std::to_string(p), PropertyValue(int64_t{p}));
  Model model;
  model.rows.push_back(record(properties));
  const std::string bytes = build(model);
  ASSERT_GT(bytes.size(), kTypedColumnsTailRead);
  TypedColumnsTail first = read_typed_columns_tail(std::string_view(bytes).substr(bytes.size() - kTypedColumnsTailRead),
                                                   bytes.size());
  ASSERT_EQ(first.kind, TypedColumnsTail::Kind::kNeedMore);
  // Guards the subtraction below, which would wrap round if more bytes were asked for than the
  // object has.
  ASSERT_LE(first.need, bytes.size());
  // `need` counts from the end of the object and covers directory and trailer together, so a
  // second read is enough.
  TypedColumnsTail second = read_typed_columns_tail(std::string_view(bytes).substr(bytes.size() - first.need), bytes.size());
  ASSERT_EQ(second.kind, TypedColumnsTail::Kind::kDirectory);
  EXPECT_EQ(second.directory->columns.size(), 3000u);
}

// A damaged chunk loses its own column only; a damaged or cut tail, the
// whole side-car; the former layout is recognised by its tail and read
// whole.
TEST(TypedColumnsTest, DamageLosesWhatItTouches) {
  const Model model = random_model(int64_t{kTypedChunkRows} + 99, 9);
  const std::string bytes = build(model);
  const TypedColumnsTail read = read_typed_columns_tail(bytes, bytes.size());
  ASSERT_EQ(read.kind, TypedColumnsTail::Kind::kDirectory);
  const TypedColumnsDirectory& directory = *read.directory;
  const TypedColumnEntry& f = directory.columns.at("f");
  for (const TypedColumnChunk& chunk : f.chunks) {
    // These positions count from the start of the column's range, so f.offset is added before the
    // byte is changed.
    for (uint64_t at : {chunk.offset, chunk.offset + chunk.bytes / 2, chunk.offset + chunk.bytes - 1}) {
      std::string damaged = bytes;
      damaged[f.offset + at] = static_cast<char>(damaged[f.offset + at] ^ 0x40);
      EXPECT_FALSE(read_typed_column(f, std::string_view(damaged).substr(f.offset, f.length), directory.rows)) << at;
      const TypedColumnEntry& s = directory.columns.at("s");
      // "s" has its own range and checksums, so it still reads from the same damaged object. The
      // tail does too, as its checksum covers only the directory.
      EXPECT_TRUE(read_typed_column(s, std::string_view(damaged).substr(s.offset, s.length), directory.rows));
      EXPECT_EQ(read_typed_columns_tail(damaged, damaged.size()).kind, TypedColumnsTail::Kind::kDirectory);
    }
  }
  // Any byte of the directory or trailer.
  const size_t directory_start = bytes.size() - read.directory_bytes.size();
  // directory_bytes runs to the end of the object, so this loop covers the directory, its length,
  // its checksum and the magic.
  for (size_t at = directory_start; at < bytes.size(); ++at) {
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    const TypedColumnsTail tail = read_typed_columns_tail(damaged, damaged.size());
    EXPECT_NE(tail.kind, TypedColumnsTail::Kind::kDirectory) << at;
  }
  // Cut at either end.
  EXPECT_EQ(read_typed_columns_tail(std::string_view(bytes).substr(0, bytes.size() - 3), bytes.size() - 3).kind,
            TypedColumnsTail::Kind::kUnusable);
  // Here directory and trailer are untouched and their checksum holds. What gives the cut away is
  // the object's size, 8 bytes less than the ranges in the directory add up to.
  EXPECT_EQ(read_typed_columns_tail(std::string_view(bytes).substr(8), bytes.size() - 8).kind,
            TypedColumnsTail::Kind::kUnusable);
  // Too short for its column's range.
  EXPECT_FALSE(read_typed_column(f, std::string_view(bytes).substr(f.offset, f.length - 8), directory.rows));
  // The last 100 bytes are enough to tell the former layout by its magic, without fetching the
  // rest.
  const std::string former = build(model, true);
  EXPECT_EQ(read_typed_columns_tail(std::string_view(former).substr(former.size() - 100), former.size()).kind,
            TypedColumnsTail::Kind::kFormerLayout);
  std::string damaged_former = former;
  // One checksum covers the whole Parquet file, so a changed byte anywhere in it loses every
  // column, not just the one it falls in.
  damaged_former[former.size() / 2] = static_cast<char>(damaged_former[former.size() / 2] ^ 0x01);
  EXPECT_FALSE(read_typed_columns(damaged_former, {"f"}));
}

}  // namespace
}  // namespace velkor::storage
