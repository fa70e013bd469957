// Columns only the scan's tests read (tested_columns.h).
#include "query/exec/batch/tested_columns.h"

#include <algorithm>

#include "core/switches.h"

namespace velkor::query::batch {
namespace {

// Adds to `counts` each property column `expr` reads, once per read.
void count_reads(const BExpr& expr, std::vector<uint32_t>& counts) {
  if (expr.kind == BKind::kProperty && expr.index < counts.size()) ++counts[expr.index];
  for (const BExpr& child : expr.children) count_reads(child, counts);
}

// The column a conjunct of a column test's shape tests: one property
// operand, every other one a constant, under a comparison, IN or IS NULL
// (a text test when the scan takes those).
std::optional<size_t> tested_column(const BExpr& conjunct, bool text_tests) {
  bool shape = false;
  switch (conjunct.kind) {
    case BKind::kIsNull: shape = true; break;
    case BKind::kBinary:
      shape = is_comparison(conjunct.op) || (conjunct.op == BinaryOp::kRegexMatch && text_tests);
      break;
    case BKind::kStringMatch: shape = text_tests; break;
    case BKind::kGeneric: shape = conjunct.source != nullptr && conjunct.source->as<InExpr>() != nullptr; break;
    default: break;
  }
  if (!shape) return std::nullopt;
  std::optional<size_t> column;
  for (const BExpr& child : conjunct.children) {
    if (child.kind == BKind::kProperty && !column) {
      column = child.index;
    } else if (child.kind != BKind::kConst) {
      return std::nullopt;
    }
  }
  return column;
}

}  // namespace

bool tested_columns_unread_enabled() { return core::switch_on("VELKOR_TESTED_COLUMNS_UNREAD"); }

void mark_tested_only_columns(Pipeline& pipe) {
  pipe.tested_only.assign(pipe.properties.size(), 0);
  if (!tested_columns_unread_enabled() || pipe.scan == nullptr || pipe.seek || pipe.relationships || pipe.groups ||
      pipe.stages.empty() || !pipe.stages.front().filter || pipe.property_reads.size() != pipe.properties.size()) {
    return;
  }
  const FilterStage& filter = *pipe.stages.front().filter;
  // Reads by conjuncts of a test's shape, and by the others.
  std::vector<uint32_t> tested(pipe.properties.size(), 0);
  std::vector<uint32_t> other(pipe.properties.size(), 0);
  for (const BExpr& conjunct : filter.compiled) {
    const std::optional<size_t> column = tested_column(conjunct, pipe.scan_text_tests);
    count_reads(conjunct, column ? tested : other);
  }
  for (size_t c = 0; c < pipe.properties.size(); ++c) {
    pipe.tested_only[c] = pipe.properties[c].var == 0 && tested[c] > 0 && other[c] == 0 &&
                          pipe.property_reads[c] == tested[c];
  }
}

std::vector<uint8_t> unread_columns(const Pipeline& pipe, const std::vector<uint8_t>& pushed) {
  std::vector<uint8_t> unread(pipe.properties.size(), 0);
  if (pushed.empty() || pipe.tested_only.size() != pipe.properties.size()) return unread;
  const FilterStage& filter = *pipe.stages.front().filter;
  unread = pipe.tested_only;
  std::vector<uint32_t> counts(pipe.properties.size(), 0);
  for (size_t k = 0; k < filter.compiled.size(); ++k) {
    if (pushed[k] != 0) continue;
    std::fill(counts.begin(), counts.end(), 0);
    count_reads(filter.compiled[k], counts);
    for (size_t c = 0; c < counts.size(); ++c) {
      if (counts[c] != 0) unread[c] = 0;
    }
  }
  return unread;
}

}  // namespace velkor::query::batch
