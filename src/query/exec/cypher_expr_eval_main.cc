// File: query/exec/cypher_expr_eval_main.cc
//
// Expression driver for tests: reads lines "<mode>\t<expression>" on stdin
// and writes one line per input on stdout:
//   ok\t<TYPE>\t<text>   mode D: the value's display text (tostring's
//                        form); mode K: its value key
//   ok\t<key>\t<key>...  mode R: the input is a statement made of one
//                        RETURN clause; the value key of each item
//   error\t<message>     a parse or evaluation error, or a statement of
//                        another shape ("unsupported statement")
// Backslash, tab, newline and carriage return in a text are written as \\,
// \t, \n and \r so each result stays on one line. Expressions are evaluated
// against an empty row and no parameters.
#include <iostream>
#include <string>

#include "query/exec/expr_eval.h"
#include "query/exec/expr_text.h"
#include "query/exec/value_key.h"
#include "query/exec/value_semantics.h"
#include "query/parser/statement_parser.h"

namespace {

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

// The keys of the items of a lone RETURN clause.
std::string run_statement(std::string_view text) {
  using namespace velkor::query;
  auto query = parse_statement(text);
  if (!query.ok()) return "error\t" + escaped(query.error().message);
  const auto& clauses = query.value().first.clauses;
  const ReturnClause* ret = clauses.size() == 1 ? clauses[0].as<ReturnClause>() : nullptr;
  if (ret == nullptr || !query.value().unions.empty() || ret->distinct || !ret->order_by.empty() ||
      ret->skip || ret->limit) {
    return "error\tunsupported statement";
  }
  Params params;
  EvalContext ctx(params);
  std::string out = "ok";
  for (const auto& item : ret->items) {
    auto value = evaluate(item.expr, {}, ctx);
    if (!value.ok()) return "error\t" + escaped(value.error().message);
    out += "\t" + escaped(value_key(value.value()));
  }
  return out;
}

}  // namespace

int main() {
  using namespace velkor::query;
  std::ios::sync_with_stdio(false);
  Params params;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.size() < 2 || line[1] != '\t') {
      std::cout << "error\tmalformed input line\n";
      continue;
    }
    const char mode = line[0];
    if (mode == 'R') {
      std::cout << run_statement(std::string_view(line).substr(2)) << "\n";
      continue;
    }
    auto expr = parse_expression_text(std::string_view(line).substr(2));
    if (!expr.ok()) {
      std::cout << "error\t" << escaped(expr.error().message) << "\n";
      continue;
    }
    EvalContext ctx(params);
    auto value = evaluate(expr.value(), {}, ctx);
    if (!value.ok()) {
      std::cout << "error\t" << escaped(value.error().message) << "\n";
      continue;
    }
    const std::string text =
        mode == 'K' ? value_key(value.value()) : to_display_string(value.value());
    std::cout << "ok\t" << type_name(value.value()) << "\t" << escaped(text) << "\n";
  }
  return 0;
}
