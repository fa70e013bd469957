// File: query/parser/statement_parser.h
//
// parse_statement: the whole front end for one statement text: tokenize,
// the optional EXPLAIN [RAW] [VERBOSE] prefix, the first query part, the
// UNION [ALL] parts, and nothing left over. One statement per text; a second
// one after `;` fails.
//
// Thread safety: independent calls may run concurrently.
// Errors: the first lexical or syntax error as one Diagnostic.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "query/parser/ast.h"
#include "query/parser/diagnostic.h"
#include "query/parser/token.h"

namespace velkor::query {

core::Result<Query, Diagnostic> parse_statement(std::string_view text);

// parse_statement of a text already tokenized (lexer::tokenize): `tokens`
// are the text's, `text_length` its length in bytes.
core::Result<Query, Diagnostic> parse_statement_tokens(std::vector<Token> tokens, size_t text_length);

}  // namespace velkor::query
