// Adapter between the node table checks and Parquet C++: any exception
// raised while the footer is inspected makes the answer false (the full
// check then reports it).
#include "storage/sst/node_table_quick_check.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/api.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>
#include <parquet/types.h>

#include "storage/sst/node_sst_schema.h"
#include "storage/sst/node_sst_writer.h"
#include "storage/sst/row_group_selection.h"

namespace velkor::storage {
namespace {

// A Parquet file opens with a four-byte magic, so no page or index can start below offset 4;
// layout_and_ranges_hold takes it as the lower limit of a range.
constexpr uint64_t kMagicBytes = 4;

// ---- Arrow schema: equal field by field, as Schema::Equals without
// metadata, but without the type fingerprints it renders to decide.

bool same_type(const arrow::DataType& a, const arrow::DataType& b);

// Field metadata is left out of the comparison. Calls back into same_type, so nested types are
// walked down to their innermost element.
bool same_field(const arrow::Field& a, const arrow::Field& b) {
  return a.name() == b.name() && a.nullable() == b.nullable() && same_type(*a.type(), *b.type());
}

bool same_type(const arrow::DataType& a, const arrow::DataType& b) {
  if (a.id() != b.id()) return false;
  switch (a.id()) {
    case arrow::Type::BOOL:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::UINT32:
    case arrow::Type::UINT64:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::BINARY:
    case arrow::Type::DATE32:
      // These types carry no parameters, so equal ids settle the answer.
      return true;
    case arrow::Type::FIXED_SIZE_BINARY:
      return static_cast<const arrow::FixedSizeBinaryType&>(a).byte_width() ==
             static_cast<const arrow::FixedSizeBinaryType&>(b).byte_width();
    case arrow::Type::TIMESTAMP: {
      const auto& x = static_cast<const arrow::TimestampType&>(a);
      const auto& y = static_cast<const arrow::TimestampType&>(b);
      return x.unit() == y.unit() && x.timezone() == y.timezone();
    }
    case arrow::Type::LIST:
      // Goes through the child field and not just its type, so the element's name and nullability
      // count too.
      return same_field(*a.field(0), *b.field(0));
    case arrow::Type::FIXED_SIZE_LIST:
      return static_cast<const arrow::FixedSizeListType&>(a).list_size() ==
                 static_cast<const arrow::FixedSizeListType&>(b).list_size() &&
             same_field(*a.field(0), *b.field(0));
    default:
      // A type not listed above costs Arrow's slower comparison but still gets a correct answer.
      return a.Equals(b, /*check_metadata=*/false);
  }
}

bool same_arrow_schema(const arrow::Schema& got, const arrow::Schema& want) {
  if (got.num_fields() != want.num_fields() || got.endianness() != want.endianness()) return false;
  for (int i = 0; i < got.num_fields(); ++i) {
    if (!same_field(*got.field(i), *want.field(i))) return false;
  }
  return true;
}

// ---- Parquet schema: the same tree below the root. A leaf's dotted path
// and levels follow from the names and repetitions of the nodes above it,
// so equal trees give equal column texts.

bool same_leaf(const parquet::schema::PrimitiveNode& got, const parquet::schema::PrimitiveNode& want) {
  if (got.physical_type() != want.physical_type()) return false;
  // The length has a meaning only for fixed-length byte arrays, so a difference in it is ignored
  // for other physical types.
  if (got.physical_type() == parquet::Type::FIXED_LEN_BYTE_ARRAY && got.type_length() != want.type_length()) {
    return false;
  }
  return got.converted_type() == want.converted_type() &&
         same_logical_type_text(got.logical_type().get(), want.logical_type().get());
}

bool same_node(const parquet::schema::Node& got, const parquet::schema::Node& want) {
  // same_schema starts at the root's children, so the name and repetition of the root itself do
  // not take part.
  if (got.name() != want.name() || got.repetition() != want.repetition()) return false;
  if (got.is_primitive() != want.is_primitive()) return false;
  if (got.is_primitive()) {
    // Both nodes are known to be of the same kind here, which the casts below and in the group
    // branch rely on.
    return same_leaf(static_cast<const parquet::schema::PrimitiveNode&>(got),
                     static_cast<const parquet::schema::PrimitiveNode&>(want));
  }
  const auto& g = static_cast<const parquet::schema::GroupNode&>(got);
  const auto& w = static_cast<const parquet::schema::GroupNode&>(want);
  if (g.field_count() != w.field_count()) return false;
  for (int i = 0; i < g.field_count(); ++i) {
    if (!same_node(*g.field(i), *w.field(i))) return false;
  }
  return true;
}

// Builds the expected layout from the declared properties and compares the Arrow schema first,
// then the Parquet tree one top-level field at a time. A failed conversion counts as a mismatch.
bool same_schema(const parquet::FileMetaData& metadata, const arrow::Schema& file_schema,
                 std::span<const core::PropertyDefRepr> properties) {
  std::shared_ptr<arrow::Schema> expected = node_sst_file_schema(properties);
  if (!same_arrow_schema(file_schema, *expected)) return false;
  auto want = node_table_parquet_fields(*expected);
  if (!want.ok()) return false;
  const parquet::schema::GroupNode& root = *metadata.schema()->group_node();
  // Must come before the loop, which indexes both sides with the same i.
  if (root.field_count() != static_cast<int>(want->size())) return false;
  for (int i = 0; i < root.field_count(); ++i) {
    if (!same_node(*root.field(i), *(*want)[static_cast<size_t>(i)])) return false;
  }
  return true;
}

// ---- Layout and statistics, one pass over the column chunks.

// The min and max of one chunk's statistics as the full check reads them.
struct IdBounds {
  std::string_view min;
  std::string_view max;
  std::shared_ptr<parquet::Statistics> holder;  // owns the bytes viewed
};

// Gives nothing when the statistics are absent, lack a min or max, or are not of a 16-byte fixed
// type. Those tests must precede the cast and the 16-byte views below.
std::optional<IdBounds> id_bounds(const parquet::ColumnChunkMetaData& chunk) {
  std::shared_ptr<parquet::Statistics> s = chunk.statistics();
  if (!s || !s->HasMinMax() || s->physical_type() != parquet::Type::FIXED_LEN_BYTE_ARRAY ||
      s->descr()->type_length() != 16) {
    return std::nullopt;
  }
  const auto& typed = static_cast<const parquet::FLBAStatistics&>(*s);
  // A braced list is evaluated left to right, so both views are made before s is moved. The move
  // hands over the pointer only; the statistics object, and so the bytes viewed, stays where it
  // is.
  return IdBounds{std::string_view(reinterpret_cast<const char*>(typed.min().ptr), 16),
                  std::string_view(reinterpret_cast<const char*>(typed.max().ptr), 16), std::move(s)};
}

// Parquet stores 64-bit integers physically as signed INT64; the casts restore the unsigned value,
// so a stored -1 reads as 18446744073709551615.
std::optional<std::pair<uint64_t, uint64_t>> u64_bounds(const parquet::ColumnChunkMetaData& chunk) {
  std::shared_ptr<parquet::Statistics> s = chunk.statistics();
  if (!s || !s->HasMinMax() || s->physical_type() != parquet::Type::INT64) return std::nullopt;
  const auto& typed = static_cast<const parquet::Int64Statistics&>(*s);
  return std::pair{static_cast<uint64_t>(typed.min()), static_cast<uint64_t>(typed.max())};
}

// Checks byte ranges, value counts, node id order and LSN bounds while reading each chunk once.
// The overlap test waits until the end, because it needs all the ranges.
bool layout_and_ranges_hold(const SstDescriptor& descriptor, uint64_t object_size,
                            const parquet::FileMetaData& metadata) {
  // The metadata is followed by its four-byte length and a four-byte magic. For an object of 1000
  // bytes with 200 bytes of metadata this is 208, and end below becomes 792.
  const uint64_t footer_bytes = uint64_t{metadata.size()} + 8;
  // Also keeps the subtraction on the next line from wrapping below zero.
  if (object_size < kMagicBytes + footer_bytes) return false;
  const uint64_t end = object_size - footer_bytes;
  // Tests start + length <= end without forming the sum, which damaged values could overflow. The
  // start <= end test has to come first so that end - start cannot wrap. With end 792, start 700
  // allows a length of 92 but not 93.
  auto inside = [&](int64_t start, int64_t length) {
    return start >= static_cast<int64_t>(kMagicBytes) && length >= 0 && static_cast<uint64_t>(start) <= end &&
           static_cast<uint64_t>(length) <= end - static_cast<uint64_t>(start);
  };
  const int id_column = find_leaf_column(metadata, kNodeIdColumn);
  const int lsn_column = find_leaf_column(metadata, kLsnColumn);
  if (id_column < 0 || lsn_column < 0) return false;
  const std::string_view want_min(reinterpret_cast<const char*>(descriptor.min_key.data()), 16);
  const std::string_view want_max(reinterpret_cast<const char*>(descriptor.max_key.data()), 16);
  const parquet::SchemaDescriptor& schema = *metadata.schema();
  const int groups = metadata.num_row_groups();
  const int columns = metadata.num_columns();

  std::vector<std::pair<int64_t, int64_t>> chunks;  // [start, end) of every column chunk
  chunks.reserve(static_cast<size_t>(groups) * static_cast<size_t>(columns));
  bool ascending = true;  // chunks in file order, as our writer lays them out
  std::optional<IdBounds> previous_ids;
  std::optional<uint64_t> lsn_min, lsn_max;
  for (int g = 0; g < groups; ++g) {
    auto group = metadata.RowGroup(g);
    const int64_t rows = group->num_rows();
    for (int c = 0; c < columns; ++c) {
      auto chunk = group->ColumnChunk(c);
      int64_t start = chunk->data_page_offset();
      if (chunk->has_dictionary_page()) {
        // A dictionary page must precede the data pages; the chunk then begins at the dictionary
        // and not at the first data page.
        if (chunk->dictionary_page_offset() >= start) return false;
        start = chunk->dictionary_page_offset();
      }
      const int64_t length = chunk->total_compressed_size();
      // The second test wants the first data page inside the chunk: with start 100 and length 50
      // its offset may be 149 at most. It also refuses a chunk of length zero.
      if (!inside(start, length) || chunk->data_page_offset() - start >= length) return false;
      // Chunks out of file order are not an error in themselves; they only make the sort at the
      // end necessary.
      if (!chunks.empty() && start < chunks.back().second) ascending = false;
      chunks.emplace_back(start, start + length);
      // Without repetition a column has one entry for each row, nulls included. A repeated column
      // may hold more entries than rows, so its count is not compared.
      if (schema.Column(c)->max_repetition_level() == 0 && chunk->num_values() != rows) return false;
      for (const auto& location : {chunk->GetColumnIndexLocation(), chunk->GetOffsetIndexLocation()}) {
        if (location && !inside(location->offset, location->length)) return false;
      }
      if (c == id_column) {
        std::optional<IdBounds> b = id_bounds(*chunk);
        // Ids must rise strictly from one row group to the next, so a min equal to the previous
        // max is refused. The views compare as unsigned bytes, which is the order of the keys.
        if (!b || b->min > b->max || (previous_ids && b->min <= previous_ids->max)) return false;
        // As the groups ascend, the table's smallest id is the first group's min and its largest
        // the last group's max; no other group needs comparing with the descriptor.
        if (g == 0 && b->min != want_min) return false;
        if (g + 1 == groups && b->max != want_max) return false;
        previous_ids = std::move(b);
      }
      if (c == lsn_column) {
        auto b = u64_bounds(*chunk);
        if (!b || b->first > b->second) return false;
        // LSNs need not rise with the ids, so the range is gathered over all row groups and
        // compared only after the loop.
        lsn_min = std::min(lsn_min.value_or(b->first), b->first);
        lsn_max = std::max(lsn_max.value_or(b->second), b->second);
      }
    }
  }
  // With at least one group both optionals are set, since a group without LSN bounds has already
  // returned false. A table without groups has no bounds to compare, and the dereference must be
  // avoided.
  if (groups > 0 && (*lsn_min != descriptor.min_lsn || *lsn_max != descriptor.max_lsn)) return false;
  if (!ascending) {
    std::sort(chunks.begin(), chunks.end());
    // Once sorted by start, an overlap shows up between neighbours. Ranges may touch: 4..50
    // followed by 50..90 passes, followed by 49..90 fails.
    for (size_t i = 1; i < chunks.size(); ++i) {
      if (chunks[i].first < chunks[i - 1].second) return false;
    }
  }
  return true;
}

// True for types whose text follows from the type alone, so two of the same type print alike.
// Integer, decimal, time and timestamp types have parameters and give false.
bool known_parameterless(parquet::LogicalType::Type::type type) {
  using T = parquet::LogicalType::Type;
  switch (type) {
    case T::STRING:
    case T::MAP:
    case T::LIST:
    case T::ENUM:
    case T::DATE:
    case T::INTERVAL:
    case T::NIL:
    case T::JSON:
    case T::BSON:
    case T::UUID:
    case T::FLOAT16:
    case T::NONE:
      return true;
    default:
      return false;
  }
}

}  // namespace

// A null pointer stands for the text None, so it also matches a type object that prints None.
bool same_logical_type_text(const parquet::LogicalType* a, const parquet::LogicalType* b) {
  if (a == nullptr || b == nullptr) {
    auto text = [](const parquet::LogicalType* t) { return t ? t->ToString() : std::string("None"); };
    return text(a) == text(b);
  }
  if (a->type() == b->type()) {
    if (known_parameterless(a->type())) return true;
    // Width and signedness are the only parameters of an integer type, so comparing them replaces
    // printing.
    if (a->type() == parquet::LogicalType::Type::INT) {
      const auto& x = static_cast<const parquet::IntLogicalType&>(*a);
      const auto& y = static_cast<const parquet::IntLogicalType&>(*b);
      return x.bit_width() == y.bit_width() && x.is_signed() == y.is_signed();
    }
  }
  // Reached by pairs of different types and by types whose parameters are not compared above, such
  // as decimals and timestamps.
  return a->ToString() == b->ToString();
}

// Goes from cheap to costly: sizes and row counts first, then the schemas, then the pass over the
// column chunks.
bool node_table_passes_checks(const SstDescriptor& descriptor, uint64_t object_size,
                              const parquet::FileMetaData& metadata, const arrow::Schema& file_schema,
                              std::span<const core::PropertyDefRepr> properties) {
  if (object_size != descriptor.size_bytes) return false;
  try {
    const int64_t total = metadata.num_rows();
    // The sign is tested before the cast, which would turn a negative count into a huge one.
    if (total < 0 || static_cast<uint64_t>(total) != descriptor.row_count) return false;
    int64_t rows = 0;
    for (int g = 0; g < metadata.num_row_groups(); ++g) {
      int64_t n = metadata.RowGroup(g)->num_rows();
      // Refuses empty groups and keeps rows from passing total, so the sum cannot overflow. With
      // total 10 and groups of 6 and 5, the second fails because 5 exceeds the remaining 4.
      if (n <= 0 || n > total - rows) return false;
      rows += n;
    }
    if (rows != total) return false;
    return same_schema(metadata, file_schema, properties) && layout_and_ranges_hold(descriptor, object_size, metadata);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace velkor::storage
