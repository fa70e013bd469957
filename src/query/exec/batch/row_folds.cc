// row_folds: which conjuncts over a counting Expand's relationship, target
// and rows it may hold (row_folds.h).
#include "query/exec/batch/row_folds.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/switches.h"
#include "query/exec/batch/physical_plan_fits.h"

namespace velkor::query::batch {
namespace {

// What an expression reads, as the Expand of stage `at` sees it.
class Reads {
 public:
  Reads(const Pipeline& pipe, size_t at, size_t s) : pipe_(pipe), names_(pipe.stages[s].names) {
    const ExpandStage& expand = *pipe.stages[at].expand;
    rel_ = expand.rel;
    target_ = expand.target;
    // Slots a projection between the Expand and the Filter fills: no
    // input row of the Expand holds them yet.
    above_.assign(pipe.slot_count, 0);
    for (size_t k = at + 1; k < s; ++k) {
      if (!pipe.stages[k].project) continue;
      for (const auto& slot : pipe.stages[k].project->slots) {
        if (slot) above_[*slot] = 1;
      }
    }
  }

  // Reads the relationship or target, and nothing else of the row.
  bool own(const BExpr& e) const {
    std::vector<uint8_t> vars;
    vars_read(e, names_, pipe_.properties, vars);
    bool any = false;
    for (size_t v = 0; v < vars.size(); ++v) {
      if (vars[v] == 0) continue;
      if (v != rel_ && v != target_) return false;
      any = true;
    }
    return any && !reads_slots(e, false);
  }
  // Reads neither, only variables bound below the Expand and slots filled
  // there.
  bool row(const BExpr& e) const { return fixed(e, false); }
  // Reads those, the relationship and the target.
  bool fixed_or_own(const BExpr& e) const { return fixed(e, true); }

 private:
  bool fixed(const BExpr& e, bool own_too) const {
    std::vector<uint8_t> vars;
    vars_read(e, names_, pipe_.properties, vars);
    for (size_t v = 0; v < vars.size(); ++v) {
      if (vars[v] == 0 || v < rel_) continue;
      if (!own_too || (v != rel_ && v != target_)) return false;
    }
    return !reads_slots(e, true);
  }
  // `below_ok`: slots filled below the Expand are allowed.
  bool reads_slots(const BExpr& e, bool below_ok) const {
    std::vector<uint8_t> slots(pipe_.slot_count, 0);
    slots_read(e, names_, slots);
    for (size_t k = 0; k < slots.size(); ++k) {
      if (slots[k] != 0 && (!below_ok || above_[k] != 0)) return true;
    }
    return false;
  }

  const Pipeline& pipe_;
  const std::map<std::string, SlotRef>& names_;
  size_t rel_ = 0;
  size_t target_ = 0;
  std::vector<uint8_t> above_;
};

bool orders(BinaryOp op) {
  return op == BinaryOp::kLt || op == BinaryOp::kLe || op == BinaryOp::kGt || op == BinaryOp::kGe;
}

// The operands of a chain of `op` (AND or OR), left to right.
void flatten(const BExpr& e, BinaryOp op, std::vector<const BExpr*>& out) {
  if (e.kind == BKind::kBinary && e.op == op && e.children.size() == 2) {
    flatten(e.children[0], op, out);
    flatten(e.children[1], op, out);
    return;
  }
  out.push_back(&e);
}

std::optional<RangeTest> range_of(const BExpr& c, const Reads& reads) {
  if (c.kind != BKind::kBinary || !orders(c.op) || c.children.size() != 2) return std::nullopt;
  const BExpr& left = c.children[0];
  const BExpr& right = c.children[1];
  RangeTest test;
  if (reads.own(left) && reads.row(right)) {
    test.own = left;
    test.row = right;
    test.op = c.op;
  } else if (reads.own(right) && reads.row(left)) {
    test.own = right;
    test.row = left;
    test.op = mirrored_comparison(c.op);
  } else {
    return std::nullopt;
  }
  return test;
}

std::optional<RowGuard> guard_of(const BExpr& c, const Reads& reads) {
  RowGuard guard;
  std::vector<const BExpr*> operands;
  if (c.kind == BKind::kNot && c.children.size() == 1) {
    flatten(c.children[0], BinaryOp::kAnd, operands);
    guard.holds_when = false;
  } else if (c.kind == BKind::kBinary && c.op == BinaryOp::kOr) {
    flatten(c, BinaryOp::kOr, operands);
    guard.holds_when = true;
  } else {
    return std::nullopt;
  }
  if (operands.size() < 2) return std::nullopt;
  for (const BExpr* operand : operands) {
    if (reads.row(*operand)) guard.parts.push_back(*operand);
  }
  if (guard.parts.empty()) return std::nullopt;
  return guard;
}

}  // namespace

bool range_folds_enabled() { return core::switch_on("VELKOR_RANGE_FOLDS"); }

bool hold_row_conjunct(const Pipeline& pipe, size_t at, size_t s, size_t c, std::optional<RangeTest>& range,
                       std::vector<RowGuard>& guards) {
  if (!range_folds_enabled()) return false;
  const BExpr& conjunct = pipe.stages[s].filter->compiled[c];
  const Reads reads(pipe, at, s);
  if (!cannot_fail(conjunct) || !reads.fixed_or_own(conjunct)) return false;
  if (!range) {
    if (std::optional<RangeTest> test = range_of(conjunct, reads)) {
      test->stage = s;
      test->conjunct = c;
      range = std::move(test);
      return true;
    }
  }
  if (std::optional<RowGuard> guard = guard_of(conjunct, reads)) {
    guard->stage = s;
    guard->conjunct = c;
    guards.push_back(std::move(*guard));
    return true;
  }
  return false;
}

}  // namespace velkor::query::batch
