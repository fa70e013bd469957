// cypher_parse_check: reads statements from standard input, separated by
// lines that hold only "-----", and prints one line per statement (see
// parse_check.h): "OK <canonical form>" or "ERR <code> <message> <span>".
// Never fails on its input; exits 0.

#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "query/parser/parse_check.h"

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
    const std::string_view line(input.data() + pos, newline - pos);
    if (last && line.empty()) break;  // nothing after the final line feed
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

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  const std::string input((std::istreambuf_iterator<char>(std::cin)),
                          std::istreambuf_iterator<char>());
  for (const std::string& statement : split_statements(input)) {
    std::cout << velkor::query::parse_check_line(statement) << '\n';
  }
  return 0;
}
