/*
 * Turns a join value into a text to hash on: numbers by their value as a double, containers by
 * their kind alone, and the remaining kinds through value_key.
 */
#include "query/exec/join_key.h"

#include <cmath>
#include <cstdio>

#include "query/exec/value_key.h"

namespace velkor::query {

std::optional<std::string> join_key(const core::RuntimeValue& value) {
  using Kind = core::RuntimeValue::Kind;
  switch (value.kind()) {
    case Kind::kNull:
      return std::nullopt;
    case Kind::kInteger:
    case Kind::kFloat: {
      double number = value.kind() == Kind::kInteger ? static_cast<double>(*value.get_if<int64_t>())
                                                     : *value.get_if<double>();
      if (std::isnan(number)) return std::string("n:nan");
      if (number == 0.0) number = 0.0;  // -0.0 meets 0.0
      char buf[40];
      // Seventeen significant digits tell any two different doubles apart, and integer 1 and float
      // 1.0 both print as "n:1". The longest such text fits the buffer.
      int n = std::snprintf(buf, sizeof buf, "n:%.17g", number);
      return std::string(buf, static_cast<size_t>(n));
    }
    case Kind::kList: return std::string("list");
    case Kind::kMap: return std::string("map");
    case Kind::kBytes: return std::string("bytes");
    case Kind::kVector:
    case Kind::kVector8: return std::string("vector");
    case Kind::kPath: return std::string("path");
    default:
      return value_key(value);
  }
}

}  // namespace velkor::query
