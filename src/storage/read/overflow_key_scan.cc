#include "storage/read/overflow_key_scan.h"

#include <cstdint>
#include <cstring>
#include <string>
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

// Whether the n bytes at a and b are equal; short runs (the bytes between
// two values) by two overlapping loads.
bool same_bytes(const char* a, const char* b, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&a1, a + n - 8, 8);
    std::memcpy(&b1, b + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (n >= 4 && n < 8) {
    uint32_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 4);
    std::memcpy(&b0, b, 4);
    std::memcpy(&a1, a + n - 4, 4);
    std::memcpy(&b1, b + n - 4, 4);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  return std::memcmp(a, b, n) == 0;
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

namespace velkor::storage {
namespace {

// all_plain over many bytes: sixteen at a time where the processor can.
bool all_plain_wide(std::string_view text) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i backslash = _mm_set1_epi8('\\');
  __m128i wrong = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // Signed, a byte of 0x80 or above is below a space too.
    wrong = _mm_or_si128(wrong, _mm_or_si128(_mm_cmplt_epi8(x, space),
                                             _mm_or_si128(_mm_cmpeq_epi8(x, del), _mm_cmpeq_epi8(x, backslash))));
  }
  return _mm_movemask_epi8(wrong) == 0 && all_plain(text.substr(i));
#else
  return all_plain(text);
#endif
}

// The bytes before each value of a plain object (`{"age":`, `,"city":`)
// and the asked name each value is; the closing brace follows the last.
struct Layout {
  std::string literals;           // joined
  std::vector<uint32_t> lengths;  // per value
  std::vector<int32_t> names;     // per value: the first asked name it is, or -1
};

// The layout of `text`, a plain object (scan_plain_overflow accepted it).
void take_layout(std::string_view text, std::span<const std::string> names, Layout& layout) {
  layout.literals.clear();
  layout.lengths.clear();
  layout.names.clear();
  const char* const s = text.data();
  size_t value_end = 0;
  size_t at = 0;  // the brace or comma before a key
  for (;;) {
    const size_t key = at + 2;
    const size_t key_end = text.find('"', key);
    const size_t value = key_end + 2;  // past the quote and the colon
    layout.literals.append(s + value_end, value - value_end);
    layout.lengths.push_back(static_cast<uint32_t>(value - value_end));
    const std::string_view name = text.substr(key, key_end - key);
    int32_t asked = -1;
    for (size_t i = 0; i < names.size() && asked < 0; ++i) {
      if (names[i] == name) asked = static_cast<int32_t>(i);
    }
    layout.names.push_back(asked);
    size_t end = value + 1;
    if (s[value] == '"') {
      end = text.find('"', value + 1) + 1;
    } else {
      while (static_cast<unsigned char>(s[end] - '0') < 10) ++end;  // the comma or brace stops it
    }
    value_end = end;
    at = end;
    if (s[at] == '}') return;
  }
}

// `text`, known plain bytes, read by `layout`: false when it does not
// follow it. On true, out[i] is as scan_plain_overflow gives it for the
// first of equal names (the caller copies it to the others).
bool by_layout(std::string_view text, const Layout& layout, std::span<PlainOverflowValue> out) {
  const char* const s = text.data();
  const size_t n = text.size();
  const char* literal = layout.literals.data();
  size_t at = 0;
  for (size_t v = 0; v < layout.lengths.size(); ++v) {
    const size_t length = layout.lengths[v];
    if (n - at <= length || !same_bytes(s + at, literal, length)) return false;
    at += length;
    literal += length;
    PlainOverflowValue value;
    if (s[at] == '"') {
      size_t close = at + 1;
      while (close < n && s[close] != '"') ++close;  // no backslash in plain bytes
      if (close == n) return false;
      value.kind = PlainOverflowValue::Kind::kString;
      value.string = std::string_view(s + at + 1, close - at - 1);
      at = close + 1;
    } else {
      const bool negative = s[at] == '-';
      const size_t digits = at + (negative ? 1 : 0);
      size_t end = digits;
      uint64_t integer = 0;  // wraps harmlessly past 19 digits, which are refused
      while (end < n && static_cast<unsigned char>(s[end] - '0') < 10) {
        integer = integer * 10 + static_cast<uint64_t>(s[end++] - '0');
      }
      const size_t count = end - digits;
      if (count == 0 || count > 18 || (s[digits] == '0' && (count > 1 || negative))) return false;
      value.kind = PlainOverflowValue::Kind::kInteger;
      value.integer = static_cast<int64_t>(negative ? 0 - integer : integer);
      at = end;
    }
    if (layout.names[v] >= 0) out[static_cast<size_t>(layout.names[v])] = value;
  }
  return at + 1 == n && s[at] == '}';
}

}  // namespace

void scan_plain_overflows(std::span<const int32_t> offsets, const char* data, std::span<const std::string> names,
                          std::span<PlainOverflowValue> out, std::span<uint8_t> plain) {
  if (offsets.empty()) return;
  const size_t count = offsets.size() - 1;
  const size_t k = names.size();
  // An earlier equal name of each name, or -1.
  std::vector<int32_t> first_alike(k, -1);
  bool repeated = false;
  for (size_t i = 0; i < k; ++i) {
    for (size_t j = 0; j < i && first_alike[i] < 0; ++j) {
      if (names[j] == names[i]) first_alike[i] = static_cast<int32_t>(j);
    }
    repeated = repeated || first_alike[i] >= 0;
  }
  // Plain bytes throughout: each text's are, and a layout may be followed
  // with no test of its bytes.
  const bool all_bytes_plain =
      all_plain_wide(std::string_view(data + offsets[0], static_cast<size_t>(offsets[count] - offsets[0])));
  Layout layout;
  for (size_t t = 0; t < count; ++t) {
    const std::string_view text(data + offsets[t], static_cast<size_t>(offsets[t + 1] - offsets[t]));
    const std::span<PlainOverflowValue> values = out.subspan(t * k, k);
    if (all_bytes_plain && !layout.lengths.empty()) {
      for (PlainOverflowValue& value : values) value = PlainOverflowValue{};
      if (by_layout(text, layout, values)) {
        if (repeated) {
          for (size_t i = 0; i < k; ++i) {
            if (first_alike[i] >= 0) values[i] = values[static_cast<size_t>(first_alike[i])];
          }
        }
        plain[t] = 1;
        continue;
      }
    }
    plain[t] = scan_plain_overflow(text, names, values) ? 1 : 0;
    if (plain[t] != 0 && all_bytes_plain) take_layout(text, names, layout);
  }
}

}  // namespace velkor::storage
