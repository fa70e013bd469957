// Adapter between the property streams and Arrow IPC / Zstandard: every
// arrow::Status and zstd error code of the edge tables is converted here.
#include "storage/sst/edges/property_stream.h"

#include <algorithm>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>
#include <zstd.h>

#include "storage/sst/byte_coding.h"
#include "storage/sst/write_memory_pool.h"

namespace velkor::storage {
namespace {

// A sink is never sized ahead past this; beyond, it grows as it goes.
constexpr size_t kMaxStreamReserve = size_t{1} << 32;

StorageError invariant_with(std::string_view what, std::string_view name, const arrow::Status& st) {
  return StorageError::invariant(std::string(what) + " (" + std::string(name) + "): " + st.ToString());
}

std::shared_ptr<arrow::Schema> stream_schema(const std::string& name) {
  return arrow::schema({arrow::field(name, arrow::utf8(), /*nullable=*/true)});
}

StorageError zstd_failure(std::string_view name, size_t code) {
  return StorageError::invariant("zstd encode (" + std::string(name) + "): " + ZSTD_getErrorName(code));
}

// Streams of at least this many bytes are compressed by kZstdWorkers
// threads. zstd cuts such a stream into jobs by size alone, so the frame
// is the same whatever the machine or the timing; below, one call on this
// thread compresses it.
// Jobs of kZstdJobBytes keep the workers' buffers small (zstd's default job
// of a few window sizes costs over 100 MiB in all).
constexpr size_t kThreadedCompressBytes = size_t{8} << 20;
constexpr int kZstdWorkers = 4;
constexpr int kZstdJobBytes = 2 << 20;

// One Zstandard frame of the bytes of `pieces`, in order.
StorageResult<std::string> zstd_compress(std::string_view name, const std::vector<std::string_view>& pieces) {
  size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  // The bound goes to an uninitialised buffer, whose untouched tail never
  // becomes resident; the result is copied out at its size.
  const size_t bound = ZSTD_compressBound(total);
  std::unique_ptr<char[]> buffer(new char[bound]);
  if (total < kThreadedCompressBytes) {
    std::string joined;
    std::string_view input = pieces.size() == 1 ? pieces.front() : std::string_view();
    if (pieces.size() > 1) {
      joined.reserve(total);
      for (std::string_view p : pieces) joined.append(p);
      input = joined;
    }
    size_t n = ZSTD_compress(buffer.get(), bound, input.data(), input.size(), kPropertyStreamZstdLevel);
    if (ZSTD_isError(n)) return core::Err(zstd_failure(name, n));
    return std::string(buffer.get(), n);
  }
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!ctx) return core::Err(StorageError::invariant("zstd encode (" + std::string(name) + "): no context"));
  size_t rc = ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, kPropertyStreamZstdLevel);
  if (ZSTD_isError(rc)) return core::Err(zstd_failure(name, rc));
  // A library built without threads refuses this and compresses on this
  // thread: another frame for the same bytes, the same for every run.
  if (!ZSTD_isError(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_nbWorkers, kZstdWorkers))) {
    rc = ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_jobSize, kZstdJobBytes);
    if (ZSTD_isError(rc)) return core::Err(zstd_failure(name, rc));
  }
  rc = ZSTD_CCtx_setPledgedSrcSize(ctx.get(), total);
  if (ZSTD_isError(rc)) return core::Err(zstd_failure(name, rc));
  ZSTD_outBuffer out{buffer.get(), bound, 0};
  for (std::string_view p : pieces) {
    ZSTD_inBuffer in{p.data(), p.size(), 0};
    while (in.pos < in.size) {
      rc = ZSTD_compressStream2(ctx.get(), &out, &in, ZSTD_e_continue);
      if (ZSTD_isError(rc)) return core::Err(zstd_failure(name, rc));
    }
  }
  ZSTD_inBuffer none{nullptr, 0, 0};
  do {
    rc = ZSTD_compressStream2(ctx.get(), &out, &none, ZSTD_e_end);
    if (ZSTD_isError(rc)) return core::Err(zstd_failure(name, rc));
  } while (rc != 0);
  return std::string(buffer.get(), out.pos);
}

// An output stream into one std::string that the writer can size ahead
// (arrow's BufferOutputStream can only double, holding both copies while
// it does).
class StringSink final : public arrow::io::OutputStream {
 public:
  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> Tell() const override { return static_cast<int64_t>(bytes_.size()); }
  arrow::Status Write(const void* data, int64_t nbytes) override {
    if (closed_) return arrow::Status::Invalid("write to a closed property stream sink");
    bytes_.append(static_cast<const char*>(data), static_cast<size_t>(nbytes));
    return arrow::Status::OK();
  }
  using arrow::io::OutputStream::Write;

  void reserve(size_t bytes) { bytes_.reserve(bytes); }
  const std::string& bytes() const { return bytes_; }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
  bool closed_ = false;
};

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
  std::shared_ptr<StringSink> sink;
  bool sized = false;  // the sink reserved for the whole stream
  std::shared_ptr<arrow::ipc::RecordBatchWriter> writer;
  // The pending values, appended straight into one builder that every
  // batch reuses (no copy of each text on its way).
  arrow::StringBuilder builder{write_pool()};
};

PropertyStreamWriter::PropertyStreamWriter(std::string name, uint64_t expected_rows)
    : name_(std::move(name)), expected_rows_(expected_rows) {}
PropertyStreamWriter::~PropertyStreamWriter() = default;
PropertyStreamWriter::PropertyStreamWriter(PropertyStreamWriter&&) noexcept = default;
PropertyStreamWriter& PropertyStreamWriter::operator=(PropertyStreamWriter&&) noexcept = default;

StorageResult<void> PropertyStreamWriter::append(std::optional<std::string_view> value) {
  if (!ipc_) {
    auto ipc = std::make_unique<Ipc>();
    ipc->sink = std::make_shared<StringSink>();
    auto options = arrow::ipc::IpcWriteOptions::Defaults();
    options.memory_pool = write_pool();
    auto writer = arrow::ipc::MakeStreamWriter(ipc->sink, stream_schema(name_), options);
    if (!writer.ok()) return core::Err(invariant_with("ipc writer", name_, writer.status()));
    ipc->writer = *writer;
    arrow::Status st = ipc->builder.Reserve(kPropertyBatchRows);
    if (!st.ok()) return core::Err(invariant_with("property batch", name_, st));
    ipc_ = std::move(ipc);
  }
  if (value) has_value_ = true;
  arrow::Status st = value ? ipc_->builder.Append(*value) : ipc_->builder.AppendNull();
  if (!st.ok()) return core::Err(invariant_with("property batch", name_, st));
  if (static_cast<size_t>(ipc_->builder.length()) >= kPropertyBatchRows) return flush();
  return {};
}

StorageResult<void> PropertyStreamWriter::flush() {
  if (!ipc_ || ipc_->builder.length() == 0) return {};
  std::shared_ptr<arrow::Array> array;
  arrow::Status st = ipc_->builder.Finish(&array);
  if (st.ok()) st = ipc_->builder.Reserve(kPropertyBatchRows);
  if (!st.ok()) return core::Err(invariant_with("property batch", name_, st));
  auto batch = arrow::RecordBatch::Make(stream_schema(name_), array->length(), {array});
  st = ipc_->writer->WriteRecordBatch(*batch);
  if (!st.ok()) return core::Err(invariant_with("ipc write", name_, st));
  batches_.push_back(PropertyBatchEnd{ipc_->sink->bytes().size(), static_cast<uint64_t>(array->length())});
  if (!ipc_->sized && expected_rows_ > kPropertyBatchRows) {
    // The first batch tells the size of one: room for the expected rows
    // at that rate, with a margin, taken once.
    ipc_->sized = true;
    const double per_row = static_cast<double>(ipc_->sink->bytes().size()) / static_cast<double>(array->length());
    const double expected = per_row * static_cast<double>(expected_rows_) * 1.1 + 4096;
    if (expected < static_cast<double>(kMaxStreamReserve)) ipc_->sink->reserve(static_cast<size_t>(expected));
  }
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
  st = ipc_->sink->Close();
  if (!st.ok()) return core::Err(invariant_with("ipc into_inner", name_, st));
  std::shared_ptr<StringSink> sink = std::move(ipc_->sink);
  ipc_.reset();
  std::string_view ipc_bytes(sink->bytes());
  EncodedPropertyStream out;
  if (compress) {
    VELKOR_ASSIGN_OR_RETURN(out.bytes, zstd_compress(name_, {ipc_bytes}));
    out.codec = SectionCodec::kZstd;
  } else {
    out.bytes.assign(ipc_bytes);
    out.codec = SectionCodec::kNone;
  }
  return std::optional<EncodedPropertyStream>(std::move(out));
}

StorageResult<PropertyStreamPart> PropertyStreamWriter::finish_part() {
  VELKOR_TRY(flush());
  if (!ipc_) return core::Err(StorageError::invariant("property stream " + name_ + " part holds no value"));
  arrow::Status st = ipc_->writer->Close();
  if (!st.ok()) return core::Err(invariant_with("ipc finish", name_, st));
  std::shared_ptr<StringSink> sink = std::move(ipc_->sink);
  ipc_.reset();
  return PropertyStreamPart{sink->take(), has_value_, std::move(batches_)};
}

namespace {

// The end-of-stream marker that closes every IPC stream.
constexpr std::string_view kEndOfStream("\xff\xff\xff\xff\0\0\0\0", 8);

// The schema message that opens every IPC stream of `name`.
StorageResult<std::string> schema_head(const std::string& name) {
  auto empty = std::make_shared<StringSink>();
  auto options = arrow::ipc::IpcWriteOptions::Defaults();
  options.memory_pool = write_pool();
  auto writer = arrow::ipc::MakeStreamWriter(empty, stream_schema(name), options);
  if (!writer.ok()) return core::Err(invariant_with("ipc writer", name, writer.status()));
  arrow::Status st = (*writer)->Close();
  if (!st.ok()) return core::Err(invariant_with("ipc finish", name, st));
  std::string_view schema_only(empty->bytes());
  if (!schema_only.ends_with(kEndOfStream)) {
    return core::Err(StorageError::invariant("property stream " + name + " schema ends without its marker"));
  }
  return std::string(schema_only.substr(0, schema_only.size() - kEndOfStream.size()));
}

// The pieces of the joined stream of `parts`: every part is the schema's
// message, its batches and the end-of-stream marker; the joined stream
// keeps the first schema and the last marker. `cuts`, when given, gets the
// end of every batch in the joined stream's offsets.
StorageResult<std::vector<std::string_view>> joined_pieces(const std::string& name, std::string_view head,
                                                           const std::vector<PropertyStreamPart>& parts,
                                                           std::vector<PropertyBatchEnd>* cuts) {
  std::vector<std::string_view> pieces;
  uint64_t base = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view ipc(parts[i].ipc);
    if (ipc.size() < head.size() + kEndOfStream.size() || !ipc.starts_with(head) || !ipc.ends_with(kEndOfStream)) {
      return core::Err(StorageError::invariant("property stream " + name + " part is not an IPC stream of its schema"));
    }
    const uint64_t stripped = i != 0 ? head.size() : 0;
    if (i != 0) ipc.remove_prefix(head.size());
    if (i + 1 != parts.size()) ipc.remove_suffix(kEndOfStream.size());
    if (cuts != nullptr) {
      for (const PropertyBatchEnd& batch : parts[i].batches) {
        cuts->push_back(PropertyBatchEnd{base + batch.ipc_end - stripped, batch.rows});
      }
    }
    base += ipc.size();
    pieces.push_back(ipc);
  }
  return pieces;
}

}  // namespace

StorageResult<std::optional<EncodedPropertyStream>> join_property_stream(const std::string& name,
                                                                         std::vector<PropertyStreamPart> parts,
                                                                         bool compress) {
  bool has_value = false;
  for (const PropertyStreamPart& p : parts) has_value = has_value || p.has_value;
  if (!has_value) return std::optional<EncodedPropertyStream>();
  VELKOR_ASSIGN_OR_RETURN(std::string head, schema_head(name));
  VELKOR_ASSIGN_OR_RETURN(std::vector<std::string_view> pieces, joined_pieces(name, head, parts, nullptr));
  EncodedPropertyStream out;
  if (compress) {
    VELKOR_ASSIGN_OR_RETURN(out.bytes, zstd_compress(name, pieces));
    out.codec = SectionCodec::kZstd;
  } else {
    size_t total = 0;
    for (std::string_view p : pieces) total += p.size();
    out.bytes.reserve(total);
    for (std::string_view p : pieces) out.bytes.append(p);
    out.codec = SectionCodec::kNone;
  }
  return std::optional<EncodedPropertyStream>(std::move(out));
}

namespace {

// Copies the joined bytes [from, to) of `pieces` into `out`.
void copy_joined(const std::vector<std::string_view>& pieces, uint64_t from, uint64_t to, std::string& out) {
  out.clear();
  uint64_t base = 0;
  for (std::string_view piece : pieces) {
    const uint64_t end = base + piece.size();
    if (end > from && base < to) {
      const uint64_t lo = std::max(from, base);
      const uint64_t hi = std::min(to, end);
      out.append(piece.substr(lo - base, hi - lo));
    }
    base = end;
  }
}

}  // namespace

StorageResult<std::optional<FramedPropertyStream>> join_property_frames(const std::string& name,
                                                                        std::vector<PropertyStreamPart> parts,
                                                                        size_t frame_bytes, const FrameRunner& run) {
  bool has_value = false;
  for (const PropertyStreamPart& p : parts) has_value = has_value || p.has_value;
  if (!has_value) return std::optional<FramedPropertyStream>();
  VELKOR_ASSIGN_OR_RETURN(std::string head, schema_head(name));
  std::vector<PropertyBatchEnd> cuts;
  VELKOR_ASSIGN_OR_RETURN(std::vector<std::string_view> pieces, joined_pieces(name, head, parts, &cuts));
  uint64_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  // Where the frames lie in the joined bytes, and their rows: a frame
  // closes at the first batch end past the bound; the last one also holds
  // the end-of-stream marker.
  struct Frame {
    uint64_t from = 0;
    uint64_t to = 0;
    uint64_t first_row = 0;
    uint64_t rows = 0;
    std::string bytes;  // compressed
    std::optional<StorageError> failure;
  };
  std::vector<Frame> frames;
  {
    uint64_t from = 0;
    uint64_t first_row = 0;
    uint64_t rows = 0;
    auto close_frame = [&](uint64_t to) {
      frames.push_back(Frame{from, to, first_row, rows, {}, std::nullopt});
      from = to;
      first_row += rows;
      rows = 0;
    };
    for (size_t i = 0; i < cuts.size(); ++i) {
      rows += cuts[i].rows;
      const bool last = i + 1 == cuts.size();
      if (last) {
        close_frame(total);
      } else if (cuts[i].ipc_end - from >= frame_bytes) {
        close_frame(cuts[i].ipc_end);
      }
    }
    if (cuts.empty()) close_frame(total);
  }
  // Each frame is compressed on its own, in a context its thread keeps.
  auto compress = [&](size_t f) {
    thread_local std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> ctx(nullptr, ZSTD_freeCCtx);
    Frame& frame = frames[f];
    if (!ctx) ctx.reset(ZSTD_createCCtx());
    if (!ctx) {
      frame.failure = StorageError::invariant("zstd encode (" + name + "): no context");
      return;
    }
    std::string scratch;
    copy_joined(pieces, frame.from, frame.to, scratch);
    // Compressed into a buffer of the bound whose untouched tail is never
    // written, then copied out at its size.
    const size_t bound = ZSTD_compressBound(scratch.size());
    std::unique_ptr<char[]> buffer(new char[bound]);
    const size_t n =
        ZSTD_compressCCtx(ctx.get(), buffer.get(), bound, scratch.data(), scratch.size(), kPropertyStreamZstdLevel);
    if (ZSTD_isError(n)) {
      frame.failure = zstd_failure(name, n);
      return;
    }
    frame.bytes.assign(buffer.get(), n);
  };
  if (run && frames.size() > 1) {
    run(frames.size(), compress);
  } else {
    for (size_t f = 0; f < frames.size(); ++f) compress(f);
  }
  FramedPropertyStream out;
  size_t compressed = 0;
  for (const Frame& frame : frames) {
    if (frame.failure) return core::Err(*frame.failure);
    compressed += frame.bytes.size();
  }
  out.bytes.reserve(compressed);
  out.frames.reserve(frames.size());
  for (Frame& frame : frames) {
    const uint64_t at = out.bytes.size();
    out.bytes += frame.bytes;
    out.frames.push_back(PropertyStreamFrame{at, frame.bytes.size(), frame.first_row, frame.rows, xxh3_64(frame.bytes)});
    frame.bytes = std::string();
  }
  return std::optional<FramedPropertyStream>(std::move(out));
}

namespace {

// What decoded rows keep alive: the decompressed stream (never moved once
// its batches view it) and the arrays of its batches.
struct DecodedStreamBytes {
  std::string bytes;
  std::vector<std::shared_ptr<arrow::Array>> arrays;
};

// Bytes an Arrow array adds to what it views (its buffers' bytes that lie
// outside the stream, and its own objects).
constexpr uint64_t kBatchOverhead = 512;

}  // namespace

namespace {

// The rows of the IPC stream `held` holds, every batch checked in full,
// and how many rows its batches hold in all. Rows past `expected` are
// counted (for the caller's message) but never kept.
struct IpcRows {
  PropertyStreamRows rows;
  uint64_t count = 0;
};

StorageResult<IpcRows> rows_of_ipc(std::string_view name, std::shared_ptr<DecodedStreamBytes> held,
                                   uint64_t expected) {
  const std::string sname(name);
  held->bytes.shrink_to_fit();
  // A view: `held` owns the bytes for as long as any batch is read.
  auto buffer = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(held->bytes.data()),
                                                static_cast<int64_t>(held->bytes.size()));
  auto input = std::make_shared<arrow::io::BufferReader>(buffer);
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(input);
  if (!reader.ok()) return core::Err(invariant_with("property IPC reader", name, reader.status()));

  std::vector<PropertyStreamRows::Batch> batches;
  uint64_t rows = 0;
  uint64_t weight = sizeof(DecodedStreamBytes) + held->bytes.capacity();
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
    const std::shared_ptr<arrow::Array>& column = batch->column(0);
    if (column->type_id() != arrow::Type::STRING) {
      return core::Err(StorageError::invariant("property IPC column (" + sname + ") is not Utf8"));
    }
    const auto& strings = static_cast<const arrow::StringArray&>(*column);
    const uint64_t first_row = rows;
    rows += static_cast<uint64_t>(strings.length());
    if (rows > expected || strings.length() == 0) continue;  // counted for the message, never kept
    batches.push_back(PropertyStreamRows::Batch{
        first_row, static_cast<uint64_t>(strings.length()),
        reinterpret_cast<const char*>(strings.raw_value_offsets()),
        reinterpret_cast<const char*>(strings.value_data() ? strings.value_data()->data() : nullptr),
        strings.null_count() > 0 ? strings.null_bitmap_data() : nullptr, strings.offset()});
    held->arrays.push_back(column);
    weight += kBatchOverhead + sizeof(PropertyStreamRows::Batch);
  }
  return IpcRows{PropertyStreamRows(std::move(held), std::move(batches), weight), rows};
}

}  // namespace

StorageResult<PropertyStreamRows> decode_property_stream_rows(std::string_view name, uint8_t codec,
                                                              std::string_view bytes, uint64_t edge_count) {
  const std::string sname(name);
  auto held = std::make_shared<DecodedStreamBytes>();
  switch (codec) {
    case static_cast<uint8_t>(SectionCodec::kNone):
      held->bytes.assign(bytes);
      break;
    case static_cast<uint8_t>(SectionCodec::kZstd): {
      VELKOR_ASSIGN_OR_RETURN(held->bytes, zstd_decompress(name, bytes));
      break;
    }
    default:
      return core::Err(StorageError::corrupted(
          "<edges>", "unknown codec " + std::to_string(codec) + " for property stream " + sname));
  }
  VELKOR_ASSIGN_OR_RETURN(IpcRows decoded, rows_of_ipc(name, std::move(held), edge_count));
  if (decoded.count != edge_count) {
    return core::Err(StorageError::corrupted("<edges>", "property stream " + sname + " row count " +
                                                  std::to_string(decoded.count) + " != edge_count " +
                                                  std::to_string(edge_count)));
  }
  return std::move(decoded.rows);
}

StorageResult<PropertyStreamRows> decode_property_frames(std::string_view name,
                                                         std::span<const PropertyStreamFrame> frames, size_t first,
                                                         size_t end, std::string_view run) {
  const std::string sname(name);
  const std::string span_text = "[" + std::to_string(first) + ", " + std::to_string(end) + ")";
  if (first >= end || end > frames.size()) {
    return core::Err(StorageError::invariant("property stream " + sname + " frames " + span_text + " of " +
                                             std::to_string(frames.size())));
  }
  // Every frame's checksum before any byte is decompressed: a frame that
  // fails is damage, never rows.
  uint64_t at = 0;
  uint64_t expected = 0;
  for (size_t f = first; f < end; ++f) {
    if (frames[f].length > run.size() - at) {
      return core::Err(StorageError::corrupted("<edges>", "property stream " + sname + " frames " + span_text +
                                                              " do not fit " + std::to_string(run.size()) + " bytes"));
    }
    if (xxh3_64(run.substr(at, frames[f].length)) != frames[f].checksum) {
      return core::Err(StorageError::corrupted(
          "<edges>", "property stream " + sname + " frame " + std::to_string(f) + " xxhash mismatch"));
    }
    at += frames[f].length;
    expected += frames[f].rows;
  }
  if (at != run.size()) {
    return core::Err(StorageError::corrupted("<edges>", "property stream " + sname + " frames " + span_text +
                                                            " do not fit " + std::to_string(run.size()) + " bytes"));
  }
  VELKOR_ASSIGN_OR_RETURN(std::string decompressed, zstd_decompress(name, run));
  // The frames are a slice of one IPC stream: the schema message opens
  // only the first, the end-of-stream marker closes only the last.
  auto held = std::make_shared<DecodedStreamBytes>();
  if (first != 0) {
    VELKOR_ASSIGN_OR_RETURN(held->bytes, schema_head(sname));
  }
  held->bytes.append(decompressed);
  if (end != frames.size()) held->bytes.append(kEndOfStream);
  VELKOR_ASSIGN_OR_RETURN(IpcRows decoded, rows_of_ipc(name, std::move(held), expected));
  if (decoded.count != expected) {
    return core::Err(StorageError::corrupted("<edges>", "property stream " + sname + " frames " + span_text +
                                                            " hold " + std::to_string(decoded.count) +
                                                            " rows, expected " + std::to_string(expected)));
  }
  return std::move(decoded.rows);
}

StorageResult<std::vector<std::optional<std::string>>> decode_property_stream_bytes(
    std::string_view name, uint8_t codec, std::string_view bytes, uint64_t edge_count) {
  VELKOR_ASSIGN_OR_RETURN(PropertyStreamRows rows, decode_property_stream_rows(name, codec, bytes, edge_count));
  return rows.texts();
}

}  // namespace velkor::storage
