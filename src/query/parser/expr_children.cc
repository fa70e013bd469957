/*
 * Counts expression nodes recursively through one shared counter, up to a limit.
 */
#include "query/parser/expr_children.h"

namespace velkor::query {

namespace {

void count_into(const Expr& expr, uint64_t limit, uint64_t& count) {
  // With limit 2, the third node raises count to 3 and later calls stop here.
  if (count > limit) return;
  ++count;
  for_each_child(expr, [&](const Expr& child) { count_into(child, limit, count); });
}

}  // namespace

uint64_t expr_node_count(const Expr& expr, uint64_t limit) {
  uint64_t count = 0;
  count_into(expr, limit, count);
  return count > limit ? limit + 1 : count;
}

}  // namespace velkor::query
