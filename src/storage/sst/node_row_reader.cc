// Adapter between the single-row read and Parquet C++ / Arrow: Parquet
// exceptions and Arrow statuses end here as nullopt (see the header).
#include "storage/sst/node_row_reader.h"
#include "storage/sst/node_row_cells.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <parquet/arrow/schema.h>
#include <parquet/column_reader.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/page_index.h>
#include <parquet/statistics.h>

namespace velkor::storage {
namespace {

using ArrayOrNone = std::optional<std::shared_ptr<arrow::Array>>;

// Levels and values decoded per call while walking a list column's page.
constexpr int64_t kLevelChunk = 1024;

// Where a column holds the row: the ordinal of the data page to decode
// (absent: decode from the first page on) and the rows before it there;
// with a page, where the offset index says it starts and how many rows it
// holds.
struct PagePlan {
  std::optional<int> page;
  int64_t rows_before = 0;
  int64_t first_row = 0;
  int64_t page_rows = 0;
};

// The row count of page `p` by the offset index.
int64_t rows_of_page(const std::vector<parquet::PageLocation>& pages, size_t p, int64_t group_rows) {
  return (p + 1 < pages.size() ? pages[p + 1].first_row_index : group_rows) - pages[p].first_row_index;
}

std::optional<PagePlan> plan_page(parquet::ParquetFileReader& file, int group, int column,
                                  int64_t row) {
  std::shared_ptr<parquet::PageIndexReader> index = file.GetPageIndexReader();
  std::shared_ptr<parquet::RowGroupPageIndexReader> group_index = index ? index->RowGroup(group) : nullptr;
  std::shared_ptr<parquet::OffsetIndex> offsets =
      group_index ? group_index->GetOffsetIndex(column) : nullptr;
  if (!offsets) return PagePlan{std::nullopt, row};  // a writer without page index
  const auto& pages = offsets->page_locations();
  auto after = std::upper_bound(pages.begin(), pages.end(), row,
                                [](int64_t r, const parquet::PageLocation& p) { return r < p.first_row_index; });
  if (after == pages.begin()) return std::nullopt;
  const parquet::PageLocation& page = *(after - 1);
  size_t ordinal = static_cast<size_t>(after - 1 - pages.begin());
  return PagePlan{static_cast<int>(ordinal), row - page.first_row_index, page.first_row_index,
                  rows_of_page(pages, ordinal, file.metadata()->RowGroup(group)->num_rows())};
}

// A column reader that decompresses only the planned data page; the
// dictionary page, when there is one, is always read. The offset index is
// not covered by page checksums, so where the page headers give row counts
// (data page v2) the planned page must start and end where the index says;
// otherwise the read throws, and the caller reads the row group whole.
std::shared_ptr<parquet::ColumnReader> open_column(parquet::ParquetFileReader& file, int group,
                                                   int column, const PagePlan& plan) {
  std::unique_ptr<parquet::PageReader> pager = file.RowGroup(group)->GetColumnPageReader(column);
  if (plan.page) {
    pager->set_data_page_filter([seen = 0, keep = *plan.page, rows = int64_t{0}, counted = true,
                                 plan](const parquet::DataPageStats& stats) mutable {
      if (seen++ != keep) {
        counted = counted && stats.num_rows.has_value();
        if (stats.num_rows) rows += *stats.num_rows;
        return true;
      }
      if (counted && stats.num_rows && (rows != plan.first_row || *stats.num_rows != plan.page_rows)) {
        throw parquet::ParquetException("page " + std::to_string(keep) + " holds rows " + std::to_string(rows) +
                                        " to " + std::to_string(rows + *stats.num_rows) +
                                        " by its headers, the offset index says " + std::to_string(plan.first_row) +
                                        " to " + std::to_string(plan.first_row + plan.page_rows));
      }
      return false;
    });
  }
  return parquet::ColumnReader::Make(file.metadata()->schema()->Column(column), std::move(pager));
}

template <typename CType>
arrow::Result<std::shared_ptr<arrow::Scalar>> to_scalar(const std::shared_ptr<arrow::DataType>& type,
                                                        const CType& value, const parquet::ColumnDescriptor&) {
  return arrow::MakeScalar(type, value);
}
arrow::Result<std::shared_ptr<arrow::Scalar>> to_scalar(const std::shared_ptr<arrow::DataType>& type,
                                                        const parquet::ByteArray& value,
                                                        const parquet::ColumnDescriptor&) {
  return arrow::MakeScalar(
      type, arrow::Buffer::FromString(std::string(reinterpret_cast<const char*>(value.ptr), value.len)));
}
arrow::Result<std::shared_ptr<arrow::Scalar>> to_scalar(const std::shared_ptr<arrow::DataType>& type,
                                                        const parquet::FixedLenByteArray& value,
                                                        const parquet::ColumnDescriptor& descr) {
  std::string bytes(reinterpret_cast<const char*>(value.ptr), static_cast<size_t>(descr.type_length()));
  return arrow::MakeScalar(type, arrow::Buffer::FromString(std::move(bytes)));
}

// A column without repetition: one level per row, so Skip skips rows.
template <typename DType>
ArrayOrNone read_flat_cell(parquet::ColumnReader& base, const parquet::ColumnDescriptor& descr,
                           int64_t rows_before, const std::shared_ptr<arrow::DataType>& type) {
  auto& reader = static_cast<parquet::TypedColumnReader<DType>&>(base);
  if (reader.Skip(rows_before) != rows_before) return std::nullopt;
  int16_t def = 0;
  int16_t rep = 0;
  typename DType::c_type value{};
  int64_t values_read = 0;
  if (reader.ReadBatch(1, &def, &rep, &value, &values_read) != 1) return std::nullopt;
  arrow::Result<std::shared_ptr<arrow::Array>> array =
      values_read == 0 ? arrow::MakeArrayOfNull(type, 1, row_cell_pool()) : [&]() -> arrow::Result<std::shared_ptr<arrow::Array>> {
        ARROW_ASSIGN_OR_RAISE(auto scalar, to_scalar(type, value, descr));
        return arrow::MakeArrayFromScalar(*scalar, 1, row_cell_pool());
      }();
  if (!array.ok()) return std::nullopt;
  return *array;
}

arrow::Status start_list(arrow::ArrayBuilder& builder, bool is_null) {
  if (is_null) return builder.AppendNull();
  if (builder.type()->id() == arrow::Type::LIST) return static_cast<arrow::ListBuilder&>(builder).Append();
  return static_cast<arrow::FixedSizeListBuilder&>(builder).Append();
}

// A list column (one leaf under one list): the page's levels are walked from
// its first row, since Skip counts levels, not rows, in repeated columns.
template <typename DType>
ArrayOrNone read_list_cell(parquet::ColumnReader& base, const parquet::ColumnDescriptor& descr,
                           int64_t rows_before, const parquet::arrow::SchemaField& list) {
  using CType = typename DType::c_type;
  auto& reader = static_cast<parquet::TypedColumnReader<DType>&>(base);
  const parquet::arrow::SchemaField& item = list.children[0];
  const std::shared_ptr<arrow::DataType>& item_type = item.field->type();
  std::unique_ptr<arrow::ArrayBuilder> builder;
  if (!arrow::MakeBuilder(row_cell_pool(), list.field->type(), &builder).ok()) return std::nullopt;
  arrow::ArrayBuilder& values =
      builder->type()->id() == arrow::Type::LIST
          ? *static_cast<arrow::ListBuilder&>(*builder).value_builder()
          : *static_cast<arrow::FixedSizeListBuilder&>(*builder).value_builder();

  std::vector<int16_t> defs(kLevelChunk);
  std::vector<int16_t> reps(kLevelChunk);
  std::unique_ptr<CType[]> cells(new CType[kLevelChunk]);
  int64_t record = -1;  // rows start where the repetition level is 0
  bool past_row = false;
  while (!past_row) {
    int64_t values_read = 0;
    int64_t levels = reader.ReadBatch(kLevelChunk, defs.data(), reps.data(), cells.get(), &values_read);
    if (levels == 0) break;
    int64_t value = 0;
    for (int64_t i = 0; i < levels && !past_row; ++i) {
      if (reps[i] == 0 && ++record == rows_before) {
        if (!start_list(*builder, defs[i] < list.level_info.def_level).ok()) return std::nullopt;
      }
      past_row = record > rows_before;
      bool has_value = defs[i] == descr.max_definition_level();
      if (!past_row && record == rows_before && defs[i] >= item.level_info.repeated_ancestor_def_level) {
        arrow::Status st;
        if (has_value) {
          auto scalar = to_scalar(item_type, cells[value], descr);
          st = scalar.ok() ? values.AppendScalar(**scalar) : scalar.status();
        } else {
          st = values.AppendNull();
        }
        if (!st.ok()) return std::nullopt;
      }
      if (has_value) ++value;
    }
  }
  if (record < rows_before) return std::nullopt;
  auto array = builder->Finish();
  if (!array.ok()) return std::nullopt;
  return *array;
}

template <typename DType>
ArrayOrNone read_cell(parquet::ColumnReader& reader, const parquet::ColumnDescriptor& descr,
                      int64_t rows_before, const parquet::arrow::SchemaField& field) {
  if (field.is_leaf()) return read_flat_cell<DType>(reader, descr, rows_before, field.field->type());
  return read_list_cell<DType>(reader, descr, rows_before, field);
}

ArrayOrNone read_field(parquet::ParquetFileReader& file, const parquet::arrow::SchemaField& field,
                       int group, int64_t row) {
  int column = leaf_column_of(field);
  if (column < 0) return std::nullopt;
  std::optional<PagePlan> plan = plan_page(file, group, column, row);
  if (!plan) return std::nullopt;
  std::shared_ptr<parquet::ColumnReader> reader = open_column(file, group, column, *plan);
  return read_column_cell(*reader, plan->rows_before, field);
}

// id against a page bound as unsigned bytes, a shorter bound that is a
// prefix counting as smaller (as the row-group statistics are compared).
}  // namespace

int compare_to_bound(const std::array<uint8_t, 16>& id, const std::string& bound) {
  size_t n = std::min<size_t>(bound.size(), 16);
  int c = std::memcmp(id.data(), bound.data(), n);
  if (c != 0) return c;
  return bound.size() < 16 ? 1 : bound.size() > 16 ? -1 : 0;
}

std::optional<int64_t> scan_id_page(parquet::ColumnReader& base, int64_t rows, const std::array<uint8_t, 16>& id) {
  auto& reader = static_cast<parquet::TypedColumnReader<parquet::FLBAType>&>(base);
  std::vector<int16_t> defs(kLevelChunk);
  std::vector<parquet::FixedLenByteArray> values(kLevelChunk);
  int64_t row = 0;
  while (row < rows) {
    int64_t values_read = 0;
    int64_t levels = reader.ReadBatch(std::min(kLevelChunk, rows - row), defs.data(), nullptr, values.data(),
                                      &values_read);
    if (levels == 0) break;
    int64_t value = 0;
    for (int64_t i = 0; i < levels; ++i, ++row) {
      if (base.descr()->max_definition_level() > 0 && defs[i] < base.descr()->max_definition_level()) continue;
      if (std::memcmp(values[value++].ptr, id.data(), 16) == 0) return row;
    }
  }
  return std::nullopt;
}

// The pages of the sorted id column to scan for `id`. The column index is
// not covered by page checksums, so it is used only when it agrees with
// itself and with the row group's statistics (checked against the table's
// descriptor when the table was opened): no null pages, bounds ascending
// and disjoint, the first minimum and last maximum those of the row group,
// first rows ascending from 0 within the group. Then the pages whose bounds
// admit the id are scanned; when none does, the two pages around the gap it
// falls in are, since a damaged bound could have narrowed either of them.
// nullopt: the index is unusable.
bool id_page_index_agrees(const std::string& group_min, const std::string& group_max,
                          const std::vector<parquet::PageLocation>& pages, const std::vector<std::string>& mins,
                          const std::vector<std::string>& maxes, const std::vector<bool>& nulls, int64_t group_rows) {
  if (pages.empty() || pages[0].first_row_index != 0) return false;
  if (mins.size() != pages.size() || maxes.size() != pages.size() || nulls.size() != pages.size()) return false;
  if (mins.front() != group_min || maxes.back() != group_max) return false;
  for (size_t p = 0; p < pages.size(); ++p) {
    if (nulls[p] || mins[p].size() != 16 || maxes[p].size() != 16 || mins[p] > maxes[p]) return false;
    if (p > 0 && (maxes[p - 1] >= mins[p] || pages[p - 1].first_row_index >= pages[p].first_row_index)) {
      return false;
    }
  }
  return pages.back().first_row_index < group_rows;
}

std::vector<size_t> id_pages_admitting(const std::vector<std::string>& mins, const std::vector<std::string>& maxes,
                                       const std::array<uint8_t, 16>& id) {
  std::vector<size_t> out;
  size_t below = mins.size();  // the last page whose minimum is at most the id
  for (size_t p = 0; p < mins.size(); ++p) {
    if (compare_to_bound(id, mins[p]) < 0) continue;
    below = p;
    if (compare_to_bound(id, maxes[p]) <= 0) out.push_back(p);
  }
  if (out.empty() && below < mins.size()) {
    out.push_back(below);
    if (below + 1 < mins.size()) out.push_back(below + 1);
  }
  return out;
}

std::optional<std::vector<size_t>> candidate_id_pages(const parquet::Statistics* stats,
                                                   const std::vector<parquet::PageLocation>& pages,
                                                   const std::vector<std::string>& mins,
                                                   const std::vector<std::string>& maxes,
                                                   const std::vector<bool>& nulls, int64_t group_rows,
                                                   const std::array<uint8_t, 16>& id) {
  if (!stats || !stats->HasMinMax()) return std::nullopt;
  if (!id_page_index_agrees(stats->EncodeMin(), stats->EncodeMax(), pages, mins, maxes, nulls, group_rows)) {
    return std::nullopt;
  }
  return id_pages_admitting(mins, maxes, id);
}

arrow::MemoryPool* row_cell_pool() { return arrow::system_memory_pool(); }

std::shared_ptr<arrow::Array> id_cell(const std::shared_ptr<arrow::DataType>& type, const std::array<uint8_t, 16>& id) {
  auto scalar = arrow::MakeScalar(type, arrow::Buffer::FromString(std::string(id.begin(), id.end())));
  if (!scalar.ok()) return nullptr;
  auto cell = arrow::MakeArrayFromScalar(**scalar, 1, row_cell_pool());
  return cell.ok() ? *cell : nullptr;
}

int leaf_column_of(const parquet::arrow::SchemaField& field) {
  if (field.is_leaf()) return field.level_info.rep_level == 0 ? field.column_index : -1;
  arrow::Type::type id = field.field->type()->id();
  bool list = id == arrow::Type::LIST || id == arrow::Type::FIXED_SIZE_LIST;
  if (!list || field.children.size() != 1 || !field.children[0].is_leaf()) return -1;
  return field.children[0].level_info.rep_level == 1 ? field.children[0].column_index : -1;
}

std::optional<std::shared_ptr<arrow::Array>> read_column_cell(parquet::ColumnReader& reader, int64_t rows_before,
                                                              const parquet::arrow::SchemaField& field) {
  const parquet::ColumnDescriptor& descr = *reader.descr();
  switch (descr.physical_type()) {
    case parquet::Type::BOOLEAN:
      return read_cell<parquet::BooleanType>(reader, descr, rows_before, field);
    case parquet::Type::INT32:
      return read_cell<parquet::Int32Type>(reader, descr, rows_before, field);
    case parquet::Type::INT64:
      return read_cell<parquet::Int64Type>(reader, descr, rows_before, field);
    case parquet::Type::FLOAT:
      return read_cell<parquet::FloatType>(reader, descr, rows_before, field);
    case parquet::Type::DOUBLE:
      return read_cell<parquet::DoubleType>(reader, descr, rows_before, field);
    case parquet::Type::BYTE_ARRAY:
      return read_cell<parquet::ByteArrayType>(reader, descr, rows_before, field);
    case parquet::Type::FIXED_LEN_BYTE_ARRAY:
      return read_cell<parquet::FLBAType>(reader, descr, rows_before, field);
    default:
      return std::nullopt;
  }
}

IdSearch find_id_in_pages(parquet::ParquetFileReader& file, int group, int column,
                          const std::array<uint8_t, 16>& id,
                          const std::shared_ptr<arrow::DataType>& type, IdHit& hit) {
  try {
    const parquet::ColumnDescriptor& descr = *file.metadata()->schema()->Column(column);
    if (descr.physical_type() != parquet::Type::FIXED_LEN_BYTE_ARRAY || descr.type_length() != 16 ||
        descr.max_repetition_level() != 0) {
      return IdSearch::kUnavailable;
    }
    std::shared_ptr<parquet::PageIndexReader> index = file.GetPageIndexReader();
    auto group_index = index ? index->RowGroup(group) : nullptr;
    auto offsets = group_index ? group_index->GetOffsetIndex(column) : nullptr;
    auto bounds = group_index ? group_index->GetColumnIndex(column) : nullptr;
    if (!offsets || !bounds) return IdSearch::kUnavailable;
    const auto& pages = offsets->page_locations();
    const auto& mins = bounds->encoded_min_values();
    const auto& maxes = bounds->encoded_max_values();
    const auto& nulls = bounds->null_pages();
    if (mins.size() != pages.size() || maxes.size() != pages.size() || nulls.size() != pages.size()) {
      return IdSearch::kUnavailable;
    }
    int64_t group_rows = file.metadata()->RowGroup(group)->num_rows();
    auto stats = file.metadata()->RowGroup(group)->ColumnChunk(column)->statistics();
    std::optional<std::vector<size_t>> candidates =
        candidate_id_pages(stats.get(), pages, mins, maxes, nulls, group_rows, id);
    if (!candidates) return IdSearch::kUnavailable;
    for (size_t p : *candidates) {
      int64_t rows = rows_of_page(pages, p, group_rows);
      auto reader = open_column(file, group, column, PagePlan{static_cast<int>(p), 0, pages[p].first_row_index, rows});
      std::optional<int64_t> found = scan_id_page(*reader, rows, id);
      if (!found) continue;
      std::shared_ptr<arrow::Array> cell = id_cell(type, id);
      if (!cell) return IdSearch::kUnavailable;
      hit = IdHit{pages[p].first_row_index + *found, std::move(cell)};
      return IdSearch::kFound;
    }
    return IdSearch::kAbsent;
  } catch (const std::exception&) {
    return IdSearch::kUnavailable;
  }
}

std::optional<std::shared_ptr<arrow::RecordBatch>> read_single_row(
    parquet::ParquetFileReader& file, const parquet::arrow::SchemaManifest& manifest,
    const std::shared_ptr<arrow::Schema>& schema, int group, int64_t row, int known_field,
    const std::shared_ptr<arrow::Array>& known_cell) {
  if (static_cast<int>(manifest.schema_fields.size()) != schema->num_fields()) return std::nullopt;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  try {
    for (int i = 0; i < schema->num_fields(); ++i) {
      ArrayOrNone cell = i == known_field ? ArrayOrNone(known_cell)
                                          : read_field(file, manifest.schema_fields[i], group, row);
      if (!cell || (*cell)->length() != 1) return std::nullopt;
      columns.push_back(std::move(*cell));
    }
  } catch (const std::exception&) {
    return std::nullopt;  // the caller's ordinary read reports it
  }
  for (int i = 0; i < schema->num_fields(); ++i) {
    if (!columns[i]->type()->Equals(*schema->field(i)->type())) return std::nullopt;
  }
  return arrow::RecordBatch::Make(schema, 1, std::move(columns));
}

}  // namespace velkor::storage
