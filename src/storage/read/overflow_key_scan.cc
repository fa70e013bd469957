#include "storage/read/overflow_key_scan.h"

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velkor::storage {
namespace {

// Whether every byte of `text` is printable ASCII other than a backslash:
// then a quote is the only byte that ends a string, and any text with
// another byte is no plain object (outside strings only punctuation and
// digits may come). Eight bytes at a time; each test below is exact as
// to whether any byte of the word is such a byte.
bool all_plain(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  auto bad_word = [](uint64_t x) {
    const uint64_t control = (x - kOnes * 0x20) & ~x & kHighs;    // a byte below 0x20
    const uint64_t high = (x | (x + kOnes)) & kHighs;              // 0x7F or above (a carry starts only at 0xFF)
    const uint64_t slash = x ^ (kOnes * '\\');
    const uint64_t backslash = (slash - kOnes) & ~slash & kHighs;  // a backslash
    return (control | high | backslash) != 0;
  };
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (bad_word(word)) return false;
  }
  if (i < text.size()) {
    uint64_t word = kOnes * 'a';  // padding that passes
    std::memcpy(&word, text.data() + i, text.size() - i);
    if (bad_word(word)) return false;
  }
  return true;
}

#if defined(__SSE2__)
// For a text of 1 to 64 bytes: whether every byte is plain (as all_plain
// decides), and in `quotes` bit i set for each quote at text[i]; sixteen
// bytes at a time, the last sixteen overlapping the ones before.
bool plain_with_quotes(std::string_view text, uint64_t& quotes) {
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i quote = _mm_set1_epi8('"');
  uint64_t bad = 0;
  uint64_t found = 0;
  auto take = [&](const char* at, size_t shift) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Signed, a byte of 0x80 or above is below a space too.
    const __m128i wrong =
        _mm_or_si128(_mm_cmplt_epi8(x, space), _mm_or_si128(_mm_cmpeq_epi8(x, del), _mm_cmpeq_epi8(x, backslash)));
    bad |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(wrong))) << shift;
    found |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, quote)))) << shift;
  };
  const size_t n = text.size();
  if (n < 16) {
    char padded[16];
    std::memset(padded, 'a', sizeof(padded));  // padding that passes, no quote
    std::memcpy(padded, text.data(), n);
    take(padded, 0);
  } else {
    size_t at = 0;
    for (; at + 16 <= n; at += 16) take(text.data() + at, at);
    if (at < n) take(text.data() + n - 16, n - 16);
  }
  quotes = found;
  return bad == 0;
}
#endif

// Finds the closing quote of a string in a plain text: the next quote, as
// no backslash can escape one. By the text's quote mask when it has one,
// else by a search.
class QuoteFinder {
 public:
  QuoteFinder(const char* base, const uint64_t* mask) : base_(base), mask_(mask ? *mask : 0), masked_(mask != nullptr) {}
  // The first quote in [p, end), or null.
  const char* next(const char* p, const char* end) const {
    if (!masked_) return static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    const size_t from = static_cast<size_t>(p - base_);
    if (from >= 64) return nullptr;
    const uint64_t after = mask_ >> from;
    return after == 0 ? nullptr : p + __builtin_ctzll(after);
  }

 private:
  const char* base_;
  uint64_t mask_;
  bool masked_;
};

// Whether key a (of length na) sorts strictly before key b: the first
// bytes usually settle it without a call.
bool before(const char* a, size_t na, const char* b, size_t nb) {
  if (na != 0 && nb != 0 && a[0] != b[0]) return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  const int order = std::memcmp(a, b, na < nb ? na : nb);
  return order < 0 || (order == 0 && na < nb);
}

bool same_key(const std::string& name, const char* key, size_t length) {
  if (name.size() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (name[i] != key[i]) return false;
  }
  return true;
}

}  // namespace

bool scan_plain_overflow(std::string_view text, std::span<const std::string> names, std::span<PlainOverflowValue> out) {
  for (PlainOverflowValue& value : out) value = PlainOverflowValue{};
  const size_t n = text.size();
  if (n < 2 || text[0] != '{' || text[1] == '}' || text[n - 1] != '}') return false;
  uint64_t mask = 0;
  bool masked = false;
#if defined(__SSE2__)
  if (n <= 64) {
    if (!plain_with_quotes(text, mask)) return false;
    masked = true;
  }
#endif
  if (!masked && !all_plain(text)) return false;
  const QuoteFinder quotes(text.data(), masked ? &mask : nullptr);
  const char* p = text.data() + 1;
  const char* const end = text.data() + n;
  const char* previous = nullptr;
  size_t previous_length = 0;
  // Each turn reads "key":value and the comma or brace after it; p stays
  // below end before every read (the text ends with a brace).
  for (;;) {
    if (*p != '"') return false;
    const char* const key = ++p;
    p = quotes.next(p, end);
    if (p == nullptr) return false;
    const size_t key_length = static_cast<size_t>(p - key);
    // Ascending keys cannot repeat, so no later value replaces this one.
    if (previous != nullptr && !before(previous, previous_length, key, key_length)) return false;
    previous = key;
    previous_length = key_length;
    if (++p == end || *p != ':' || ++p == end) return false;
    PlainOverflowValue value;
    if (*p == '"') {
      const char* const string = ++p;
      p = quotes.next(p, end);
      if (p == nullptr) return false;
      value.kind = PlainOverflowValue::Kind::kString;
      value.string = std::string_view(string, static_cast<size_t>(p - string));
      ++p;
    } else {
      const bool negative = *p == '-';
      if (negative) ++p;
      const char* const digits = p;
      uint64_t integer = 0;  // wraps harmlessly past 19 digits, which are refused
      while (p != end && static_cast<unsigned char>(*p - '0') < 10) integer = integer * 10 + static_cast<uint64_t>(*p++ - '0');
      const size_t count = static_cast<size_t>(p - digits);
      // At most 18 digits always fits an I64; a leading zero is no JSON
      // number, and -0 reads as a float.
      if (count == 0 || count > 18 || (*digits == '0' && (count > 1 || negative))) return false;
      value.kind = PlainOverflowValue::Kind::kInteger;
      value.integer = static_cast<int64_t>(negative ? 0 - integer : integer);
    }
    if (p == end) return false;
    const char after = *p++;
    if (after != ',' && after != '}') return false;  // a fraction, exponent or anything else
    for (size_t i = 0; i < names.size(); ++i) {
      if (same_key(names[i], key, key_length)) out[i] = value;
    }
    if (after == '}') return p == end;
    if (p == end) return false;
  }
}

bool scan_plain_overflow(std::string_view text, std::span<const std::string> names,
                         std::span<std::optional<core::PropertyValue>> out) {
  std::vector<PlainOverflowValue> values(names.size());
  const bool plain = scan_plain_overflow(text, names, values);
  for (size_t i = 0; i < names.size(); ++i) {
    out[i].reset();
    if (!plain) continue;
    switch (values[i].kind) {
      case PlainOverflowValue::Kind::kAbsent: break;
      case PlainOverflowValue::Kind::kInteger: out[i] = core::PropertyValue(values[i].integer); break;
      case PlainOverflowValue::Kind::kString: out[i] = core::PropertyValue(std::string(values[i].string)); break;
    }
  }
  return plain;
}

}  // namespace velkor::storage
