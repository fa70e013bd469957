// File: storage/read/overflow_key_scan.h
//
// A quick read of a few properties from a node table's overflow object,
// for the plain objects our writer gives bulk-loaded rows:
//   {"age":41,"city":"city7"}
// no whitespace, keys in strictly ascending byte order, every key and
// string value printable ASCII without escapes, every value a string or an
// integer of at most 18 digits (not -0). For such a text it gives exactly
// what decode_property_map_json gives for the asked names (a Str or an
// I64, or nothing for a name the object lacks); any other text, well
// formed or not, gives false, and the caller parses it in full, which also
// reports what is wrong with it. Label scans parse each distinct overflow
// text of a row group; most are plain.
//
//   std::vector<std::optional<core::PropertyValue>> out(names.size());
//   if (!scan_plain_overflow(text, names, out)) { /* parse in full */ }
//
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/property_value.h"

namespace velkor::storage {

// One asked name's value in a plain object: an integer, or a string (its
// bytes, inside the text), or absent.
struct PlainOverflowValue {
  enum class Kind : uint8_t { kAbsent, kInteger, kString };
  Kind kind = Kind::kAbsent;
  int64_t integer = 0;
  std::string_view string;
};

// On true, out[i] holds the value of names[i] or nothing; on false, `out`
// holds nothing to rely on. REQUIRES: out.size() == names.size().
bool scan_plain_overflow(std::string_view text, std::span<const std::string> names,
                         std::span<std::optional<core::PropertyValue>> out);
// The same, the values left as they lie in the text (no copies): what a
// caller that interns them wants.
bool scan_plain_overflow(std::string_view text, std::span<const std::string> names, std::span<PlainOverflowValue> out);

// scan_plain_overflow over each text of a string array (its `offsets`,
// one more than the texts, into `data`), with the same answers: plain[t]
// whether text t is plain, out[t * names.size() + i] its value of
// names[i]. Faster over texts whose objects hold the same keys (a row
// group's dictionary): the bytes are tested once for them all, and a text
// laid out as the last one read in full (the same bytes before each
// value: `{"age":`, `,"city":`, then the closing brace) is read by
// matching those bytes, with no keys to find, order or compare.
void scan_plain_overflows(std::span<const int32_t> offsets, const char* data, std::span<const std::string> names,
                          std::span<PlainOverflowValue> out, std::span<uint8_t> plain);

}  // namespace velkor::storage
