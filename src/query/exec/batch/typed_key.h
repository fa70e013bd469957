// File: query/exec/batch/typed_key.h
//
// append_typed_key: the key bytes of one row of a Vec, for grouping and
// de-duplication: two rows' bytes are equal exactly when the row
// evaluator's value keys (value_key.h) of their values are, whatever Vec
// kind a batch gave each value. Numbers and booleans are a tag and eight
// bytes, a node a tag and its id, texts a tag, a length and the bytes;
// only other values are their key text. Keys of several Vecs appended one after another stay apart
// (every part says its own length).
//
// Pure function; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "query/exec/batch/vector.h"

namespace velkor::query::batch {

void append_typed_key(std::string& out, const Vec& v, uint32_t i);

}  // namespace velkor::query::batch
