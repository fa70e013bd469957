// File: query/parser/ident.h
//
// Ident: a name as written in a statement: variables, property keys, labels,
// relationship types, map keys, function-name parts and aliases. `text` is
// the spelling with case kept, or the text between backticks; `quoted` tells
// the two apart (a quoted name prints quoted again).
#pragma once

#include <string>

#include "query/parser/span.h"

namespace velkor::query {

struct Ident {
  std::string text;
  Span span;
  bool quoted = false;
};

}  // namespace velkor::query
