/*
 * Decodes one varint from a byte view at a given position and returns the value with its length,
 * or an error when the view ends first or the value needs more than 64 bits.
 */
#include "storage/sst/edges/varint.h"

namespace velkor::storage {

StorageResult<VarintRead> read_varint(std::string_view bytes, size_t pos) {
  uint64_t value = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (pos + i >= bytes.size()) {
      return core::Err(StorageError::invariant("varint truncated: read past end of buffer"));
    }
    uint8_t byte = static_cast<uint8_t>(bytes[pos + i]);
    if (i == 9) {
      // The tenth byte supplies bit 63 only.
      if ((byte & 0x7F) > 1) {
        return core::Err(StorageError::invariant("varint overflows u64: top byte sets bits beyond bit 63"));
      }
      if (byte & 0x80) return core::Err(StorageError::invariant("varint overflows u64"));
    }
    // Bytes 0xAC 0x02 give 0x2C | (2 << 7) = 300, length 2.
    value |= uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) return VarintRead{value, i + 1};
  }
  return core::Err(StorageError::invariant("varint overflows u64"));  // unreachable: i == 9 returns
}

}  // namespace velkor::storage
