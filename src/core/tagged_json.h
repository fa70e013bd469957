// File: core/tagged_json.h
//
// The tagged JSON form of property values: the one text form every stored
// property passes through (write records, node-table overflow and Json
// columns, edge property streams).
//
// JSON's own types carry null, booleans, integers (I64), floats (F64) and
// strings; a plain array is always a vector of 32-bit floats (Vec); every
// other kind is an object with exactly one key, its tag:
//   {"$date":19723}  {"$datetime":1704067200000000}  {"$bytes":[0,127,255]}
//   {"$i8vec":[0.0078125,[-128,0,127]]}  {"$list":["a",1]}  {"$map":{"k":null}}
// Floats use core/float_text.h (F64 at 64 bits, Vec elements and the VecI8
// scale at 32 bits); a non-finite F64 is written null and reads back as
// Null. Map and property-map keys are written in byte order.
//
// Reading:
//   - whitespace may surround the text; anything else after it fails with
//     "trailing characters"; errors are JsonError (core/json_error.h);
//   - integers from -2^63 to 2^63-1 read as I64 ("-0" as F64 -0.0);
//     integers from 2^63 to 2^64-1 and larger magnitudes read as F64 (never
//     wrapped into a negative I64); a fraction or exponent always gives F64;
//     floats are converted with correct rounding, so every finite F64 and
//     every 32-bit float reads back bit for bit;
//   - {} reads as Null; an unknown tag fails with "unknown field `k`,
//     expected one of `$date`, `$datetime`, `$list`, `$map`, `$bytes`,
//     `$i8vec`"; a second key fails with "$tag map must have exactly one
//     key"; a key repeated in a map keeps its later value;
//   - at most 127 arrays and objects may be open ("recursion limit
//     exceeded"): a value alone may nest 63 Lists around a scalar.
// The *_json readers take text known to be UTF-8; the *_json_bytes readers
// take raw bytes and fail on a string that is not UTF-8 with "invalid
// unicode code point".
//
// Storable values. A Vec element or VecI8 scale that is not finite, or a
// value nested deeper than the reader accepts, has no text that reads
// back. encode_* write such values anyway (non-finite as null, as the form
// prescribes) and cannot fail; writers of stored records call
// check_storable first, or use the checked record encoders of
// core/write_record.h, so a stored record never becomes unreadable.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/core_error.h"
#include "core/json_error.h"
#include "core/json_reader.h"
#include "core/property_value.h"
#include "core/result.h"

namespace velkor::core {

// Append the text of one value / one property map to `out`.
void encode_tagged_value(const PropertyValue& value, std::string& out);
void encode_property_map(const PropertyMap& map, std::string& out);

Result<PropertyValue, JsonError> decode_value_json(std::string_view text);
Result<PropertyMap, JsonError> decode_property_map_json(std::string_view text);
Result<PropertyValue, JsonError> decode_value_json_bytes(std::string_view bytes);
Result<PropertyMap, JsonError> decode_property_map_json_bytes(std::string_view bytes);

// The value and property-map readers at the reader's next token, for
// documents that embed the form (e.g. the write records).
Result<PropertyValue, JsonError> read_tagged_value(JsonReader& reader);
// An error inside a property's value names the property first
// ("property `d`: invalid unicode code point at ..."), so a reader of a
// large record can say where it broke.
Result<PropertyMap, JsonError> read_property_map(JsonReader& reader);

// Ok when the text of the value / map reads back: every text and name
// UTF-8, every Vec element and VecI8 scale finite, and no more than
// JsonReader::kMaxDepth arrays and
// objects open at once, counting `open_levels` already open around it.
// A property map's own object counts for the map: a map read alone is
// checked with 0, the property map inside a write record with 1 (the
// record's object); a single value read alone with 0, one inside a map
// read alone with 1. Errors are CoreError kind Type, e.g.
//   property `emb`: vector element 2 is not finite (NaN)
//   property `deep`: value nested too deeply (128 open arrays and objects, at most 127)
//   property `d`: text is not valid UTF-8 (byte 0xA0 at offset 1 of "a�b")
Result<void, CoreError> check_storable(const PropertyValue& value, int open_levels = 0);
Result<void, CoreError> check_storable(const PropertyMap& map, int open_levels = 0);

// Encodes `map` as encode_property_map does, appending to `out`, but fails
// (leaving `out` with an unspecified suffix) on what check_storable
// refuses. One pass; used by the record encoders.
Result<void, CoreError> encode_property_map_checked(const PropertyMap& map, int open_levels,
                                                    std::string& out);

}  // namespace velkor::core
