/*
 * Turns the outcome of parsing one statement into one line of text, either the tree printed back
 * or the error's code, message and span.
 */
#include "query/parser/parse_check.h"

#include "query/parser/query_printer.h"
#include "query/parser/statement_parser.h"

namespace velkor::query {

namespace {

// Existing backslashes are not doubled, so a line feed and a written backslash-n look the same in
// the output.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string parse_check_line(std::string_view statement) {
  auto result = parse_statement(statement);
  if (result.ok()) return one_line("OK " + format_query(result.value()));
  const Diagnostic& d = result.error();
  return one_line("ERR " + std::string(diagnostic_code_name(d.code)) + " " + d.message + " " +
                  span_text(d.span));
}

}  // namespace velkor::query
