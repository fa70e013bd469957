// File: core/schema_json.h
//
// The JSON form of the schema, as stored inside every manifest body.
//
// Writing (compact): Schema {"version","labels","edge_types","constraints"};
// labels and edge_types are objects keyed by name in map order; LabelDef
// {"name","properties"}; EdgeTypeDef {"name","src_label","dst_label",
// "properties"}; PropertyDefRepr {"name","data_type","nullable","unique",
// "indexed"}; Constraint {"name","label","properties","kind":"Unique"}.
// A DataType is its case name as a string, or {"FloatVector":{"dim":128}}.
//
// Reading: records by key or by position (core/json_record.h); defaults:
// Schema.constraints, EdgeTypeDef.properties and the three flags of
// PropertyDefRepr. Every property name read is checked by
// validate_property_name; a failure ends the read with the JsonError whose
// message is "schema error: " + the rule's message.
//
// Thread safety: pure functions.
#pragma once

#include <string>

#include "core/json_error.h"
#include "core/json_reader.h"
#include "core/result.h"
#include "core/schema.h"

namespace velkor::core {

void append_schema_json(std::string& out, const Schema& schema);
void append_data_type_json(std::string& out, const DataType& type);

// Reads one Schema value at the reader's next token (not the document end).
Result<Schema, JsonError> read_schema_json(JsonReader& reader);
Result<DataType, JsonError> read_data_type_json(JsonReader& reader);

// Whole documents: the schema alone, nothing but whitespace after it.
std::string encode_schema(const Schema& schema);
Result<Schema, JsonError> decode_schema(std::string_view text);

}  // namespace velkor::core
