#include "storage/sst/value_text.h"

#include <cmath>

#include "core/debug_quote.h"
#include "core/float_digits.h"

namespace velkor::storage {
namespace {

// Shortest digits laid out positionally (exponent_form false) or as
// d.ddde±E when the magnitude is below 1e-4 or at least 1e16 (debug form).
template <class F>
void append_float(std::string& out, F v, bool debug) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::signbit(v)) out.push_back('-');
  if (std::isinf(v)) {
    out += "inf";
    return;
  }
  if (v == 0) {
    out += debug ? "0.0" : "0";
    return;
  }
  core::ShortestDigits d = core::shortest_digits(v);
  std::string digits(d.digits, d.count);
  int e = d.exponent;
  if (debug && (e < -4 || e >= 16)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(e);
    return;
  }
  if (e < 0) {
    out += "0." + std::string(-e - 1, '0') + digits;
  } else if (static_cast<size_t>(e) + 1 >= digits.size()) {
    out += digits + std::string(e + 1 - digits.size(), '0');
    if (debug) out += ".0";
  } else {
    out += digits.substr(0, e + 1) + "." + digits.substr(e + 1);
  }
}

void append_debug(std::string& out, const core::PropertyValue& value);

template <class T, class Fn>
void append_list(std::string& out, const std::vector<T>& items, Fn&& each) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    each(items[i]);
  }
  out.push_back(']');
}

void append_debug(std::string& out, const core::PropertyValue& value) {
  using K = core::PropertyValue::Kind;
  out += core::property_kind_name(value.kind());
  switch (value.kind()) {
    case K::kNull: return;
    case K::kBool: out += *value.get_if<bool>() ? "(true)" : "(false)"; return;
    case K::kI64: out += "(" + std::to_string(*value.get_if<int64_t>()) + ")"; return;
    case K::kF64:
      out.push_back('(');
      append_float(out, *value.get_if<double>(), true);
      out.push_back(')');
      return;
    case K::kStr:
      out.push_back('(');
      core::append_debug_quoted(out, *value.get_if<std::string>());
      out.push_back(')');
      return;
    case K::kBytes:
      out.push_back('(');
      append_list(out, value.get_if<core::Bytes>()->data,
                  [&](uint8_t b) { out += std::to_string(b); });
      out.push_back(')');
      return;
    case K::kVec:
      out.push_back('(');
      append_list(out, *value.get_if<std::vector<float>>(),
                  [&](float f) { append_float(out, f, true); });
      out.push_back(')');
      return;
    case K::kVecI8: {
      const auto& v = *value.get_if<core::VecI8>();
      out += " { codes: ";
      append_list(out, v.codes, [&](int8_t c) { out += std::to_string(c); });
      out += ", scale: ";
      append_float(out, v.scale, true);
      out += " }";
      return;
    }
    case K::kDate: out += "(" + std::to_string(value.get_if<core::Date>()->days) + ")"; return;
    case K::kDateTime:
      out += "(" + std::to_string(value.get_if<core::DateTime>()->micros) + ")";
      return;
    case K::kList:
      out.push_back('(');
      append_list(out, *value.get_if<core::PropertyList>(),
                  [&](const core::PropertyValue& v) { append_debug(out, v); });
      out.push_back(')');
      return;
    case K::kMap: {
      out += "({";
      bool first = true;
      for (const auto& [k, v] : *value.get_if<core::PropertyMap>()) {
        if (!first) out += ", ";
        first = false;
        core::append_debug_quoted(out, k);
        out += ": ";
        append_debug(out, v);
      }
      out += "})";
      return;
    }
  }
}

}  // namespace

std::string property_value_debug(const core::PropertyValue& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

std::string f64_display(double value) {
  std::string out;
  append_float(out, value, false);
  return out;
}

}  // namespace velkor::storage
