// File: storage/sst/edges/property_stream.h
//
// Property streams of an edge table: one nullable Utf8 column per stream
// ("__overflow_json" or a declared property), one value per edge in edge
// order, stored as an Apache Arrow IPC stream (batches of at most 1,024 rows)
// compressed (level 3) as one Zstandard frame, or, as tables are written
// now, as frames of whole batches (join_property_frames below).
//
// PropertyStreamWriter buffers at most 1,024 values before writing them as a
// record batch. It is owned by one table writer and not thread-safe. A long
// stream may be written in parts at once, one writer per run of values
// (finish_part), every run but the last a whole number of batches; joined
// in order (join_property_stream) they give the bytes one writer fed every
// value gives (encode). A large stream is compressed by a few threads of
// zstd's own; its bytes depend only on the values, never on the threads.
// decode_property_stream_bytes is a pure function over section bytes.
//
// Errors: writer failures are invariant violations naming the stream; the
// decoder's failures are those of the edge table reader (corrupted "<edges>"
// or invariant), listed on the functions.
#pragma once

#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sst/edges/edge_sst_format.h"
#include "storage/sst/edges/property_stream_rows.h"
#include "storage/storage_error.h"

namespace velkor::storage {

inline constexpr size_t kPropertyBatchRows = 1024;
inline constexpr int kPropertyStreamZstdLevel = 3;

// The bytes of one PropertyStream section and their codec.
struct EncodedPropertyStream {
  std::string bytes;
  SectionCodec codec = SectionCodec::kZstd;
};

// Where one record batch of an IPC stream ends (byte offset past its
// message) and how many rows it holds.
struct PropertyBatchEnd {
  uint64_t ipc_end = 0;
  uint64_t rows = 0;
};

// The IPC stream of one run of a stream's values (finish_part), with the
// end of each of its batches.
struct PropertyStreamPart {
  std::string ipc;
  bool has_value = false;
  std::vector<PropertyBatchEnd> batches;
};

class PropertyStreamWriter {
 public:
  // `expected_rows`, when known, sizes the stream's buffer once from the
  // first batch instead of letting it double as it grows.
  explicit PropertyStreamWriter(std::string name, uint64_t expected_rows = 0);
  ~PropertyStreamWriter();
  PropertyStreamWriter(PropertyStreamWriter&&) noexcept;
  PropertyStreamWriter& operator=(PropertyStreamWriter&&) noexcept;

  const std::string& name() const { return name_; }

  // Adds the next edge's value (absent = null); writes a batch once 1,024
  // values are pending.
  StorageResult<void> append(std::optional<std::string_view> value);

  // Writes the pending values as one record batch; nothing when none pend.
  StorageResult<void> flush();

  // Finishes the stream. Absent when no value was ever present (the column
  // gets no section); otherwise the IPC stream, Zstandard-compressed when
  // `compress` is set. The writer is spent afterwards.
  StorageResult<std::optional<EncodedPropertyStream>> encode(bool compress);

  // Finishes the stream as one part of a longer one: its uncompressed IPC
  // stream, and whether a value was present. The writer is spent afterwards.
  StorageResult<PropertyStreamPart> finish_part();

 private:
  struct Ipc;
  std::string name_;
  uint64_t expected_rows_ = 0;
  bool has_value_ = false;
  std::unique_ptr<Ipc> ipc_;
  std::vector<PropertyBatchEnd> batches_;
};

// The stream `name` of the values of `parts` in order (see the file
// comment); absent when none had a value. Errors: invariant "property
// stream {} part is not an IPC stream of its schema" and the compressor's.
StorageResult<std::optional<EncodedPropertyStream>> join_property_stream(const std::string& name,
                                                                         std::vector<PropertyStreamPart> parts,
                                                                         bool compress);

// A stream written as frames: the same IPC stream, cut at batch ends into
// independent Zstandard frames of about kPropertyFrameBytes decompressed
// bytes each (one batch more when a batch crosses the bound). Frames back
// to back are one valid Zstandard input, so a reader that knows nothing of
// them decodes the section whole, as any other (decode_property_stream_rows
// below). A reader that knows where the frames lie fetches and decodes only
// the ones holding the rows it wants (decode_property_frames), each frame
// checked by its own XXH3-64 first: the section checksum covers the whole
// section, which a partial read never holds.
inline constexpr size_t kPropertyFrameBytes = size_t{64} << 10;

struct PropertyStreamFrame {
  uint64_t offset = 0;     // in the section's bytes
  uint64_t length = 0;     // compressed bytes
  uint64_t first_row = 0;  // of the stream
  uint64_t rows = 0;
  uint64_t checksum = 0;   // XXH3-64 of the frame's bytes
  friend bool operator==(const PropertyStreamFrame&, const PropertyStreamFrame&) = default;
};

struct FramedPropertyStream {
  std::string bytes;  // the section: every frame, back to back
  std::vector<PropertyStreamFrame> frames;
};

// Runs work(0) .. work(count - 1), in any order and perhaps on several
// threads at once; returns once every call has returned.
using FrameRunner = std::function<void(size_t count, const std::function<void(size_t)>& work)>;

// The stream `name` of the values of `parts` in order (as
// join_property_stream), written as frames of about `frame_bytes`; absent
// when no part had a value. The frames are compressed by `run` when given
// (each frame on its own, so the bytes are the same however they are run),
// else one after another on this thread. Errors: as join_property_stream's
// (the first failing frame's).
StorageResult<std::optional<FramedPropertyStream>> join_property_frames(const std::string& name,
                                                                        std::vector<PropertyStreamPart> parts,
                                                                        size_t frame_bytes = kPropertyFrameBytes,
                                                                        const FrameRunner& run = nullptr);

// The rows of the frames [first, end) of the stream `name`, whose frames
// are `frames` (every frame of the stream, in order), from `run`: the bytes
// of those frames back to back. Row i of the result is row
// frames[first].first_row + i of the stream. Each frame's checksum and
// length are checked before it is decompressed, its batches in full (as
// decode_property_stream_rows checks them). Errors: corrupted "<edges>"
// "property stream {} frame {} xxhash mismatch", "property stream {} frames
// [{}, {}) do not fit {} bytes", "property stream {} frames [{}, {}) hold
// {} rows, expected {}"; and those of decode_property_stream_rows.
StorageResult<PropertyStreamRows> decode_property_frames(std::string_view name,
                                                         std::span<const PropertyStreamFrame> frames, size_t first,
                                                         size_t end, std::string_view run);

// Decodes the section bytes of the stream `name` of a table of `edge_count`
// edges into rows read in place (property_stream_rows.h): decompressed
// whole, every batch checked in full. The same errors as below.
StorageResult<PropertyStreamRows> decode_property_stream_rows(std::string_view name, uint8_t codec,
                                                              std::string_view bytes, uint64_t edge_count);

// Decodes the section bytes of the stream `name` of a table of `edge_count`
// edges into one optional text per edge. Errors: corrupted "unknown codec {}
// for property stream {}", "property stream {} has a batch without columns",
// "property stream {} row count {} != edge_count {}"; invariant "zstd decode
// (property stream {}): {}", "property IPC reader ({}): {}", "property IPC
// batch ({}): {}", "property IPC column ({}) is not Utf8".
StorageResult<std::vector<std::optional<std::string>>> decode_property_stream_bytes(
    std::string_view name, uint8_t codec, std::string_view bytes, uint64_t edge_count);

}  // namespace velkor::storage
