// File: query/exec/value_key.cc
#include "query/exec/value_key.h"

#include <charconv>
#include <cmath>

#include "core/float_text.h"
#include "core/node_id.h"

namespace velkor::query {

using core::RuntimeValue;
using Kind = core::RuntimeValue::Kind;

namespace {

// Text inside a key: the characters that end a string, a map key or an edge
// type are escaped, so compound keys stay unambiguous.
void append_escaped(std::string& out, std::string_view text, bool escape_colon) {
  // The backslash is escaped too; otherwise text ending in one would seem to escape the delimiter
  // after it. Colons are escaped only where a colon ends the text, as after a map key or an edge
  // type.
  for (char c : text) {
    if (c == '\\' || c == ',' || c == ']' || c == '}' || (escape_colon && c == ':')) out += '\\';
    out += c;
  }
}

// Prints ten decimals, reads them back and adds the shortest digits only if the value changed.
// 5e-11 prints as 0.0000000001, which reads back as 1e-10, so its key becomes
// f:0.0000000001~5e-11.
void append_float_key(std::string& out, double value) {
  out += "f:";
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // to_chars prints the exact binary value rounded as printf's "%.10f" does
  // (an exact tie to even); the largest double has 309 integer digits.
  char buf[400];
  // The longest output is a sign, 309 digits, a point and ten decimals, 321 characters in all, so
  // the buffer cannot be too short and the error code is not looked at.
  auto printed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 10);
  out.append(buf, printed.ptr);
  // Ten decimals merge doubles closer than 1e-10; the shortest digits keep
  // them apart.
  double back = 0;
  std::from_chars(buf, printed.ptr, back);
  // Negative zero compares equal here and gets no suffix; the minus sign that to_chars printed
  // already sets it apart from 0.0.
  if (back != value) {
    out += '~';
    core::append_float_text(out, value);
  }
}

void append_f32(std::string& out, float value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else {
    core::append_float_text(out, value);
  }
}

// Every item's key is non-empty, so an empty list gives [] while a list of one empty string gives
// [s:]. Paths use the same form behind their own p: prefix.
void append_list_keys(std::string& out, const core::RuntimeList& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    append_value_key(out, items[i]);
  }
  out += ']';
}

// Serves both value maps and rows. The text follows the map's iteration order, so equal maps share
// a key only because that order depends on the names and not on the order of insertion.
template <class Map>
void append_map_keys(std::string& out, const Map& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    append_escaped(out, key, true);
    out += ':';
    append_value_key(out, value);
  }
  out += '}';
}

}  // namespace

// Appends without clearing `out`, which lets nested values build one key in a single buffer. The
// prefixes keep kinds apart: integer 1 is i:1, float 1.0 is f:1.0000000000 and the string "1" is
// s:1.
void append_value_key(std::string& out, const RuntimeValue& value) {
  switch (value.kind()) {
    case Kind::kNull:
      out += "<null>";
      return;
    case Kind::kBool:
      out += *value.get_if<bool>() ? "true" : "false";
      return;
    case Kind::kInteger:
      out += "i:";
      out += std::to_string(*value.get_if<int64_t>());
      return;
    case Kind::kFloat:
      append_float_key(out, *value.get_if<double>());
      return;
    case Kind::kString:
      out += "s:";
      append_escaped(out, *value.get_if<std::string>(), false);
      return;
    case Kind::kList:
      append_list_keys(out, *value.get_if<core::RuntimeList>());
      return;
    case Kind::kMap:
      append_map_keys(out, *value.get_if<core::RuntimeMap>());
      return;
    // A node is keyed by its id alone, so copies with different labels or properties share a key.
    case Kind::kNode:
      out += "n:";
      core::append_node_id(out, value.get_if<core::NodeValue>()->id);
      return;
    case Kind::kRel: {
      const auto& rel = *value.get_if<core::RelValue>();
      out += "r:";
      // Only the type and the two end nodes enter the key; the relationship's properties do not.
      append_escaped(out, rel.edge_type, true);
      out += ':';
      core::append_node_id(out, rel.src);
      out += "->";
      core::append_node_id(out, rel.dst);
      return;
    }
    case Kind::kDate:
      out += "d:";
      out += std::to_string(value.get_if<core::Date>()->days);
      return;
    case Kind::kDateTime:
      out += "dt:";
      out += std::to_string(value.get_if<core::DateTime>()->micros);
      return;
    case Kind::kBytes: {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto& data = value.get_if<core::Bytes>()->data;
      out += "b:";
      out += std::to_string(data.size());
      out += ':';
      for (uint8_t b : data) {
        // High half first, always two digits: the byte 10 becomes 0a.
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      return;
    }
    case Kind::kVector: {
      const auto& v = *value.get_if<std::vector<float>>();
      out += "v:";
      out += std::to_string(v.size());
      out += ':';
      for (size_t i = 0; i < v.size(); ++i) {
        // A semicolon, because the comma already separates the items of an enclosing list or map.
        if (i > 0) out += ';';
        append_f32(out, v[i]);
      }
      return;
    }
    case Kind::kVector8: {
      const auto& v = *value.get_if<core::VecI8>();
      out += "v8:";
      out += std::to_string(v.codes.size());
      out += ':';
      append_f32(out, v.scale);
      out += ':';
      for (size_t i = 0; i < v.codes.size(); ++i) {
        if (i > 0) out += ';';
        out += std::to_string(v.codes[i]);
      }
      return;
    }
    case Kind::kPath:
      out += "p:";
      append_list_keys(out, value.get_if<core::Path>()->elements);
      return;
  }
}

std::string value_key(const RuntimeValue& value) {
  std::string out;
  append_value_key(out, value);
  return out;
}

void append_row_key(std::string& out, const Row& row) { append_map_keys(out, row); }

std::string row_key(const Row& row) {
  std::string out;
  append_row_key(out, row);
  return out;
}

}  // namespace velkor::query
