#include "storage/sst/page_crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velkor::storage {
namespace {

// Continues the raw CRC register `reg` (not inverted) over `bytes`.
uint32_t continue_raw(uint32_t reg, const uint8_t* bytes, size_t size) {
  return ~static_cast<uint32_t>(::crc32_z(~reg, bytes, static_cast<z_size_t>(size)));
}

#if defined(__x86_64__)
// Folds 64 bytes at a time into four 128-bit lanes, the lanes into one, and
// that one 16 bytes at a time; the last 16-byte state and the tail are
// finished by the table-driven loop. The register is XORed into the first
// four bytes, so the folded state stands for the whole prefix. Constants are
// x^k mod P (reflected) for the fold distances 512+64, 512, 128+64 and 128.
#define VELKOR_CLMUL __attribute__((target("pclmul,sse4.1")))

VELKOR_CLMUL inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

VELKOR_CLMUL inline __m128i load(const uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

VELKOR_CLMUL uint32_t folded_crc(const uint8_t* p, size_t n) {
  const __m128i by4 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
  const __m128i by1 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(0xffffffffu)));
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
  alignas(16) uint8_t state[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(state), x);
  uint32_t reg = continue_raw(0, state, sizeof(state));
  return ~continue_raw(reg, p, n);
}

bool has_carryless_multiply() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}
#undef VELKOR_CLMUL
#endif

}  // namespace

uint32_t page_crc32(std::span<const uint8_t> bytes) {
#if defined(__x86_64__)
  if (bytes.size() >= 64 && has_carryless_multiply()) return folded_crc(bytes.data(), bytes.size());
#endif
  return static_cast<uint32_t>(::crc32_z(0, bytes.data(), static_cast<z_size_t>(bytes.size())));
}

}  // namespace velkor::storage
