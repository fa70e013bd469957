// File: storage/sst/shared_bytes.h
//
// SharedBytes: the whole bytes of one table object, immutable and shared by
// reference count between the byte cache, opened readers and their callers.
#pragma once

#include <memory>
#include <string>

namespace velkor::storage {

using SharedBytes = std::shared_ptr<const std::string>;

inline SharedBytes make_shared_bytes(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

}  // namespace velkor::storage
