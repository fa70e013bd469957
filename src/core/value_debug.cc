/*
 * Turns property and runtime values into their debug text by appending to one string. The free
 * functions build a short-lived Printer around that string. A variant visit picks the overload for
 * the held alternative, which wraps its payload with tuple or record and sends nested values back
 * through scalar, so containers recurse. The indentation depth is state shared by these steps: it
 * goes up before a nested part and down before the closing bracket. Floats take a separate path
 * that lays out their shortest digits as exponent or plain decimal text.
 */
#include "core/value_debug.h"

#include <cmath>
#include <functional>
#include <type_traits>

#include "core/debug_quote.h"
#include "core/float_digits.h"

namespace velkor::core {
namespace {

// Lays out the shortest digits in the debug style.
template <class F>
void append_float(std::string& out, F value, F upper_bound, F lower_bound) {
  // NaN has to be caught before the sign is written, because a NaN can carry a set sign bit and
  // would then print as "-NaN".
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  // The sign bit is read instead of comparing with zero: -0.0 < 0 is false, yet -0.0 must keep its
  // minus.
  if (std::signbit(value)) out.push_back('-');
  F magnitude = std::fabs(value);
  if (std::isinf(magnitude)) {
    out += "inf";
    return;
  }
  // Zero lies below lower_bound, so without this exit it would be laid out in exponent form.
  if (magnitude == 0) {
    out += "0.0";
    return;
  }
  ShortestDigits d = shortest_digits(magnitude);
  // e is the decimal exponent of the first digit: 123456.789 has the digits 123456789, n = 9 and e
  // = 5.
  const int n = d.count, e = d.exponent;
  if (magnitude >= upper_bound || magnitude < lower_bound) {
    out.push_back(d.digits[0]);
    // A single digit gets no point: 1e16, but 1.5e-7.
    if (n > 1) {
      out.push_back('.');
      out.append(d.digits + 1, n - 1);
    }
    out.push_back('e');
    out += std::to_string(e);
  } else if (e < 0) {
    // The first digit stands at place -e after the point, so -e - 1 zeros come before it: 0.0001
    // has e = -4 and gets three zeros.
    out += "0.";
    out.append(static_cast<size_t>(-e - 1), '0');
    out.append(d.digits, n);
  } else if (e < n - 1) {
    // The point falls inside the digits: with e = 5 and n = 9, six digits go before it and three
    // after.
    out.append(d.digits, e + 1);
    out.push_back('.');
    out.append(d.digits + e + 1, n - e - 1);
  } else {
    // A whole number, padded up to the units place: 1e15 has n = 1 and e = 15, so 15 zeros follow
    // the digit.
    out.append(d.digits, n);
    out.append(static_cast<size_t>(e + 1 - n), '0');
    out += ".0";
  }
}

// Writes the debug forms; `depth` is the indentation level of the value
// being written (used only in the multi-line form).
class Printer {
 public:
  // The printer keeps a reference to `out`, which must outlive it, and appends after whatever the
  // string already holds.
  Printer(std::string& out, bool multiline) : out_(out), multiline_(multiline) {}

  void property(const PropertyValue& v) {
    std::visit([this](const auto& x) { property_alt(x); }, v.value);
  }
  void runtime(const RuntimeValue& v) {
    std::visit([this](const auto& x) { runtime_alt(x); }, v.value);
  }

  // Name(payload).
  template <class Payload>
  void tuple(const char* name, const Payload& payload) {
    out_ += name;
    out_.push_back('(');
    if (multiline_) {
      // Raising the depth before the first line break indents the payload one level; lowering it
      // before the second puts the closing parenthesis back at the outer level.
      ++depth_;
      newline();
      payload();
      out_.push_back(',');
      --depth_;
      newline();
    } else {
      payload();
    }
    out_.push_back(')');
  }

 private:
  using Writer = std::function<void()>;
  // The value is a callback, so record can write the separator, indentation and name first. The
  // callbacks capture by reference and run before record returns.
  struct Field {
    const char* name;
    Writer value;
  };

  void newline() {
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth_) * 4, ' ');
  }

  // Name { a: .., b: .. }.
  void record(const char* name, std::initializer_list<Field> fields) {
    out_ += name;
    out_ += multiline_ ? " {" : " { ";
    ++depth_;
    bool first = true;
    for (const Field& f : fields) {
      if (multiline_) {
        // The multi-line form breaks before the first field too and ends fields with a comma; the
        // single-line form puts its separator before every field but the first.
        newline();
      } else if (!first) {
        out_ += ", ";
      }
      first = false;
      out_ += f.name;
      out_ += ": ";
      f.value();
      if (multiline_) out_.push_back(',');
    }
    --depth_;
    if (multiline_) {
      newline();
      out_.push_back('}');
    } else {
      out_ += " }";
    }
  }

  // open item, item close, each item written by `item(element)`.
  template <class Range, class Item>
  void sequence(char open, char close, const Range& range, Item item) {
    out_.push_back(open);
    // An empty range skips the line breaks as well as the items, which keeps [] and {} closed up
    // in both forms.
    if (!std::empty(range)) {
      ++depth_;
      bool first = true;
      for (const auto& element : range) {
        if (multiline_) {
          newline();
        } else if (!first) {
          out_ += ", ";
        }
        first = false;
        item(element);
        if (multiline_) out_.push_back(',');
      }
      --depth_;
      if (multiline_) newline();
    }
    out_.push_back(close);
  }

  template <class T>
  void list(const std::vector<T>& items) {
    sequence('[', ']', items, [this](const T& x) { scalar(x); });
  }
  template <class Map>
  void map(const Map& entries) {
    // Entries come out in the container's own iteration order; nothing is sorted here.
    sequence('{', '}', entries, [this](const auto& entry) {
      append_debug_quoted(out_, entry.first);
      out_ += ": ";
      scalar(entry.second);
    });
  }

  void scalar(bool b) { out_ += b ? "true" : "false"; }
  void scalar(int64_t i) { out_ += std::to_string(i); }
  // std::to_string promotes the 8-bit integers to int, so they print as numbers and not as
  // characters.
  void scalar(int8_t i) { out_ += std::to_string(i); }
  void scalar(uint8_t i) { out_ += std::to_string(i); }
  void scalar(double f) { append_float_debug(out_, f); }
  // A float is not widened to double first: the shortest digits of 0.1f as a double would be
  // 0.10000000149011612.
  void scalar(float f) { append_float_debug(out_, f); }
  void scalar(const std::string& s) { append_debug_quoted(out_, s); }
  void scalar(const NodeId& id) { append_node_id_debug(out_, id); }
  void scalar(const PropertyValue& v) { property(v); }
  void scalar(const RuntimeValue& v) { runtime(v); }

  // This record stands alone, without the Name(...) wrapper, and the two value families pass
  // different names for it.
  void quantised(const char* name, const VecI8& v) {
    record(name, {{"codes", [&] { list(v.codes); }}, {"scale", [&] { scalar(v.scale); }}});
  }

  // PropertyValue alternatives.
  void property_alt(std::monostate) { out_ += "Null"; }
  void property_alt(bool b) { tuple("Bool", [&] { scalar(b); }); }
  void property_alt(int64_t i) { tuple("I64", [&] { scalar(i); }); }
  void property_alt(double f) { tuple("F64", [&] { scalar(f); }); }
  void property_alt(const std::string& s) { tuple("Str", [&] { scalar(s); }); }
  void property_alt(const Bytes& b) { tuple("Bytes", [&] { list(b.data); }); }
  void property_alt(const std::vector<float>& v) { tuple("Vec", [&] { list(v); }); }
  void property_alt(const VecI8& v) { quantised("VecI8", v); }
  void property_alt(const Date& d) { tuple("Date", [&] { scalar(int64_t{d.days}); }); }
  void property_alt(const DateTime& d) { tuple("DateTime", [&] { scalar(d.micros); }); }
  void property_alt(const PropertyList& l) { tuple("List", [&] { list(l); }); }
  void property_alt(const PropertyMap& m) { tuple("Map", [&] { map(m); }); }

  // RuntimeValue alternatives.
  void runtime_alt(std::monostate) { out_ += "Null"; }
  void runtime_alt(bool b) { tuple("Bool", [&] { scalar(b); }); }
  // The runtime names differ from the property names for the same payload: 7 prints as Integer(7)
  // here and as I64(7) above.
  void runtime_alt(int64_t i) { tuple("Integer", [&] { scalar(i); }); }
  void runtime_alt(double f) { tuple("Float", [&] { scalar(f); }); }
  void runtime_alt(const std::string& s) { tuple("String", [&] { scalar(s); }); }
  void runtime_alt(const RuntimeList& l) { tuple("List", [&] { list(l); }); }
  void runtime_alt(const RuntimeMap& m) { tuple("Map", [&] { map(m); }); }
  void runtime_alt(const NodeValue& n) {
    tuple("Node", [&] {
      // Labels go through sequence directly, because list would put them in square brackets.
      record("NodeValue", {{"id", [&] { scalar(n.id); }},
                           {"labels", [&] { sequence('{', '}', n.labels, [this](const std::string& s) { scalar(s); }); }},
                           {"properties", [&] { map(n.properties); }}});
    });
  }
  void runtime_alt(const RelValue& r) {
    tuple("Rel", [&] {
      record("RelValue", {{"edge_type", [&] { scalar(r.edge_type); }},
                          {"src", [&] { scalar(r.src); }},
                          {"dst", [&] { scalar(r.dst); }},
                          {"properties", [&] { map(r.properties); }}});
    });
  }
  void runtime_alt(const Date& d) { tuple("Date", [&] { scalar(int64_t{d.days}); }); }
  void runtime_alt(const DateTime& d) { tuple("DateTime", [&] { scalar(d.micros); }); }
  void runtime_alt(const Bytes& b) { tuple("Bytes", [&] { list(b.data); }); }
  void runtime_alt(const std::vector<float>& v) { tuple("Vector", [&] { list(v); }); }
  void runtime_alt(const VecI8& v) { quantised("Vector8", v); }
  void runtime_alt(const Path& p) { tuple("Path", [&] { list(p.elements); }); }

  std::string& out_;
  bool multiline_;
  int depth_ = 0;
};

}  // namespace

void append_float_debug(std::string& out, double value) {
  append_float(out, value, 1e16, 1e-4);
}

void append_float_debug(std::string& out, float value) {
  // The bounds as 32-bit floats, so the comparison happens at 32 bits.
  append_float(out, value, 1e16f, 1e-4f);
}

void append_property_value_debug(std::string& out, const PropertyValue& value, bool multiline) {
  Printer(out, multiline).property(value);
}

std::string property_value_debug(const PropertyValue& value, bool multiline) {
  std::string out;
  append_property_value_debug(out, value, multiline);
  return out;
}

void append_runtime_value_debug(std::string& out, const RuntimeValue& value, bool multiline) {
  Printer(out, multiline).runtime(value);
}

std::string runtime_value_debug(const RuntimeValue& value, bool multiline) {
  std::string out;
  append_runtime_value_debug(out, value, multiline);
  return out;
}

std::string optional_runtime_value_debug(const RuntimeValue* value, bool multiline) {
  if (value == nullptr) return "None";
  std::string out;
  // One printer writes both the wrapper and the value, so the value starts at depth 1 in the
  // multi-line form.
  Printer printer(out, multiline);
  printer.tuple("Some", [&] { printer.runtime(*value); });
  return out;
}

}  // namespace velkor::core
