/*
 * Turns a value's kind into one of two constant names, for the debug form or for messages, by
 * using the kind's number as a table index.
 */
#include "core/runtime_value.h"

namespace velkor::core {

const char* runtime_kind_name(RuntimeValue::Kind kind) {
  static constexpr const char* kNames[] = {"Null", "Bool",     "Integer", "Float",  "String",
                                           "List", "Map",      "Node",    "Rel",    "Date",
                                           "DateTime", "Bytes", "Vector", "Vector8", "Path"};
  // Catches an alternative added without a name, but not a changed order: the entries must be kept
  // in the order of Kind by hand.
  static_assert(std::size(kNames) == std::variant_size_v<RuntimeValue::Variant>);
  return kNames[static_cast<int>(kind)];
}

const char* runtime_type_name(RuntimeValue::Kind kind) {
  static constexpr const char* kNames[] = {"NULL", "BOOLEAN", "INTEGER",  "FLOAT",  "STRING",
                                           "LIST", "MAP",     "NODE",     "RELATIONSHIP",
                                           "DATE", "DATETIME", "BYTES",   "VECTOR", "VECTOR",
                                           "PATH"};
  static_assert(std::size(kNames) == std::variant_size_v<RuntimeValue::Variant>);
  return kNames[static_cast<int>(kind)];
}

}  // namespace velkor::core
