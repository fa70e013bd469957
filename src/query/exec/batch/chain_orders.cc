// chain_orders: a pipeline's chain built anew, its steps met in another
// order (chain_orders.h).
#include "query/exec/batch/chain_orders.h"

#include <algorithm>
#include <numeric>

#include "query/exec/batch/all_nodes_source.h"
#include "query/exec/walker/expand_into.h"
#include "query/exec/walker/property_predicates.h"
#include "query/plan/plan_utils.h"

namespace velkor::query::batch {

using plan::LogicalPlan;

bool batch_expand(const plan::Expand& op) {
  return !op.optional && !op.target_bound && !op.range && !op.path_variable &&
         op.shortest == plan::ShortestMode::kNone && op.rel_properties.empty() && op.target_properties.empty() &&
         op.target_labels.size() <= 1 && !plan::expands_into(op);
}

namespace {

// The conjuncts of `input`'s Filters, its one-hop Expands (top first) and
// its scan; false when `input` holds another operator.
bool chain_parts(const LogicalPlan& input, std::vector<const Expr*>& conjuncts,
                 std::vector<const plan::Expand*>& expands, const plan::NodeScan*& scan) {
  for (const LogicalPlan* node = &input; (scan = node->as<plan::NodeScan>()) == nullptr;) {
    if (const auto* f = node->as<plan::Filter>()) {
      walker::conjuncts(f->predicate, conjuncts);
      node = &*f->input;
    } else if (const auto* e = node->as<plan::Expand>(); e != nullptr && batch_expand(*e)) {
      expands.push_back(e);
      node = &*e->input;
    } else {
      return false;
    }
  }
  return true;
}

// Each conjunct not yet placed whose variables are all bound becomes a
// Filter over `built`.
void place_bound(const std::vector<const Expr*>& conjuncts, const std::vector<plan::NameSet>& reads,
                 const plan::NameSet& bound, std::vector<uint8_t>& placed, LogicalPlan& built) {
  for (size_t c = 0; c < conjuncts.size(); ++c) {
    if (placed[c] != 0 ||
        !std::all_of(reads[c].begin(), reads[c].end(), [&](const std::string& n) { return bound.contains(n); })) {
      continue;
    }
    built = LogicalPlan(plan::Filter{plan::PlanBox(std::move(built)), *conjuncts[c]});
    placed[c] = 1;
  }
}

// The variables each conjunct reads.
std::vector<plan::NameSet> conjunct_reads(const std::vector<const Expr*>& conjuncts) {
  std::vector<plan::NameSet> reads(conjuncts.size());
  for (size_t c = 0; c < conjuncts.size(); ++c) plan::expression_variables(*conjuncts[c], reads[c]);
  return reads;
}

}  // namespace

std::optional<LogicalPlan> reversed_chain(const LogicalPlan& input, bool scan_tests_rise) {
  std::vector<const Expr*> conjuncts;
  std::vector<const plan::Expand*> expands;  // top first
  const plan::NodeScan* scan = nullptr;
  if (!chain_parts(input, conjuncts, expands, scan) ||
      std::any_of(expands.begin(), expands.end(),
                  [](const plan::Expand* e) { return e->direction == plan::Direction::kBoth; })) {
    return std::nullopt;
  }
  if (!batch_scan_source(*scan) || !scan->predicates.empty() || expands.empty()) return std::nullopt;
  const std::vector<plan::NameSet> reads = conjunct_reads(conjuncts);
  // A test of the first scan's nodes alone narrows that scan; met last,
  // it would narrow nothing before the whole chain is walked.
  for (const plan::NameSet& names : reads) {
    if (!scan_tests_rise && !names.empty() &&
        std::all_of(names.begin(), names.end(), [&](const std::string& n) { return n == scan->variable; })) {
      return std::nullopt;
    }
  }
  std::string at = scan->variable;
  for (size_t k = expands.size(); k-- > 0;) {
    if (expands[k]->source != at) return std::nullopt;
    at = expands[k]->target;
  }
  const plan::Expand& last = *expands.front();
  if (last.target_labels.size() > 1) return std::nullopt;
  plan::NodeScan start;
  start.variable = last.target;
  if (!last.target_labels.empty()) start.label = last.target_labels.front();
  LogicalPlan built{std::move(start)};
  plan::NameSet bound{last.target};
  std::vector<uint8_t> placed(conjuncts.size(), 0);
  auto place = [&]() { place_bound(conjuncts, reads, bound, placed, built); };
  place();
  for (size_t k = 0; k < expands.size(); ++k) {
    const plan::Expand& e = *expands[k];
    plan::Expand back;
    back.source = e.target;
    back.rel_variable = e.rel_variable;
    back.target = e.source;
    back.types = e.types;
    back.direction =
        e.direction == plan::Direction::kOutgoing ? plan::Direction::kIncoming : plan::Direction::kOutgoing;
    if (k + 1 < expands.size()) {
      back.target_labels = expands[k + 1]->target_labels;
    } else if (scan->label) {
      back.target_labels = {*scan->label};
    }
    back.input = plan::PlanBox(std::move(built));
    built = LogicalPlan(std::move(back));
    bound.insert(e.source);
    if (e.rel_variable) bound.insert(*e.rel_variable);
    place();
  }
  if (std::find(placed.begin(), placed.end(), 0) != placed.end()) return std::nullopt;
  return built;
}

std::optional<double> chain_rows(const LogicalPlan& plan, const cost::CardinalityEstimate* estimate, bool top_tests) {
  double rows = 0;
  bool top = true;
  for (const LogicalPlan* at = &plan; estimate != nullptr;) {
    const cost::CardinalityEstimate* below = estimate->children.empty() ? nullptr : &estimate->children.front();
    if (at->as<plan::NodeScan>() != nullptr) return rows + estimate->rows;
    if (const auto* e = at->as<plan::Expand>()) {
      if (below == nullptr) return std::nullopt;
      rows += top && top_tests ? below->rows : estimate->rows;
      top = false;
      at = &*e->input;
    } else if (const auto* f = at->as<plan::Filter>()) {
      at = &*f->input;
    } else if (const auto* p = at->as<plan::Project>(); p != nullptr && !p->distinct) {
      at = &*p->input;
    } else {
      return std::nullopt;
    }
    estimate = below;
  }
  return std::nullopt;
}

std::vector<LogicalPlan> reordered_chains(const LogicalPlan& input) {
  std::vector<const Expr*> conjuncts;
  std::vector<const plan::Expand*> expands;
  const plan::NodeScan* scan = nullptr;
  if (!chain_parts(input, conjuncts, expands, scan) || expands.size() < 2 || expands.size() > kMaxReorderedSteps) {
    return {};
  }
  std::reverse(expands.begin(), expands.end());  // bottom first
  const std::vector<plan::NameSet> reads = conjunct_reads(conjuncts);
  std::vector<size_t> order(expands.size());
  std::iota(order.begin(), order.end(), 0);
  std::vector<LogicalPlan> out;
  while (std::next_permutation(order.begin(), order.end())) {
    plan::NameSet bound{scan->variable};
    std::vector<uint8_t> placed(conjuncts.size(), 0);
    LogicalPlan built{*scan};
    auto place = [&]() { place_bound(conjuncts, reads, bound, placed, built); };
    place();
    bool valid = true;
    for (size_t k : order) {
      const plan::Expand& e = *expands[k];
      if (!bound.contains(e.source)) {
        valid = false;
        break;
      }
      plan::Expand step;
      step.source = e.source;
      step.rel_variable = e.rel_variable;
      step.target = e.target;
      step.types = e.types;
      step.direction = e.direction;
      step.target_labels = e.target_labels;
      step.input = plan::PlanBox(std::move(built));
      built = LogicalPlan(std::move(step));
      bound.insert(e.target);
      if (e.rel_variable) bound.insert(*e.rel_variable);
      place();
    }
    if (valid && std::find(placed.begin(), placed.end(), 0) == placed.end()) out.push_back(std::move(built));
  }
  return out;
}

}  // namespace velkor::query::batch
