// The one file of the bulk loaders that calls Arrow and Parquet: their
// statuses become StorageError here.
#include "storage/bulk/parquet_loader.h"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "core/debug_quote.h"
#include "core/json_writer.h"
#include "core/object_name_rule.h"
#include "core/tagged_json.h"
#include "core/utf8.h"
#include "storage/heap_release.h"
#include "storage/sst/write_memory_pool.h"
#include "storage/store/regular_file.h"

namespace velkor::storage::parquet_loader {
namespace {

constexpr int64_t kMaxBatchRows = 8192;

core::Err<StorageError> refuse(std::string text) { return core::Err(StorageError::invariant(std::move(text))); }

// The id columns of a batch, checked once per batch. Plain pointers (the
// batch holds the arrays): RecordBatch::column hands out a shared pointer
// through an atomic load, far too dear once per cell.
using IdArrays = std::vector<const arrow::FixedSizeBinaryArray*>;
// Builds the record of one row and stages it.
using StageRow = std::function<StorageResult<void>(const IdArrays& ids, int64_t row, core::PropertyMap)>;
// The text after a record's property map: its remaining members and
// closing brace, the same for every row of a load.
using RecordTail = std::function<std::string()>;
// Stages one row whose whole record (property map, then the tail) is
// `record`.
using StageRecord = std::function<StorageResult<void>(const IdArrays& ids, int64_t row, MemValue record)>;

template <class ArrayT>
const ArrayT& as(const arrow::Array& array) {
  return static_cast<const ArrayT&>(array);
}

StorageResult<core::PropertyValue> cell_value(const arrow::Array& array, const std::string& name, int64_t row) {
  using arrow::Type;
  switch (array.type_id()) {
    case Type::BOOL:
      return core::PropertyValue(as<arrow::BooleanArray>(array).Value(row));
    case Type::INT8:
      return core::PropertyValue(int64_t{as<arrow::Int8Array>(array).Value(row)});
    case Type::INT16:
      return core::PropertyValue(int64_t{as<arrow::Int16Array>(array).Value(row)});
    case Type::INT32:
      return core::PropertyValue(int64_t{as<arrow::Int32Array>(array).Value(row)});
    case Type::INT64:
      return core::PropertyValue(int64_t{as<arrow::Int64Array>(array).Value(row)});
    case Type::UINT8:
      return core::PropertyValue(int64_t{as<arrow::UInt8Array>(array).Value(row)});
    case Type::UINT16:
      return core::PropertyValue(int64_t{as<arrow::UInt16Array>(array).Value(row)});
    case Type::UINT32:
      return core::PropertyValue(int64_t{as<arrow::UInt32Array>(array).Value(row)});
    case Type::FLOAT:
      return core::PropertyValue(double{as<arrow::FloatArray>(array).Value(row)});
    case Type::DOUBLE:
      return core::PropertyValue(as<arrow::DoubleArray>(array).Value(row));
    case Type::TIMESTAMP:
      if (static_cast<const arrow::TimestampType&>(*array.type()).unit() == arrow::TimeUnit::MICRO) {
        return core::PropertyValue(int64_t{as<arrow::TimestampArray>(array).Value(row)});
      }
      break;
    case Type::DATE32:
      return core::PropertyValue(int64_t{as<arrow::Date32Array>(array).Value(row)});
    case Type::BINARY: {
      std::string_view v = as<arrow::BinaryArray>(array).GetView(row);
      return core::PropertyValue(core::Bytes{std::vector<uint8_t>(v.begin(), v.end())});
    }
    case Type::LARGE_BINARY: {
      std::string_view v = as<arrow::LargeBinaryArray>(array).GetView(row);
      return core::PropertyValue(core::Bytes{std::vector<uint8_t>(v.begin(), v.end())});
    }
    case Type::STRING:
      return core::PropertyValue(std::string(as<arrow::StringArray>(array).GetView(row)));
    case Type::LARGE_STRING:
      return core::PropertyValue(std::string(as<arrow::LargeStringArray>(array).GetView(row)));
    case Type::FIXED_SIZE_LIST: {
      const auto& list = as<arrow::FixedSizeListArray>(array);
      const auto& element = *list.value_type();
      if (element.id() != Type::FLOAT) {
        return refuse("column '" + name + "' FixedSizeList element must be Float32, got " + element.ToString());
      }
      auto floats = std::dynamic_pointer_cast<arrow::FloatArray>(list.values());
      if (!floats) return refuse("column '" + name + "' FixedSizeList values must be Float32");
      // Nulls inside the list are not examined: the stored values are taken.
      const int64_t start = list.value_offset(row);
      const int32_t length = list.value_length(row);
      const float* raw = floats->raw_values() + start;
      return core::PropertyValue(std::vector<float>(raw, raw + length));
    }
    default:
      break;
  }
  return refuse("column '" + name + "': unsupported Arrow type " + array.type()->ToString());
}

core::NodeId id_at(const arrow::FixedSizeBinaryArray* ids, int64_t row) {
  return core::NodeId::from_bytes(ids->GetValue(row));
}

// The text form of a batch's property columns when every one of them has a
// scalar type: each row's record is then written straight from the Arrow
// cells, with no property map in between, in exactly the bytes the record
// encoder gives (properties by name, a later column of a name winning over
// an earlier one where both hold a value).
struct DirectColumns {
  struct Property {
    std::string key_text;                     // the JSON key and its colon
    std::vector<const arrow::Array*> arrays;  // the columns of this name, in schema order
  };
  std::vector<Property> properties;  // ascending name
};

bool is_direct_type(const arrow::DataType& type) {
  using arrow::Type;
  switch (type.id()) {
    case Type::BOOL: case Type::INT8: case Type::INT16: case Type::INT32: case Type::INT64:
    case Type::UINT8: case Type::UINT16: case Type::UINT32: case Type::FLOAT: case Type::DOUBLE:
    case Type::DATE32: case Type::BINARY: case Type::LARGE_BINARY: case Type::STRING: case Type::LARGE_STRING:
      return true;
    case Type::TIMESTAMP:
      return static_cast<const arrow::TimestampType&>(type).unit() == arrow::TimeUnit::MICRO;
    default:
      // Vectors are checked for storable elements, other types refused, by
      // the conversion of the map path.
      return false;
  }
}

std::optional<DirectColumns> direct_columns(const arrow::RecordBatch& batch,
                                            const std::vector<PropertyColumn>& columns) {
  std::map<std::string, std::vector<const arrow::Array*>> by_name;
  for (const PropertyColumn& column : columns) {
    const arrow::Array* array = batch.column(column.position).get();  // the batch keeps it
    if (!is_direct_type(*array->type())) return std::nullopt;
    by_name[column.name].push_back(array);
  }
  DirectColumns out;
  for (auto& [name, arrays] : by_name) {
    // The map encoder's own text of the key: {"<key>":null} less its ends.
    std::string text;
    core::encode_property_map(core::PropertyMap{{name, core::PropertyValue()}}, text);
    out.properties.push_back({text.substr(1, text.size() - 1 - std::string_view("null}").size()), std::move(arrays)});
  }
  return out;
}

void append_int(std::string& out, int64_t v) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

// Appends the value text of one non-null cell of a direct type.
void append_cell_text(const arrow::Array& array, int64_t row, std::string& out) {
  using arrow::Type;
  switch (array.type_id()) {
    case Type::BOOL: out.append(as<arrow::BooleanArray>(array).Value(row) ? "true" : "false"); return;
    case Type::INT8: append_int(out, as<arrow::Int8Array>(array).Value(row)); return;
    case Type::INT16: append_int(out, as<arrow::Int16Array>(array).Value(row)); return;
    case Type::INT32: append_int(out, as<arrow::Int32Array>(array).Value(row)); return;
    case Type::INT64: append_int(out, as<arrow::Int64Array>(array).Value(row)); return;
    case Type::UINT8: append_int(out, as<arrow::UInt8Array>(array).Value(row)); return;
    case Type::UINT16: append_int(out, as<arrow::UInt16Array>(array).Value(row)); return;
    case Type::UINT32: append_int(out, as<arrow::UInt32Array>(array).Value(row)); return;
    case Type::FLOAT: core::append_json_f64(out, double{as<arrow::FloatArray>(array).Value(row)}); return;
    case Type::DOUBLE: core::append_json_f64(out, as<arrow::DoubleArray>(array).Value(row)); return;
    case Type::TIMESTAMP: append_int(out, as<arrow::TimestampArray>(array).Value(row)); return;
    case Type::DATE32: append_int(out, as<arrow::Date32Array>(array).Value(row)); return;
    case Type::STRING: core::append_json_string(out, as<arrow::StringArray>(array).GetView(row)); return;
    case Type::LARGE_STRING: core::append_json_string(out, as<arrow::LargeStringArray>(array).GetView(row)); return;
    default: {
      // Binary: the tagged form of the encoder itself.
      auto value = cell_value(array, "", row);
      if (value.ok()) core::encode_tagged_value(*value, out);
      return;
    }
  }
}

// Appends the head of one row's record text: its opening and the row's
// property map (the stager appends the rest).
void direct_record_head(const DirectColumns& direct, int64_t row, std::string& out) {
  out.append("{\"properties\":{");
  bool first = true;
  for (const DirectColumns::Property& property : direct.properties) {
    const arrow::Array* cell = nullptr;
    for (auto it = property.arrays.rbegin(); it != property.arrays.rend(); ++it) {
      if (!(*it)->IsNull(row)) {
        cell = *it;
        break;
      }
    }
    if (cell == nullptr) continue;
    if (!first) out.push_back(',');
    first = false;
    out.append(property.key_text);
    append_cell_text(*cell, row, out);
  }
  out.push_back('}');
}

// The Utf8 / LargeUtf8 property columns of a batch. Parquet readers do not
// check that such cells are UTF-8, and a record holding other bytes could
// never be read back, so each cell is checked before its row is staged.
struct TextColumn {
  const std::string* name;
  const arrow::Array* array;  // the batch keeps it
};

std::vector<TextColumn> text_columns(const arrow::RecordBatch& batch, const std::vector<PropertyColumn>& columns) {
  std::vector<TextColumn> texts;
  for (const PropertyColumn& column : columns) {
    const arrow::Array* array = batch.column(column.position).get();
    const arrow::Type::type type = array->type_id();
    if (type == arrow::Type::STRING || type == arrow::Type::LARGE_STRING) texts.push_back({&column.name, array});
  }
  return texts;
}

std::string row_name(int64_t file_row) { return "row " + std::to_string(file_row); }

StorageResult<void> check_text_cells(const std::vector<TextColumn>& texts, int64_t row, int64_t file_row) {
  for (const TextColumn& text : texts) {
    if (text.array->IsNull(row)) continue;
    const std::string_view cell = text.array->type_id() == arrow::Type::STRING
                                      ? as<arrow::StringArray>(*text.array).GetView(row)
                                      : as<arrow::LargeStringArray>(*text.array).GetView(row);
    if (auto bad = core::utf8_error_index(cell)) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(cell[*bad]));
      return refuse(row_name(file_row) + ": column '" + *text.name + "': text is not valid UTF-8 (byte " + byte +
                    " at offset " + std::to_string(*bad) + ")");
    }
  }
  return {};
}

StorageResult<void> check_ids(const IdArrays& ids, size_t id_count, int64_t row, int64_t file_row) {
  for (const arrow::FixedSizeBinaryArray* id : ids) {
    if (id->IsNull(row)) {
      return refuse(id_count == 1 ? row_name(file_row) + ": 'node_id' is null; null ids are not allowed"
                                  : row_name(file_row) + ": edge 'src'/'dst' endpoints must be non-null");
    }
  }
  return {};
}

// A run of a batch's rows, checked, with their whole records written back
// to back into one buffer that the staged values then share (no copy of a
// record on the staging thread), up to the first row that fails its
// checks (whose failure is kept).
struct RecordRun {
  int64_t begin = 0;  // the batch's rows [begin, end)
  int64_t end = 0;
  RecordBytes bytes;
  std::vector<size_t> ends;  // one per row written
  // Every row's record is the one text bytes holds (a file with no
  // property column): the rows share it rather than each holding a copy.
  bool one_record = false;
  std::optional<StorageError> failure;
  bool out_of_memory = false;  // thrown on the thread that wrote the run
};

// A batch's rows are checked and their records written in runs of at
// least this many rows at once on the pool; the rows are then staged in
// order on the calling thread, as one pass would (the first failure in row
// order ends the load after the rows before it).
constexpr int64_t kRecordRunRows = 1024;

// Rows [run.begin, run.end) of a batch of direct columns; each record is
// its head followed by `tail`. `size_hint` sizes the buffer.
void write_record_run(const DirectColumns& direct, const IdArrays& ids, size_t id_count,
                      const std::vector<TextColumn>& texts, int64_t batch_start, std::string_view tail,
                      size_t size_hint, RecordRun& run) {
  std::string bytes;
  bytes.reserve(size_hint);
  run.ends.reserve(static_cast<size_t>(run.end - run.begin));
  // Most files hold no null id and no text: then no row needs a check.
  const bool null_ids = std::any_of(ids.begin(), ids.end(), [](const auto* id) { return id->null_count() != 0; });
  run.one_record = direct.properties.empty();
  if (run.one_record) bytes.reserve(64);
  for (int64_t row = run.begin; row < run.end; ++row) {
    if (null_ids || !texts.empty()) {
      const int64_t file_row = batch_start + row;
      auto checked = check_ids(ids, id_count, row, file_row);
      if (checked.ok()) checked = check_text_cells(texts, row, file_row);
      if (!checked.ok()) {
        run.failure = std::move(checked).error();
        break;
      }
    }
    if (!run.one_record || bytes.empty()) {
      direct_record_head(direct, row, bytes);
      bytes.append(tail);
    }
    run.ends.push_back(bytes.size());
  }
  // The buffer lives as long as any of its records: no slack kept.
  if (bytes.capacity() - bytes.size() > bytes.size() / 16) bytes.shrink_to_fit();
  run.bytes = make_record_bytes(std::move(bytes));
}

// One record batch read from the file, its columns checked and, for direct
// columns, its records being written on the pool: the next batch is made
// ready so while the one before it is staged.
struct PreparedBatch {
  std::shared_ptr<arrow::RecordBatch> batch;
  int64_t start = 0;  // the file row of its first row
  std::optional<StorageError> refused;  // its columns' fault
  IdArrays ids;
  std::vector<PropertyColumn> columns;
  std::optional<DirectColumns> direct;
  std::vector<TextColumn> texts;
  std::string tail;
  std::vector<RecordRun> runs;
  // Last: dropped first, so a batch dropped early waits for its runs.
  std::vector<ScopedFuture<void>> writing;

  // Waits for the runs; exhausted memory reaches the caller from here.
  void wait() {
    for (auto& w : writing) w.get();
    writing.clear();
    for (const RecordRun& run : runs) {
      if (run.out_of_memory) throw std::bad_alloc();
    }
  }
};

// Stages the file's rows; `mark` follows the pending length the load
// started from, 0 after each of its commits.
StorageResult<uint64_t> load_rows(WriterSession& session, const std::string& path, uint64_t commit_every,
                                  const std::vector<std::string_view>& id_names, const StageRow& stage_row,
                                  const RecordTail& record_tail, const StageRecord& stage_record, size_t& mark) {
  auto fd = open_regular_file(path);
  if (!fd.ok()) return refuse("open parquet file " + path + ": " + fd.error());
  auto file = arrow::io::ReadableFile::Open(*fd, write_pool());  // owns the descriptor from here
  if (!file.ok()) return refuse("open parquet file " + path + ": " + file.status().message());
  parquet::arrow::FileReaderBuilder builder;
  builder.memory_pool(write_pool());
  if (auto st = builder.Open(*file, parquet::ReaderProperties(write_pool())); !st.ok()) return refuse("open parquet reader: " + st.message());
  parquet::ArrowReaderProperties properties;
  properties.set_batch_size(commit_every >= 1 && commit_every <= static_cast<uint64_t>(kMaxBatchRows)
                                ? static_cast<int64_t>(commit_every)
                                : kMaxBatchRows);
  // Columns decode on the calling thread, and the file is read there too.
  // Arrow's own pools start their threads on first use and throw from
  // them when memory runs out (no thread, no thread-local data for the
  // exception): near the memory limit the process aborted or hung at exit.
  // Here every allocation failure comes back as a status.
  properties.set_use_threads(false);
  properties.set_pre_buffer(false);
  builder.properties(properties);
  auto reader = builder.Build();
  if (!reader.ok()) return refuse("build parquet reader: " + reader.status().message());
  auto batches = (*reader)->GetRecordBatchReader();
  if (!batches.ok()) return refuse("read parquet batch: " + batches.status().message());
  // A load that commits nothing itself leaves a batch whose length the
  // file tells: its WAL segment can go out while the rows are staged.
  if (commit_every == 0) {
    const int64_t file_rows = (*reader)->parquet_reader()->metadata()->num_rows();
    if (file_rows > 0) session.start_early_wal(session.pending_length() + static_cast<size_t>(file_rows));
  }

  uint64_t loaded = 0;
  uint64_t since_commit = 0;
  IoPool* pool = session.pool();
  const bool spread = pool != nullptr && pool->size() > 1 && !pool->on_pool_thread();
  size_t bytes_per_row = 64;  // of the last run written, to size the next
  std::optional<std::string> tail;  // asked for once, with the first direct batch
  // With a pool the next batch is read there while this one is staged:
  // one read at a time, so the reader is never used by two threads at
  // once, and a read still running when the load ends is waited for
  // before the reader goes.
  using Read = std::pair<arrow::Status, std::shared_ptr<arrow::RecordBatch>>;
  arrow::RecordBatchReader* batch_reader = batches->get();
  auto read_next = [batch_reader]() -> Read {
    std::shared_ptr<arrow::RecordBatch> next;
    arrow::Status st = batch_reader->ReadNext(&next);
    return {std::move(st), std::move(next)};
  };
  std::future<Read> ahead;
  struct WaitForRead {
    std::future<Read>& read;
    ~WaitForRead() {
      if (read.valid()) read.wait();
    }
  } wait_for_read{ahead};

  // Checks a batch's columns and starts writing its records.
  auto prepare = [&](std::shared_ptr<arrow::RecordBatch> batch, int64_t start) {
    auto p = std::make_unique<PreparedBatch>();
    p->batch = std::move(batch);
    p->start = start;
    std::vector<int> required;
    for (std::string_view name : id_names) {
      auto id = required_id_column(*p->batch, name);
      if (!id.ok()) {
        p->refused = std::move(id).error();
        return p;
      }
      required.push_back(id.value().position);
      p->ids.push_back(id.value().array.get());  // the batch keeps it
    }
    auto columns = property_columns(*p->batch, required);
    if (!columns.ok()) {
      p->refused = std::move(columns).error();
      return p;
    }
    p->columns = std::move(columns).value();
    p->direct = direct_columns(*p->batch, p->columns);
    p->texts = text_columns(*p->batch, p->columns);
    if (!p->direct) return p;
    if (!tail) tail = record_tail();
    p->tail = *tail;
    const int64_t rows = p->batch->num_rows();
    const size_t run_count =
        spread ? std::clamp<size_t>(static_cast<size_t>(rows / kRecordRunRows), 1, pool->size()) : 1;
    p->runs.resize(run_count);
    for (size_t r = 0; r < run_count; ++r) {
      p->runs[r].begin = static_cast<int64_t>(r) * rows / static_cast<int64_t>(run_count);
      p->runs[r].end = static_cast<int64_t>(r + 1) * rows / static_cast<int64_t>(run_count);
    }
    const size_t hint = bytes_per_row;
    auto write_run = [p = p.get(), count = id_names.size(), hint](size_t r) {
      RecordRun& run = p->runs[r];
      try {
        write_record_run(*p->direct, p->ids, count, p->texts, p->start, p->tail,
                         hint * static_cast<size_t>(run.end - run.begin), run);
      } catch (const std::bad_alloc&) {
        run.out_of_memory = true;
      }
    };
    if (!spread) {
      write_run(0);
      return p;
    }
    p->writing.reserve(run_count);
    for (size_t r = 0; r < run_count; ++r) p->writing.push_back(pool->submit([write_run, r] { write_run(r); }));
    return p;
  };

  // Stages a prepared batch's rows in order.
  auto stage = [&](PreparedBatch& p) -> StorageResult<void> {
    if (p.refused) return core::Err(*p.refused);
    if (p.direct) {
      p.wait();
      for (const RecordRun& run : p.runs) {
        int64_t row = run.begin;
        size_t start = 0;
        for (size_t end : run.ends) {
          // A buffer too large to slice (rows of gigabytes) gives its
          // records a copy of their own.
          MemValue record = end <= MemValue::kMaxSliceBytes && start < UINT32_MAX - 1
                                ? MemValue::put_slice(run.bytes, start, end - start, /*canonical=*/true)
                                : session.keep_record(std::string_view(*run.bytes).substr(start, end - start));
          VELKOR_TRY(stage_record(p.ids, row, std::move(record)));
          if (!run.one_record) start = end;
          ++row;
          ++loaded;
        }
        if (run.failure) return core::Err(*run.failure);
        if (!run.ends.empty()) bytes_per_row = std::max<size_t>(1, run.bytes->size() / run.ends.size() + 1);
      }
      return {};
    }
    for (int64_t row = 0; row < p.batch->num_rows(); ++row) {
      // Rows are named by their place in the file, whatever batch holds them.
      const int64_t file_row = p.start + row;
      VELKOR_TRY(check_ids(p.ids, id_names.size(), row, file_row));
      VELKOR_TRY(check_text_cells(p.texts, row, file_row));
      VELKOR_ASSIGN_OR_RETURN(core::PropertyMap props, row_properties(*p.batch, p.columns, row));
      VELKOR_TRY(stage_row(p.ids, row, std::move(props)));
      ++loaded;
    }
    return {};
  };

  if (spread) ahead = pool->submit(read_next);
  Read read = spread ? ahead.get() : read_next();
  if (!read.first.ok()) return refuse("read parquet batch: " + read.first.message());
  if (!read.second) return loaded;
  if (spread) ahead = pool->submit(read_next);
  std::unique_ptr<PreparedBatch> current = prepare(std::move(read.second), 0);
  while (current) {
    const int64_t rows = current->batch->num_rows();
    // The next batch's records are written while this one is staged; a
    // fault of the next batch is reported only after this one is staged
    // (and committed, when due).
    std::unique_ptr<PreparedBatch> next;
    std::optional<arrow::Status> read_failure;
    if (spread) {
      Read r = ahead.get();
      if (!r.first.ok()) {
        read_failure = std::move(r.first);
      } else if (r.second) {
        ahead = pool->submit(read_next);
        next = prepare(std::move(r.second), current->start + rows);
      }
    }
    VELKOR_TRY(stage(*current));
    session.advance_early_wal();
    since_commit += static_cast<uint64_t>(rows);
    if (commit_every != 0 && since_commit >= commit_every) {
      VELKOR_TRY(session.commit_batch());
      since_commit = 0;
      mark = 0;
    }
    if (!spread) {
      Read r = read_next();
      if (!r.first.ok()) {
        read_failure = std::move(r.first);
      } else if (r.second) {
        next = prepare(std::move(r.second), current->start + rows);
      }
    }
    if (read_failure) return refuse("read parquet batch: " + read_failure->message());
    current = std::move(next);
  }
  return loaded;
}

// A failed load takes back every entry it staged since its last commit;
// entries staged before the load stay pending, its commits stay committed.
// Memory the machine cannot give fails it the same way: the entries go,
// and the exception goes on to the caller, who reports exhausted memory.
StorageResult<uint64_t> load(WriterSession& session, const std::string& path, uint64_t commit_every,
                             const std::vector<std::string_view>& id_names, const StageRow& stage_row,
                             const RecordTail& record_tail, const StageRecord& stage_record) {
  size_t mark = session.pending_length();
  try {
    auto loaded = load_rows(session, path, commit_every, id_names, stage_row, record_tail, stage_record, mark);
    if (!loaded.ok()) session.rollback_to(mark);
    // The reader's column buffers are freed by now.
    if (loaded.ok() && loaded.value() >= kHeapReleaseMutations) release_free_heap();
    return loaded;
  } catch (const std::bad_alloc&) {
    session.rollback_to(mark);
    throw;
  }
}

}  // namespace

StorageResult<IdColumn> required_id_column(const arrow::RecordBatch& batch, std::string_view name) {
  const arrow::Schema& schema = *batch.schema();
  int position = -1;
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == name) {
      position = i;
      break;
    }
  }
  if (position < 0) return refuse("parquet schema is missing required '" + std::string(name) + "' column");
  auto array = std::dynamic_pointer_cast<arrow::FixedSizeBinaryArray>(batch.column(position));
  if (!array || batch.column(position)->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
    return refuse("'" + std::string(name) + "' column must be FixedSizeBinary(16), got " +
                  batch.column(position)->type()->ToString());
  }
  if (array->byte_width() != 16) {
    return refuse("'" + std::string(name) + "' FixedSizeBinary width must be 16, got " +
                  std::to_string(array->byte_width()));
  }
  return IdColumn{position, std::move(array)};
}

StorageResult<std::vector<PropertyColumn>> property_columns(const arrow::RecordBatch& batch,
                                                            const std::vector<int>& required) {
  std::vector<PropertyColumn> columns;
  const arrow::Schema& schema = *batch.schema();
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (std::find(required.begin(), required.end(), i) != required.end()) continue;
    const std::string& name = schema.field(i)->name();
    if (!core::is_valid_utf8(name)) {
      return refuse("parquet column name " + core::debug_quote(core::utf8_lossy(name)) + " is not valid UTF-8");
    }
    if (name == "lsn" || name == "tombstone") {
      return refuse("parquet column '" + name + "' collides with engine-managed column");
    }
    columns.push_back(PropertyColumn{i, name});
  }
  return columns;
}

StorageResult<core::PropertyMap> row_properties(const arrow::RecordBatch& batch,
                                                const std::vector<PropertyColumn>& columns, int64_t row) {
  core::PropertyMap properties;
  for (const PropertyColumn& column : columns) {
    const arrow::Array& array = *batch.column(column.position);
    if (array.IsNull(row)) continue;
    VELKOR_ASSIGN_OR_RETURN(core::PropertyValue value, cell_value(array, column.name, row));
    properties.insert_or_assign(column.name, std::move(value));
  }
  return properties;
}

StorageResult<uint64_t> load_nodes(WriterSession& session, std::string_view label, const std::string& path,
                                   uint64_t commit_every) {
  // The label is interned with the first row staged; the records written
  // before name the id it is then given (its id, or the next free one: the
  // load is the session's only user meanwhile).
  std::optional<uint32_t> label_id;
  auto expected_id = [&] {
    auto known = session.label_dict().lookup(label);
    return known ? *known : static_cast<uint32_t>(session.label_dict().size());
  };
  std::optional<uint32_t> written_id;
  return load(
      session, path, commit_every, {"node_id"},
      [&](const IdArrays& ids, int64_t row,
          core::PropertyMap props) -> StorageResult<void> {
        core::NodeId id = id_at(ids[0], row);
        VELKOR_TRY(session.stage_node_upsert(label, id, WriteInput{std::move(props), 1}));
        return {};
      },
      [&]() -> std::string {
        written_id = expected_id();
        return ",\"schema_version\":1,\"labels\":[" + std::to_string(*written_id) + "]}";
      },
      [&](const IdArrays& ids, int64_t row, MemValue record) -> StorageResult<void> {
        core::NodeId id = id_at(ids[0], row);
        VELKOR_ASSIGN_OR_RETURN(uint64_t lsn, session.take_lsn());
        if (!label_id) {
          VELKOR_ASSIGN_OR_RETURN(uint32_t interned, session.intern_label(label));
          if (interned != written_id) {
            return refuse("label '" + std::string(label) + "' was given id " + std::to_string(interned) +
                          " while its records were written");
          }
          label_id = interned;
        }
        return session.stage_wal_entry(MemKey::node(id), std::move(record), lsn);
      });
}

StorageResult<uint64_t> load_edges(WriterSession& session, std::string_view edge_type, const std::string& path,
                                   uint64_t commit_every) {
  VELKOR_TRY(core::check_edge_type_name(edge_type));  // refused before the file is read
  const EdgeTypeName type(edge_type);  // one name for every key of the load
  EdgeTypeName::Copies keys_type(type);
  return load(
      session, path, commit_every, {"src", "dst"},
      [&](const IdArrays& ids, int64_t row,
          core::PropertyMap props) -> StorageResult<void> {
        core::NodeId s = id_at(ids[0], row);
        core::NodeId d = id_at(ids[1], row);
        VELKOR_TRY(session.stage_edge_upsert(edge_type, s, d, WriteInput{std::move(props), 1}));
        return {};
      },
      [] { return std::string(",\"schema_version\":1}"); },
      [&](const IdArrays& ids, int64_t row, MemValue record) -> StorageResult<void> {
        core::NodeId s = id_at(ids[0], row);
        core::NodeId d = id_at(ids[1], row);
        VELKOR_ASSIGN_OR_RETURN(uint64_t lsn, session.take_lsn());
        return session.stage_wal_entry(MemKey::edge(keys_type.take(), s, d), std::move(record), lsn);
      });
}

}  // namespace velkor::storage::parquet_loader
