// File: query/parser/parse_check.h
//
// parse_check_line: the one-line outcome of parsing one statement, as the
// cypher_parse_check tool prints it and the front end's tests compare it:
//   "OK <format_query text>"  or  "ERR <code> <message> [<start>..<end>)"
// Line feeds and carriage returns inside the line are written as \n and \r.
// Thread-safe; never fails.
#pragma once

#include <string>
#include <string_view>

namespace velkor::query {

std::string parse_check_line(std::string_view statement);

}  // namespace velkor::query
