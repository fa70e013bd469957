// File: storage/manifest/json_support.h
//
// Small helpers shared by the manifest document readers: buffered values
// (a value captured as its text while an object is scanned and read again
// once the object's tag is known) and typed lists.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_error.h"
#include "core/json_reader.h"
#include "core/json_record.h"
#include "core/result.h"

namespace velkor::storage {

// Skips the value at the reader's next token and returns its text, taken
// from `doc` (the whole document the reader reads).
inline core::Result<std::string_view, core::JsonError> capture_value(core::JsonReader& r, std::string_view doc) {
  r.peek_token();
  const size_t start = r.offset();
  VELKOR_TRY(r.skip_value());
  return doc.substr(start, r.offset() - start);
}

// Reads a captured value with `read(JsonReader&)`. A failure is reported at
// the outer reader's position (the end of the object that held the value),
// as every error about buffered content is.
template <class F>
core::Result<void, core::JsonError> reread(core::JsonReader& outer, std::string_view captured, F&& read) {
  core::JsonReader sub(captured);
  auto result = read(sub);
  if (!result.ok()) return core::Err(outer.error(std::move(result).error().message));
  return {};
}

// Reads a JSON array into `out`, each element with `read_one(JsonReader&)`
// returning Result<T, JsonError>.
template <class T, class F>
core::Result<void, core::JsonError> read_list(core::JsonReader& r, std::vector<T>& out, F&& read_one) {
  return core::read_sequence(r, [&](core::JsonReader& rr) -> core::Result<void, core::JsonError> {
    VELKOR_ASSIGN_OR_RETURN(T value, read_one(rr));
    out.push_back(std::move(value));
    return {};
  });
}

}  // namespace velkor::storage
