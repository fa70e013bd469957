// File: storage/sst/positional_file.h
//
// PositionalFile: the cursor half of an Arrow random-access file (Seek,
// Tell, Read at the cursor, Close), built on the two positional reads a
// subclass gives: ReadAt(position, nbytes) as a buffer, and GetSize. The
// files that serve a table from fetched bytes share it, so each holds only
// the code that finds bytes.
//
// Thread safety: the positional reads are the subclass's to make safe; the
// cursor is for one thread at a time, as Arrow's own files.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include <arrow/buffer.h>
#include <arrow/io/interfaces.h>
#include <arrow/result.h>
#include <arrow/status.h>

namespace velkor::storage {

class PositionalFile : public arrow::io::RandomAccessFile {
 public:
  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> Tell() const override { return position_; }
  arrow::Status Seek(int64_t position) override {
    if (position < 0) return arrow::Status::Invalid("negative seek position");
    position_ = position;
    return arrow::Status::OK();
  }
  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override {
    ARROW_ASSIGN_OR_RAISE(int64_t n, ReadAt(position_, nbytes, out));
    position_ += n;
    return n;
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override {
    ARROW_ASSIGN_OR_RAISE(auto buffer, ReadAt(position_, nbytes));
    position_ += buffer->size();
    return buffer;
  }
  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, void* out) override {
    ARROW_ASSIGN_OR_RAISE(auto buffer, ReadAt(position, nbytes));
    std::memcpy(out, buffer->data(), static_cast<size_t>(buffer->size()));
    return buffer->size();
  }
  using arrow::io::RandomAccessFile::ReadAt;

 private:
  int64_t position_ = 0;
  bool closed_ = false;
};

}  // namespace velkor::storage
