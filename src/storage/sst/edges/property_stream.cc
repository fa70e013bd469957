// Adapter between the property streams and Arrow IPC / Zstandard: every
// arrow::Status and zstd error code of the edge tables is converted here.
#include "storage/sst/edges/property_stream.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>
#include <zstd.h>

namespace velkor::storage {
namespace {

StorageError invariant_with(std::string_view what, std::string_view name, const arrow::Status& st) {
  return StorageError::invariant(std::string(what) + " (" + std::string(name) + "): " + st.ToString());
}

std::shared_ptr<arrow::Schema> stream_schema(const std::string& name) {
  return arrow::schema({arrow::field(name, arrow::utf8(), /*nullable=*/true)});
}

StorageResult<std::string> zstd_compress(std::string_view name, std::string_view input) {
  std::string out(ZSTD_compressBound(input.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), input.data(), input.size(),
                           kPropertyStreamZstdLevel);
  if (ZSTD_isError(n)) {
    return core::Err(StorageError::invariant("zstd encode (" + std::string(name) + "): " +
                                   ZSTD_getErrorName(n)));
  }
  out.resize(n);
  return out;
}

// Streaming decompression: the output grows with what the frame actually
// yields, never with a size the input declares.
StorageResult<std::string> zstd_decompress(std::string_view name, std::string_view input) {
  auto fail = [&](std::string_view why) {
    return core::Err(StorageError::invariant("zstd decode (property stream " + std::string(name) +
                                   "): " + std::string(why)));
  };
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return fail("cannot allocate a decompression context");
  std::string out;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  size_t last = 1;
  const size_t chunk = ZSTD_DStreamOutSize();
  while (in.pos < in.size || last != 0) {
    size_t old = out.size();
    out.resize(old + chunk);
    ZSTD_outBuffer ob{out.data() + old, chunk, 0};
    last = ZSTD_decompressStream(ctx.get(), &ob, &in);
    out.resize(old + ob.pos);
    if (ZSTD_isError(last)) return fail(ZSTD_getErrorName(last));
    if (in.pos == in.size && last != 0 && ob.pos < chunk) {
      return fail("stream ended inside a frame");
    }
  }
  return out;
}

}  // namespace

struct PropertyStreamWriter::Ipc {
  std::shared_ptr<arrow::io::BufferOutputStream> sink;
  std::shared_ptr<arrow::ipc::RecordBatchWriter> writer;
};

PropertyStreamWriter::PropertyStreamWriter(std::string name) : name_(std::move(name)) {
  pending_.reserve(kPropertyBatchRows);
}
PropertyStreamWriter::~PropertyStreamWriter() = default;
PropertyStreamWriter::PropertyStreamWriter(PropertyStreamWriter&&) noexcept = default;
PropertyStreamWriter& PropertyStreamWriter::operator=(PropertyStreamWriter&&) noexcept = default;

StorageResult<void> PropertyStreamWriter::append(std::optional<std::string_view> value) {
  if (value) has_value_ = true;
  pending_.emplace_back(value ? std::optional<std::string>(std::string(*value)) : std::nullopt);
  if (pending_.size() >= kPropertyBatchRows) return flush();
  return {};
}

StorageResult<void> PropertyStreamWriter::flush() {
  if (pending_.empty()) return {};
  arrow::StringBuilder builder;
  arrow::Status st = builder.Reserve(static_cast<int64_t>(pending_.size()));
  for (const auto& v : pending_) {
    if (!st.ok()) break;
    st = v ? builder.Append(*v) : builder.AppendNull();
  }
  std::shared_ptr<arrow::Array> array;
  if (st.ok()) st = builder.Finish(&array);
  if (!st.ok()) return core::Err(invariant_with("property batch", name_, st));
  auto schema = stream_schema(name_);
  auto batch = arrow::RecordBatch::Make(schema, array->length(), {array});

  if (!ipc_) {
    auto ipc = std::make_unique<Ipc>();
    auto sink = arrow::io::BufferOutputStream::Create();
    if (!sink.ok()) return core::Err(invariant_with("ipc writer", name_, sink.status()));
    ipc->sink = *sink;
    auto writer = arrow::ipc::MakeStreamWriter(ipc->sink, schema);
    if (!writer.ok()) return core::Err(invariant_with("ipc writer", name_, writer.status()));
    ipc->writer = *writer;
    ipc_ = std::move(ipc);
  }
  st = ipc_->writer->WriteRecordBatch(*batch);
  if (!st.ok()) return core::Err(invariant_with("ipc write", name_, st));
  pending_.clear();
  return {};
}

StorageResult<std::optional<EncodedPropertyStream>> PropertyStreamWriter::encode(bool compress) {
  if (!has_value_) return std::optional<EncodedPropertyStream>();
  VELKOR_TRY(flush());
  if (!ipc_) {
    return core::Err(StorageError::invariant("property stream " + name_ + " had records but no writer"));
  }
  arrow::Status st = ipc_->writer->Close();
  if (!st.ok()) return core::Err(invariant_with("ipc finish", name_, st));
  auto buffer = ipc_->sink->Finish();
  if (!buffer.ok()) return core::Err(invariant_with("ipc into_inner", name_, buffer.status()));
  std::string_view ipc_bytes((*buffer)->data_as<char>(), static_cast<size_t>((*buffer)->size()));
  ipc_.reset();
  EncodedPropertyStream out;
  if (compress) {
    VELKOR_ASSIGN_OR_RETURN(out.bytes, zstd_compress(name_, ipc_bytes));
    out.codec = SectionCodec::kZstd;
  } else {
    out.bytes.assign(ipc_bytes);
    out.codec = SectionCodec::kNone;
  }
  return std::optional<EncodedPropertyStream>(std::move(out));
}

StorageResult<std::vector<std::optional<std::string>>> decode_property_stream_bytes(
    std::string_view name, uint8_t codec, std::string_view bytes, uint64_t edge_count) {
  const std::string sname(name);
  std::string owned;
  switch (codec) {
    case static_cast<uint8_t>(SectionCodec::kNone):
      owned.assign(bytes);
      break;
    case static_cast<uint8_t>(SectionCodec::kZstd): {
      VELKOR_ASSIGN_OR_RETURN(owned, zstd_decompress(name, bytes));
      break;
    }
    default:
      return core::Err(StorageError::corrupted(
          "<edges>", "unknown codec " + std::to_string(codec) + " for property stream " + sname));
  }
  auto buffer = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(owned.data()),
                                                static_cast<int64_t>(owned.size()));
  auto input = std::make_shared<arrow::io::BufferReader>(buffer);
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(input);
  if (!reader.ok()) return core::Err(invariant_with("property IPC reader", name, reader.status()));

  std::vector<std::optional<std::string>> values;
  uint64_t rows = 0;
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status st = (*reader)->ReadNext(&batch);
    // Validation keeps a hostile stream (its checksum recomputed) from
    // pointing offsets outside its buffers.
    if (st.ok() && batch) st = batch->ValidateFull();
    if (!st.ok()) return core::Err(invariant_with("property IPC batch", name, st));
    if (!batch) break;
    if (batch->num_columns() == 0) {
      return core::Err(StorageError::corrupted("<edges>", "property stream " + sname +
                                                    " has a batch without columns"));
    }
    const auto& column = batch->column(0);
    if (column->type_id() != arrow::Type::STRING) {
      return core::Err(StorageError::invariant("property IPC column (" + sname + ") is not Utf8"));
    }
    const auto& strings = static_cast<const arrow::StringArray&>(*column);
    rows += static_cast<uint64_t>(strings.length());
    if (rows > edge_count) continue;  // counted for the message, never stored
    values.reserve(values.size() + static_cast<size_t>(strings.length()));
    for (int64_t i = 0; i < strings.length(); ++i) {
      if (strings.IsNull(i)) {
        values.emplace_back(std::nullopt);
      } else {
        values.emplace_back(std::string(strings.GetView(i)));
      }
    }
  }
  if (rows != edge_count) {
    return core::Err(StorageError::corrupted("<edges>", "property stream " + sname + " row count " +
                                                  std::to_string(rows) + " != edge_count " +
                                                  std::to_string(edge_count)));
  }
  return values;
}

}  // namespace velkor::storage
