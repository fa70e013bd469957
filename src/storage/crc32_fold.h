// File: storage/crc32_fold.h
//
// crc32_fold: the CRC-32 (IEEE 802.3, zlib's crc32) of a byte run,
// continuing from `crc` exactly as zlib's crc32(crc, bytes, size) does.
// Runs of 64 bytes or more are folded with carry-less multiplies where the
// processor has them (checked once at run time); shorter runs and other
// processors go through zlib. A large commit checksums every WAL record
// and the whole segment, and a point lookup checks a 128 KB page on every
// page-cache miss: both are on a critical path.
//
//   uint32_t crc = crc32_fold(data, size, 0);      // == crc32(0, data, size)
//   crc = crc32_fold(more, more_size, crc);        // == crc32(crc, more, ...)
//
// Thread safety: a pure function.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::storage {

uint32_t crc32_fold(const char* data, size_t size, uint32_t crc);

}  // namespace velkor::storage
