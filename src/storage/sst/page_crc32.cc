/*
 * Checksums a page's bytes by passing them to crc32_fold, starting from 0.
 */
#include "storage/sst/page_crc32.h"

#include "storage/crc32_fold.h"

namespace velkor::storage {

uint32_t page_crc32(std::span<const uint8_t> bytes) {
  return crc32_fold(reinterpret_cast<const char*>(bytes.data()), bytes.size(), 0);
}

}  // namespace velkor::storage
