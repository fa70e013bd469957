// File: storage/sst/edges/property_stream.h
//
// Property streams of an edge table: one nullable Utf8 column per stream
// ("__overflow_json" or a declared property), one value per edge in edge
// order, stored as an Apache Arrow IPC stream (batches of at most 1,024 rows)
// compressed as one Zstandard frame (level 3).
//
// PropertyStreamWriter buffers at most 1,024 values before writing them as a
// record batch. It is owned by one table writer and not thread-safe.
// decode_property_stream_bytes is a pure function over section bytes.
//
// Errors: writer failures are invariant violations naming the stream; the
// decoder's failures are those of the edge table reader (corrupted "<edges>"
// or invariant), listed on the functions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sst/edges/edge_sst_format.h"
#include "storage/storage_error.h"

namespace velkor::storage {

inline constexpr size_t kPropertyBatchRows = 1024;
inline constexpr int kPropertyStreamZstdLevel = 3;

// The bytes of one PropertyStream section and their codec.
struct EncodedPropertyStream {
  std::string bytes;
  SectionCodec codec = SectionCodec::kZstd;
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

 private:
  struct Ipc;
  std::string name_;
  uint64_t expected_rows_ = 0;
  bool has_value_ = false;
  std::unique_ptr<Ipc> ipc_;
};

// Decodes the section bytes of the stream `name` of a table of `edge_count`
// edges into one optional text per edge. Errors: corrupted "unknown codec {}
// for property stream {}", "property stream {} has a batch without columns",
// "property stream {} row count {} != edge_count {}"; invariant "zstd decode
// (property stream {}): {}", "property IPC reader ({}): {}", "property IPC
// batch ({}): {}", "property IPC column ({}) is not Utf8".
StorageResult<std::vector<std::optional<std::string>>> decode_property_stream_bytes(
    std::string_view name, uint8_t codec, std::string_view bytes, uint64_t edge_count);

}  // namespace velkor::storage
