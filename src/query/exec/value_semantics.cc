// File: query/exec/value_semantics.cc
#include "query/exec/value_semantics.h"

#include <cmath>
#include <cstring>

#include "core/float_digits.h"
#include "core/value_debug.h"

namespace velkor::query {

using core::RuntimeValue;
using Kind = core::RuntimeValue::Kind;

namespace {

// `handled` tells "not two numbers" from "two unequal numbers", since both return false. Two
// integers are compared exactly; a mixed pair is compared as doubles, so beyond 2^53 an integer
// may equal a float that is only its rounded value.
bool numbers_equal(const RuntimeValue& a, const RuntimeValue& b, bool* handled) {
  *handled = true;
  const auto* ai = a.get_if<int64_t>();
  const auto* bi = b.get_if<int64_t>();
  const auto* af = a.get_if<double>();
  const auto* bf = b.get_if<double>();
  if (ai && bi) return *ai == *bi;
  if (ai && bf) return static_cast<double>(*ai) == *bf;
  if (af && bi) return *af == static_cast<double>(*bi);
  if (af && bf) return *af == *bf;
  *handled = false;
  return false;
}

// Elements must match in kind as well as value, and two Nulls count as a match. Also used for the
// elements of paths.
bool lists_identical(const core::RuntimeList& a, const core::RuntimeList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!values_identical(a[i], b[i])) return false;
  }
  return true;
}

template <class T>
ValueOrder compare(const T& a, const T& b) {
  if (a < b) return ValueOrder::kLess;
  if (b < a) return ValueOrder::kGreater;
  return ValueOrder::kEqual;
}

// NaN has to be caught first: it is neither less nor greater than anything, so `compare` would
// call it equal.
ValueOrder compare_doubles(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return ValueOrder::kUnordered;
  return compare(a, b);
}

}  // namespace

// Walks both maps in step, which needs both to iterate in the same key order. The size check keeps
// `ib` from running past its end.
bool maps_identical(const core::RuntimeMap& a, const core::RuntimeMap& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !values_identical(ia->second, ib->second)) return false;
  }
  return true;
}

// Two-valued equality: a Null on either side gives false, where equality_truth gives unknown.
// Lists and maps are compared by identity, so [null] equals [null] here but is unknown there.
bool cypher_equals(const RuntimeValue& a, const RuntimeValue& b) {
  if (a.is_null() || b.is_null()) return false;
  bool handled = false;
  bool numeric = numbers_equal(a, b, &handled);
  if (handled) return numeric;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kBool:
      return *a.get_if<bool>() == *b.get_if<bool>();
    case Kind::kString:
      return *a.get_if<std::string>() == *b.get_if<std::string>();
    case Kind::kDate:
      return a.get_if<core::Date>()->days == b.get_if<core::Date>()->days;
    case Kind::kDateTime:
      return a.get_if<core::DateTime>()->micros == b.get_if<core::DateTime>()->micros;
    case Kind::kList:
      return lists_identical(*a.get_if<core::RuntimeList>(), *b.get_if<core::RuntimeList>());
    case Kind::kMap:
      return maps_identical(*a.get_if<core::RuntimeMap>(), *b.get_if<core::RuntimeMap>());
    // Nodes are equal by id and relationships by type and end nodes; labels and properties play no
    // part, unlike in values_identical.
    case Kind::kNode:
      return a.get_if<core::NodeValue>()->id == b.get_if<core::NodeValue>()->id;
    case Kind::kRel: {
      const auto& x = *a.get_if<core::RelValue>();
      const auto& y = *b.get_if<core::RelValue>();
      return x.edge_type == y.edge_type && x.src == y.src && x.dst == y.dst;
    }
    default:
      // Bytes, vectors and paths are never equal under `=`.
      return false;
  }
}

namespace {

// Declared ahead because the recursion is mutual: lists and maps call it for their elements, and
// it comes back to them through nested_equality.
std::optional<bool> element_equality(const RuntimeValue& a, const RuntimeValue& b);

// Folds the equality of element pairs: a false pair decides at once; an
// unknown pair only when no later pair is false, so a definite mismatch
// anywhere outweighs a Null.
class PairsEquality {
 public:
  // False once the answer is decided (a pair was false).
  bool add(std::optional<bool> pair) {
    if (!pair.has_value()) {
      unknown_ = true;
      return true;
    }
    // Plain assignment, so the caller must stop once this returns false; a later true pair would
    // wipe out the mismatch.
    mismatch_ = !*pair;
    return !mismatch_;
  }
  std::optional<bool> result() const {
    // The mismatch is tested first so that it beats an unknown: [null, 1] = [null, 2] is false,
    // while [null, 1] = [null, 1] is unknown. With no pairs at all the answer is true.
    if (mismatch_) return false;
    if (unknown_) return std::nullopt;
    return true;
  }

 private:
  bool unknown_ = false;
  bool mismatch_ = false;
};

std::optional<bool> lists_equality(const core::RuntimeList& a, const core::RuntimeList& b) {
  // Different lengths decide at once, even if some elements are Null.
  if (a.size() != b.size()) return false;
  PairsEquality equality;
  // The condition does all the work: it folds in one pair and ends the loop at the first false
  // one.
  for (size_t i = 0; i < a.size() && equality.add(element_equality(a[i], b[i])); ++i) {
  }
  return equality.result();
}

std::optional<bool> maps_equality(const core::RuntimeMap& a, const core::RuntimeMap& b) {
  if (a.size() != b.size()) return false;
  // Keys are settled in a pass of their own, so a differing key gives false before any value is
  // compared, and the second pass can pair the values by position.
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first) return false;
  }
  PairsEquality equality;
  for (auto ia = a.begin(), ib = b.begin();
       ia != a.end() && equality.add(element_equality(ia->second, ib->second)); ++ia, ++ib) {
  }
  return equality.result();
}

// Null is unknown; two lists or two maps compare by their elements; any
// other pair by `scalar_equal`.
template <class ScalarEqual>
std::optional<bool> nested_equality(const RuntimeValue& a, const RuntimeValue& b, ScalarEqual scalar_equal) {
  if (a.is_null() || b.is_null()) return std::nullopt;
  const auto* la = a.get_if<core::RuntimeList>();
  const auto* lb = b.get_if<core::RuntimeList>();
  if (la != nullptr && lb != nullptr) return lists_equality(*la, *lb);
  const auto* ma = a.get_if<core::RuntimeMap>();
  const auto* mb = b.get_if<core::RuntimeMap>();
  if (ma != nullptr && mb != nullptr) return maps_equality(*ma, *mb);
  // Also reached by a list against a map; both functions passed in here return false for differing
  // kinds.
  return scalar_equal(a, b);
}

// Elements are compared by identity, so they keep their kind: [1] = [1.0]
// is false, while 1 = 1.0 is true.
std::optional<bool> element_equality(const RuntimeValue& a, const RuntimeValue& b) {
  // Identity also makes elements stricter or looser than top-level values: nodes in a list must
  // agree in labels and properties too, while equal bytes in a list do match.
  return nested_equality(a, b, values_identical);
}

}  // namespace

// Three-valued equality, with nullopt for unknown: 1 = 1.0 is true, 1 = null is unknown. Only the
// outermost pair uses cypher_equals; whatever is nested goes through element_equality.
std::optional<bool> equality_truth(const RuntimeValue& a, const RuntimeValue& b) {
  return nested_equality(a, b, cypher_equals);
}

// Strict equality: the kinds must agree before any content is read, so 1 and 1.0 differ. Nulls are
// identical to each other, but a value that contains a NaN float is not identical to its own copy.
bool values_identical(const RuntimeValue& a, const RuntimeValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return *a.get_if<bool>() == *b.get_if<bool>();
    case Kind::kInteger:
      return *a.get_if<int64_t>() == *b.get_if<int64_t>();
    case Kind::kFloat:
      // Under this comparison -0.0 and 0.0 are identical.
      return *a.get_if<double>() == *b.get_if<double>();
    case Kind::kString:
      return *a.get_if<std::string>() == *b.get_if<std::string>();
    case Kind::kList:
      return lists_identical(*a.get_if<core::RuntimeList>(), *b.get_if<core::RuntimeList>());
    case Kind::kMap:
      return maps_identical(*a.get_if<core::RuntimeMap>(), *b.get_if<core::RuntimeMap>());
    case Kind::kNode: {
      const auto& x = *a.get_if<core::NodeValue>();
      const auto& y = *b.get_if<core::NodeValue>();
      return x.id == y.id && x.labels == y.labels && maps_identical(x.properties, y.properties);
    }
    case Kind::kRel: {
      const auto& x = *a.get_if<core::RelValue>();
      const auto& y = *b.get_if<core::RelValue>();
      return x.edge_type == y.edge_type && x.src == y.src && x.dst == y.dst &&
             maps_identical(x.properties, y.properties);
    }
    case Kind::kDate:
      return a.get_if<core::Date>()->days == b.get_if<core::Date>()->days;
    case Kind::kDateTime:
      return a.get_if<core::DateTime>()->micros == b.get_if<core::DateTime>()->micros;
    case Kind::kBytes:
      return a.get_if<core::Bytes>()->data == b.get_if<core::Bytes>()->data;
    case Kind::kVector: {
      // Element-wise float equality (NaN differs, -0.0 equals 0.0).
      const auto& x = *a.get_if<std::vector<float>>();
      const auto& y = *b.get_if<std::vector<float>>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!(x[i] == y[i])) return false;
      }
      return true;
    }
    case Kind::kVector8: {
      const auto& x = *a.get_if<core::VecI8>();
      const auto& y = *b.get_if<core::VecI8>();
      // Compares the stored form: the same codes under another scale are a different value.
      return x.scale == y.scale && x.codes == y.codes;
    }
    case Kind::kPath:
      return lists_identical(a.get_if<core::Path>()->elements, b.get_if<core::Path>()->elements);
  }
  return false;
}

// Returns kUnordered when either side is Null or NaN, when the kinds differ and are not both
// numbers, and for kinds without an order, such as lists and nodes. Callers must treat that result
// apart from kEqual.
ValueOrder order_values(const RuntimeValue& a, const RuntimeValue& b) {
  if (a.is_null() || b.is_null()) return ValueOrder::kUnordered;
  const auto* ai = a.get_if<int64_t>();
  const auto* bi = b.get_if<int64_t>();
  const auto* af = a.get_if<double>();
  const auto* bf = b.get_if<double>();
  if (ai && bi) return compare(*ai, *bi);
  if (ai && bf) return compare_doubles(static_cast<double>(*ai), *bf);
  if (af && bi) return compare_doubles(*af, static_cast<double>(*bi));
  if (af && bf) return compare_doubles(*af, *bf);
  // Integer and float pairs have returned above, so this does not reject them for their differing
  // kinds.
  if (a.kind() != b.kind()) return ValueOrder::kUnordered;
  switch (a.kind()) {
    case Kind::kBool:
      // false sorts before true.
      return compare(*a.get_if<bool>(), *b.get_if<bool>());
    case Kind::kString:
      // std::string compares its bytes as unsigned characters.
      return compare(*a.get_if<std::string>(), *b.get_if<std::string>());
    case Kind::kDate:
      return compare(a.get_if<core::Date>()->days, b.get_if<core::Date>()->days);
    case Kind::kDateTime:
      return compare(a.get_if<core::DateTime>()->micros, b.get_if<core::DateTime>()->micros);
    default:
      return ValueOrder::kUnordered;
  }
}

// Writes the shortest digits in plain decimal form, placing the point by hand so that no exponent
// ever appears.
void append_float_display(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // signbit sees the sign of negative zero, which a test for less than 0 would miss; -0.0
  // therefore shows as -0.
  if (std::signbit(value)) out += '-';
  if (value == 0) {
    out += '0';
    return;
  }
  core::ShortestDigits d = core::shortest_digits(value);
  // value = 0.d1d2..dn x 10^(E+1): `point` digits stand before the point.
  const int point = d.exponent + 1;
  // For 1e-7 the exponent is -7 and `point` is -6: six zeros follow "0." and then the digit 1. For
  // 0.1 `point` is 0 and no zeros are added.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(d.digits, static_cast<size_t>(d.count));
  } else if (point >= d.count) {
    // 1e21 has the single digit 1 and `point` 22, so 21 zeros fill up the integer and no decimal
    // point is written.
    out.append(d.digits, static_cast<size_t>(d.count));
    out.append(static_cast<size_t>(point - d.count), '0');
  } else {
    // 123.456 has six digits and `point` 3, which splits them into 123 and 456.
    out.append(d.digits, static_cast<size_t>(point));
    out += '.';
    out.append(d.digits + point, static_cast<size_t>(d.count - point));
  }
}

// Strings are appended as they are, without quotes or escapes. Kinds not named here, Null, lists
// and dates among them, take the debug form.
void append_display_string(std::string& out, const RuntimeValue& value) {
  switch (value.kind()) {
    case Kind::kBool:
      out += *value.get_if<bool>() ? "true" : "false";
      return;
    case Kind::kInteger:
      out += std::to_string(*value.get_if<int64_t>());
      return;
    case Kind::kFloat:
      append_float_display(out, *value.get_if<double>());
      return;
    case Kind::kString:
      out += *value.get_if<std::string>();
      return;
    default:
      core::append_runtime_value_debug(out, value);
      return;
  }
}

std::string to_display_string(const RuntimeValue& value) {
  std::string out;
  append_display_string(out, value);
  return out;
}

}  // namespace velkor::query
