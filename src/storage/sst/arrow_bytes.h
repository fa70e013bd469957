// File: storage/sst/arrow_bytes.h
//
// Views of SharedBytes as Arrow buffers and readable files, without a copy:
// the Arrow buffer keeps the shared bytes alive.
#pragma once

#include <memory>

#include <arrow/buffer.h>
#include <arrow/io/memory.h>

#include "storage/sst/shared_bytes.h"

namespace velkor::storage {

class SharedBytesBuffer : public arrow::Buffer {
 public:
  explicit SharedBytesBuffer(SharedBytes bytes)
      : arrow::Buffer(reinterpret_cast<const uint8_t*>(bytes->data()),
                      static_cast<int64_t>(bytes->size())),
        bytes_(std::move(bytes)) {}

 private:
  SharedBytes bytes_;
};

inline std::shared_ptr<arrow::io::BufferReader> bytes_reader(const SharedBytes& bytes) {
  return std::make_shared<arrow::io::BufferReader>(std::make_shared<SharedBytesBuffer>(bytes));
}

}  // namespace velkor::storage
