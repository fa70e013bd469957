#include "storage/crc32_fold.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velkor::storage {
namespace {

uint32_t zlib_crc(const uint8_t* bytes, size_t size, uint32_t crc) {
  return static_cast<uint32_t>(::crc32_z(crc, bytes, static_cast<z_size_t>(size)));
}

#if defined(__x86_64__)
#define VELKOR_CLMUL __attribute__((target("pclmul,sse4.1")))

VELKOR_CLMUL inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

VELKOR_CLMUL inline __m128i load(const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// Folds 64 bytes at a time into four 128-bit lanes, the lanes into one, and
// that one 16 bytes at a time. The inverted incoming CRC is XORed into the
// first four bytes, so the folded state stands for the whole prefix; the
// tail (under 16 bytes) is finished by zlib's table-driven loop. Constants
// are x^k mod P (bit-reflected) for the fold distances 512+64, 512, 128+64,
// 128 and 64 bits, and the Barrett constant floor(x^64 / P).
// REQUIRES: n >= 64.
VELKOR_CLMUL uint32_t folded_crc(const uint8_t* p, size_t n, uint32_t crc) {
  const __m128i by4 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
  const __m128i by1 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i x1 = load(p + 16);
  __m128i x2 = load(p + 32);
  __m128i x3 = load(p + 48);
  p += 64;
  n -= 64;
  while (n >= 64) {
    x0 = _mm_xor_si128(fold(x0, by4), load(p));
    x1 = _mm_xor_si128(fold(x1, by4), load(p + 16));
    x2 = _mm_xor_si128(fold(x2, by4), load(p + 32));
    x3 = _mm_xor_si128(fold(x3, by4), load(p + 48));
    p += 64;
    n -= 64;
  }
  __m128i x = _mm_xor_si128(fold(x0, by1), x1);
  x = _mm_xor_si128(fold(x, by1), x2);
  x = _mm_xor_si128(fold(x, by1), x3);
  while (n >= 16) {
    x = _mm_xor_si128(fold(x, by1), load(p));
    p += 16;
    n -= 16;
  }
  // Reduce the 128-bit state to the 32-bit register: fold to 64 bits, then
  // to 32 plus 32, then a Barrett reduction by P. The register is raw (not
  // inverted); zlib continues it over the tail.
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  const __m128i by_r5 = _mm_set_epi64x(0, 0x163cd6124LL);
  const __m128i barrett = _mm_set_epi64x(0x1f7011641LL, 0x1db710641LL);  // mu, P
  x = _mm_xor_si128(_mm_clmulepi64_si128(x, by1, 0x10), _mm_srli_si128(x, 8));
  x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, mask32), by_r5, 0x00));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), barrett, 0x00);
  const auto reg = static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
  return n == 0 ? ~reg : zlib_crc(p, n, ~reg);
}

bool has_carryless_multiply() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}
#undef VELKOR_CLMUL
#endif

}  // namespace

uint32_t crc32_fold(const char* data, size_t size, uint32_t crc) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
#if defined(__x86_64__)
  if (size >= 64 && has_carryless_multiply()) return folded_crc(bytes, size, crc);
#endif
  return zlib_crc(bytes, size, crc);
}

}  // namespace velkor::storage
