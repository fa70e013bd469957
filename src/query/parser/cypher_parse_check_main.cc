// cypher_parse_check: reads statements from standard input, separated by
// lines that hold only "-----", and prints one line per statement:
//   OK <canonical printed form>
//   ERR <code> <message> <span>
// Line breaks and carriage returns inside a printed line are written as \n
// and \r so that every statement gives exactly one line. Never fails on its
// input; exits 0.

#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "query/parser/query_printer.h"
#include "query/parser/statement_parser.h"

namespace {

std::vector<std::string> split_statements(const std::string& input) {
  std::vector<std::string> statements;
  std::string current;
  bool has_lines = false;
  size_t pos = 0;
  while (pos <= input.size()) {
    size_t newline = input.find('\n', pos);
    const bool last = newline == std::string::npos;
    if (last) newline = input.size();
    std::string_view line(input.data() + pos, newline - pos);
    if (last && line.empty()) break;  // the text after the final line feed
    if (line == "-----") {
      statements.push_back(current);
      current.clear();
      has_lines = false;
    } else {
      if (has_lines) current += '\n';
      current += line;
      has_lines = true;
    }
    pos = newline + 1;
  }
  if (has_lines) statements.push_back(current);
  return statements;
}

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

int main() {
  std::ios::sync_with_stdio(false);
  const std::string input((std::istreambuf_iterator<char>(std::cin)),
                          std::istreambuf_iterator<char>());
  for (const std::string& statement : split_statements(input)) {
    auto result = velkor::query::parse_statement(statement);
    std::string line;
    if (result.ok()) {
      line = "OK " + velkor::query::format_query(result.value());
    } else {
      const auto& d = result.error();
      line = "ERR " + std::string(velkor::query::diagnostic_code_name(d.code)) + " " + d.message +
             " " + velkor::query::span_text(d.span);
    }
    std::cout << one_line(line) << '\n';
  }
  return 0;
}
