// chain_orders: a pipeline's chain built anew, its steps met in another
// order (chain_orders.h).
#include "query/exec/batch/chain_orders.h"

#include <algorithm>
#include <map>
#include <numeric>

#include "core/switches.h"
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

// What sits over a chain's steps and only drops rows: a conjunct of its
// Filters, or a pattern predicate that looks up one link between two
// nodes the rows bind (a SemiApply, anti or not, over one ExpandInto from
// the Argument). Either is placed right above the first operator that
// binds every name it reads.
struct Test {
  const Expr* conjunct = nullptr;
  const plan::SemiApply* link = nullptr;
};

// The tests of `input`'s Filters and link predicates, its one-hop Expands
// (top first) and its scan; false when `input` holds another operator.
bool chain_parts(const LogicalPlan& input, std::vector<Test>& tests, std::vector<const plan::Expand*>& expands,
                 const plan::NodeScan*& scan) {
  for (const LogicalPlan* node = &input; (scan = node->as<plan::NodeScan>()) == nullptr;) {
    if (const auto* f = node->as<plan::Filter>()) {
      std::vector<const Expr*> conjuncts;
      walker::conjuncts(f->predicate, conjuncts);
      for (const Expr* c : conjuncts) tests.push_back(Test{c, nullptr});
      node = &*f->input;
    } else if (const auto* s = node->as<plan::SemiApply>(); s != nullptr && walker::looks_up_link(*s->subplan)) {
      tests.push_back(Test{nullptr, s});
      node = &*s->input;
    } else if (const auto* e = node->as<plan::Expand>(); e != nullptr && batch_expand(*e)) {
      expands.push_back(e);
      node = &*e->input;
    } else {
      return false;
    }
  }
  return true;
}

// Each test not yet placed whose variables are all bound goes over
// `built`.
void place_bound(const std::vector<Test>& tests, const std::vector<plan::NameSet>& reads,
                 const plan::NameSet& bound, std::vector<uint8_t>& placed, LogicalPlan& built) {
  for (size_t c = 0; c < tests.size(); ++c) {
    if (placed[c] != 0 ||
        !std::all_of(reads[c].begin(), reads[c].end(), [&](const std::string& n) { return bound.contains(n); })) {
      continue;
    }
    if (tests[c].conjunct != nullptr) {
      built = LogicalPlan(plan::Filter{plan::PlanBox(std::move(built)), *tests[c].conjunct});
    } else {
      const plan::SemiApply& link = *tests[c].link;
      built = LogicalPlan(plan::SemiApply{plan::PlanBox(std::move(built)), link.subplan, link.anti});
    }
    placed[c] = 1;
  }
}

// The variables each test reads (a link predicate: its two nodes).
std::vector<plan::NameSet> test_reads(const std::vector<Test>& tests) {
  std::vector<plan::NameSet> reads(tests.size());
  for (size_t c = 0; c < tests.size(); ++c) {
    if (tests[c].conjunct != nullptr) {
      plan::expression_variables(*tests[c].conjunct, reads[c]);
    } else {
      const auto* step = tests[c].link->subplan->as<plan::Expand>();
      reads[c].insert(step->source);
      reads[c].insert(step->target);
    }
  }
  return reads;
}

}  // namespace

std::optional<LogicalPlan> reversed_chain(const LogicalPlan& input, bool scan_tests_rise) {
  std::vector<Test> tests;
  std::vector<const plan::Expand*> expands;  // top first
  const plan::NodeScan* scan = nullptr;
  if (!chain_parts(input, tests, expands, scan) ||
      std::any_of(expands.begin(), expands.end(),
                  [](const plan::Expand* e) { return e->direction == plan::Direction::kBoth; })) {
    return std::nullopt;
  }
  if (!batch_scan_source(*scan) || !scan->predicates.empty() || expands.empty()) return std::nullopt;
  const std::vector<plan::NameSet> reads = test_reads(tests);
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
  std::vector<uint8_t> placed(tests.size(), 0);
  auto place = [&]() { place_bound(tests, reads, bound, placed, built); };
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

namespace {

// `e`'s step alone (no input), met as written or, with `reverse`, from its
// target (reaching `labels` at its source).
plan::Expand step_of(const plan::Expand& e, bool reverse, const std::vector<std::string>& labels) {
  plan::Expand step;
  step.source = reverse ? e.target : e.source;
  step.rel_variable = e.rel_variable;
  step.target = reverse ? e.source : e.target;
  step.types = e.types;
  step.direction = !reverse                                       ? e.direction
                   : e.direction == plan::Direction::kOutgoing ? plan::Direction::kIncoming
                                                                 : plan::Direction::kOutgoing;
  step.target_labels = reverse ? labels : e.target_labels;
  return step;
}

// `steps` over `scan` in every order in which each step's source is bound
// before it, each conjunct right above the first operator that binds
// every name it reads; the order `steps` are in only with `with_given`.
std::vector<LogicalPlan> ordered_over(const plan::NodeScan& scan, const std::vector<plan::Expand>& steps,
                                      const std::vector<Test>& tests, bool with_given) {
  const std::vector<plan::NameSet> reads = test_reads(tests);
  std::vector<size_t> order(steps.size());
  std::iota(order.begin(), order.end(), 0);
  std::vector<LogicalPlan> out;
  // Sorted, `order` is the given one.
  bool more = with_given || std::next_permutation(order.begin(), order.end());
  for (; more; more = std::next_permutation(order.begin(), order.end())) {
    plan::NameSet bound{scan.variable};
    std::vector<uint8_t> placed(tests.size(), 0);
    LogicalPlan built{scan};
    auto place = [&]() { place_bound(tests, reads, bound, placed, built); };
    place();
    bool valid = true;
    for (size_t k : order) {
      if (!bound.contains(steps[k].source)) {
        valid = false;
        break;
      }
      plan::Expand step = steps[k];
      step.input = plan::PlanBox(std::move(built));
      built = LogicalPlan(std::move(step));
      bound.insert(steps[k].target);
      if (steps[k].rel_variable) bound.insert(*steps[k].rel_variable);
      place();
    }
    if (valid && std::find(placed.begin(), placed.end(), 0) == placed.end()) out.push_back(std::move(built));
  }
  return out;
}

}  // namespace

std::vector<LogicalPlan> reordered_chains(const LogicalPlan& input) {
  std::vector<Test> tests;
  std::vector<const plan::Expand*> expands;
  const plan::NodeScan* scan = nullptr;
  if (!chain_parts(input, tests, expands, scan) || expands.size() < 2 || expands.size() > kMaxReorderedSteps) {
    return {};
  }
  std::vector<plan::Expand> steps;
  for (auto it = expands.rbegin(); it != expands.rend(); ++it) steps.push_back(step_of(**it, false, {}));
  return ordered_over(*scan, steps, tests, false);
}

bool middle_starts_enabled() { return core::switch_on("VELKOR_MIDDLE_STARTS"); }

bool middle_starts_forced() { return core::switch_forced("VELKOR_MIDDLE_STARTS"); }

std::vector<LogicalPlan> middle_started_chains(const LogicalPlan& input) {
  std::vector<Test> tests;
  std::vector<const plan::Expand*> expands;
  const plan::NodeScan* scan = nullptr;
  if (!middle_starts_enabled() || !chain_parts(input, tests, expands, scan) || expands.size() < 2 ||
      expands.size() > kMaxReorderedSteps || !scan->predicates.empty()) {
    return {};
  }
  // Each Expand's index by the node it binds, and each node's labels.
  std::map<std::string, size_t> binding;
  std::map<std::string, std::vector<std::string>> labels;
  if (scan->label) labels[scan->variable] = {*scan->label};
  for (size_t k = 0; k < expands.size(); ++k) {
    binding[expands[k]->target] = k;
    labels[expands[k]->target] = expands[k]->target_labels;
  }
  std::vector<LogicalPlan> out;
  for (size_t m = 0; m < expands.size(); ++m) {
    const std::string& middle = expands[m]->target;
    // A middle node: one an Expand binds and another leaves.
    if (std::none_of(expands.begin(), expands.end(), [&](const plan::Expand* e) { return e->source == middle; })) {
      continue;
    }
    // The steps from the first scan to `middle` are met the other way.
    std::vector<uint8_t> reverse(expands.size(), 0);
    bool both = false;
    for (std::string at = middle; at != scan->variable;) {
      auto it = binding.find(at);
      if (it == binding.end()) break;
      reverse[it->second] = 1;
      both = both || expands[it->second]->direction == plan::Direction::kBoth;
      at = expands[it->second]->source;
    }
    if (both) continue;
    plan::NodeScan start;
    start.variable = middle;
    if (!expands[m]->target_labels.empty()) start.label = expands[m]->target_labels.front();
    std::vector<plan::Expand> steps;
    for (size_t k = expands.size(); k-- > 0;) {
      steps.push_back(step_of(*expands[k], reverse[k] != 0, labels[expands[k]->source]));
    }
    for (LogicalPlan& chain : ordered_over(start, steps, tests, true)) out.push_back(std::move(chain));
  }
  return out;
}

}  // namespace velkor::query::batch
