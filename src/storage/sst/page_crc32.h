// File: storage/sst/page_crc32.h
//
// page_crc32: the CRC-32 (IEEE 802.3, as zlib's crc32 and Parquet's page
// checksums compute it) of a byte run, folded with carry-less multiplies
// where the processor has them and by zlib otherwise (crc32_fold.h). A
// point lookup checks a 128 KB id page on every page-cache miss.
//
//   uint32_t crc = page_crc32(bytes);          // == crc32(0, bytes, size)
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>
#include <span>

namespace velkor::storage {

uint32_t page_crc32(std::span<const uint8_t> bytes);

}  // namespace velkor::storage
