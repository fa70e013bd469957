/*
 * Tells whether a named path is on by rereading the VELKOR_SKIP_PATHS list on each call; an unset
 * variable leaves every path on.
 */
#include "query/exec/walker/special_paths.h"

#include <cctype>
#include <cstdlib>

namespace velkor::query::walker {
namespace {

// The cast is needed because isspace is undefined for negative char values.
bool is_separator(char c) { return c == ',' || std::isspace(static_cast<unsigned char>(c)) != 0; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

bool special_path_on(std::string_view name) {
  const char* raw = std::getenv("VELKOR_SKIP_PATHS");
  if (raw == nullptr) return true;
  std::string_view rest(raw);
  while (!rest.empty()) {
    size_t start = 0;
    while (start < rest.size() && is_separator(rest[start])) ++start;
    size_t end = start;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    const std::string_view word = rest.substr(start, end - start);
    // Trailing separators yield an empty word, which must not match an empty name.
    if (!word.empty() && (same_name(word, "all") || same_name(word, name))) return false;
    // Here end is at least 1, so the loop finishes: ", b" gives start 2, end 3.
    rest.remove_prefix(end);
  }
  return true;
}

}  // namespace velkor::query::walker
