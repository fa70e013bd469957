#include "storage/sst/typed_columns.h"

#include <cstring>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/properties.h>

#include "storage/sst/page_crc32.h"

namespace velkor::storage {
namespace {

constexpr std::string_view kMagic = "VTC1";
constexpr size_t kTrailer = 8;
constexpr std::string_view kUntypedKey = "velkor.untyped";
constexpr int64_t kRowGroupRows = 1 << 17;

using Kind = core::PropertyValue::Kind;

bool typed_kind(Kind kind) { return kind == Kind::kI64 || kind == Kind::kF64 || kind == Kind::kBool || kind == Kind::kStr; }

// One property's column while the rows come: its kind is fixed by its
// first value; a value of another kind makes it untyped.
struct Column {
  Kind kind = Kind::kNull;  // Null until a value comes
  bool untyped = false;
  int64_t nulls_before = 0;  // rows before the first value
  std::unique_ptr<arrow::ArrayBuilder> builder;

  void append(const core::PropertyValue& value) {
    switch (kind) {
      case Kind::kI64: (void)static_cast<arrow::Int64Builder&>(*builder).Append(*value.get_if<int64_t>()); break;
      case Kind::kF64: (void)static_cast<arrow::DoubleBuilder&>(*builder).Append(*value.get_if<double>()); break;
      case Kind::kBool: (void)static_cast<arrow::BooleanBuilder&>(*builder).Append(*value.get_if<bool>()); break;
      default: (void)static_cast<arrow::StringBuilder&>(*builder).Append(*value.get_if<std::string>()); break;
    }
  }
};

std::unique_ptr<arrow::ArrayBuilder> builder_for(Kind kind) {
  switch (kind) {
    case Kind::kI64: return std::make_unique<arrow::Int64Builder>();
    case Kind::kF64: return std::make_unique<arrow::DoubleBuilder>();
    case Kind::kBool: return std::make_unique<arrow::BooleanBuilder>();
    default: return std::make_unique<arrow::StringBuilder>();
  }
}

std::string encode_names(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += std::to_string(name.size()) + ':' + name;
  return out;
}

std::optional<std::set<std::string>> decode_names(std::string_view text) {
  std::set<std::string> out;
  while (!text.empty()) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 9) return std::nullopt;
    size_t length = 0;
    for (char c : text.substr(0, colon)) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<size_t>(c - '0');
    }
    if (length > text.size() - colon - 1) return std::nullopt;
    out.emplace(text.substr(colon + 1, length));
    text.remove_prefix(colon + 1 + length);
  }
  return out;
}

bool expected_type(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::INT64:
    case arrow::Type::DOUBLE:
    case arrow::Type::BOOL:
    case arrow::Type::STRING: return true;
    default: return false;
  }
}

}  // namespace

std::optional<std::string> typed_columns_file_name(std::string_view table_file_name) {
  constexpr std::string_view kTable = "-nodes.parquet";
  if (table_file_name.size() <= kTable.size() || !table_file_name.ends_with(kTable)) return std::nullopt;
  std::string out(table_file_name.substr(0, table_file_name.size() - kTable.size()));
  return out + "-nodes.typedcols.bin";
}

struct TypedColumnsBuilder::Columns {
  int64_t rows = 0;
  std::map<std::string, Column> by_name;
  uint64_t bytes = 0;        // about what the builders hold
  uint64_t max_bytes = 0;
  bool given_up = false;     // past max_bytes: nothing is written
};

TypedColumnsBuilder::TypedColumnsBuilder(uint64_t max_bytes) : columns_(std::make_unique<Columns>()) {
  columns_->max_bytes = max_bytes;
}
TypedColumnsBuilder::TypedColumnsBuilder(TypedColumnsBuilder&&) noexcept = default;
TypedColumnsBuilder& TypedColumnsBuilder::operator=(TypedColumnsBuilder&&) noexcept = default;
TypedColumnsBuilder::~TypedColumnsBuilder() = default;

void TypedColumnsBuilder::add_row(const core::NodeWriteRecord* record) {
  Columns& c = *columns_;
  const int64_t row = c.rows++;
  if (c.given_up) return;
  if (c.bytes > c.max_bytes) {
    // A flush holds one row group's records decoded at a time; the side-car
    // must not hold a whole large table beside them. Without it, scans
    // read the table's own rows.
    c.by_name.clear();
    c.given_up = true;
    return;
  }
  if (record != nullptr) {
    for (const auto& [name, value] : record->properties) {
      if (value.is_null()) continue;
      Column& column = c.by_name[name];
      if (column.untyped) continue;
      if (column.kind == Kind::kNull) {
        if (!typed_kind(value.kind())) {
          column.untyped = true;
          continue;
        }
        column.kind = value.kind();
        column.builder = builder_for(column.kind);
        (void)column.builder->AppendNulls(row);
      } else if (column.kind != value.kind()) {
        column.untyped = true;
        column.builder.reset();
        continue;
      }
      column.append(value);
      const std::string* text = value.get_if<std::string>();
      c.bytes += text != nullptr ? text->size() + 4 : 8;
    }
  }
  // Every typed column takes one entry per row: a null where the row has no value.
  for (auto& [name, column] : c.by_name) {
    if (column.builder && column.builder->length() == row) (void)column.builder->AppendNull();
  }
}

std::optional<std::string> TypedColumnsBuilder::finish() {
  Columns& c = *columns_;
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  std::set<std::string> untyped;
  for (auto& [name, column] : c.by_name) {
    if (column.untyped || !column.builder) {
      if (column.untyped) untyped.insert(name);
      continue;
    }
    std::shared_ptr<arrow::Array> array;
    if (!column.builder->Finish(&array).ok() || array->length() != c.rows) return std::nullopt;
    fields.push_back(arrow::field(name, array->type(), true));
    arrays.push_back(std::move(array));
  }
  if (c.given_up || arrays.empty() || c.rows == 0) return std::nullopt;
  auto metadata = arrow::key_value_metadata({std::string(kUntypedKey)}, {encode_names(untyped)});
  auto table = arrow::Table::Make(arrow::schema(fields, metadata), arrays, c.rows);
  auto sink = arrow::io::BufferOutputStream::Create();
  if (!sink.ok()) return std::nullopt;
  parquet::WriterProperties::Builder properties;
  properties.compression(parquet::Compression::UNCOMPRESSED)->disable_statistics();
  parquet::ArrowWriterProperties::Builder arrow_properties;
  arrow_properties.store_schema();
  if (!parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), *sink, kRowGroupRows, properties.build(),
                                  arrow_properties.build())
           .ok()) {
    return std::nullopt;
  }
  auto buffer = (*sink)->Finish();
  if (!buffer.ok()) return std::nullopt;
  std::string out((*buffer)->ToString());
  const uint32_t crc = page_crc32(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
  out.append(kMagic);
  c.by_name.clear();
  return out;
}

std::optional<TypedColumns> read_typed_columns(std::string_view bytes, const std::set<std::string>& names) {
  if (bytes.size() <= kTrailer || bytes.substr(bytes.size() - kMagic.size()) != kMagic) return std::nullopt;
  const std::string_view body = bytes.substr(0, bytes.size() - kTrailer);
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[body.size() + i])) << (8 * i);
  if (page_crc32(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size())) != stored) return std::nullopt;
  try {
    auto buffer = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(body.data()),
                                                  static_cast<int64_t>(body.size()));
    auto opened = parquet::arrow::OpenFile(std::make_shared<arrow::io::BufferReader>(buffer),
                                           arrow::default_memory_pool());
    if (!opened.ok()) return std::nullopt;
    std::unique_ptr<parquet::arrow::FileReader> reader = std::move(opened).ValueUnsafe();
    std::shared_ptr<arrow::Schema> schema;
    if (!reader->GetSchema(&schema).ok()) return std::nullopt;
    TypedColumns out;
    out.rows = reader->parquet_reader()->metadata()->num_rows();
    const auto metadata = schema->metadata();
    if (!metadata) return std::nullopt;
    auto untyped = metadata->Get(std::string(kUntypedKey));
    if (!untyped.ok()) return std::nullopt;
    std::optional<std::set<std::string>> untyped_names = decode_names(*untyped);
    if (!untyped_names) return std::nullopt;
    out.untyped = std::move(*untyped_names);
    for (int i = 0; i < schema->num_fields(); ++i) {
      const std::string& name = schema->field(i)->name();
      if (!expected_type(*schema->field(i)->type()) || out.untyped.contains(name) || out.columns.contains(name)) {
        return std::nullopt;
      }
      if (!names.contains(name)) {
        out.columns.emplace(name, nullptr);  // held, not read
        continue;
      }
      std::shared_ptr<arrow::ChunkedArray> column;
      if (!reader->ReadColumn(i, &column).ok() || column->length() != out.rows ||
          !column->type()->Equals(*schema->field(i)->type())) {
        return std::nullopt;
      }
      out.columns.emplace(name, std::move(column));
    }
    return out;
  } catch (const std::exception&) {  // a malformed footer or page throws from the Parquet reader
    return std::nullopt;
  }
}

}  // namespace velkor::storage
