/*
 * Looks up a kind's printed name in a table indexed by the enum's number, so both orders must
 * match.
 */
#include "core/property_value.h"

namespace velkor::core {

const char* property_kind_name(PropertyValue::Kind kind) {
  static constexpr const char* kNames[] = {"Null", "Bool",  "I64",   "F64",      "Str",  "Bytes",
                                           "Vec",  "VecI8", "Date",  "DateTime", "List", "Map"};
  return kNames[static_cast<int>(kind)];
}

}  // namespace velkor::core
