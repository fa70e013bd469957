// A node found by its id, or by a unique or indexed property, is looked up
// instead of read from a label scan, wherever its test sits once predicate
// pushdown has moved it down:
//
//   Filter(.. AND id(v) = e AND ..) over NodeScan(v)       e reads no row
//   NodeScan(v) holding a pushed equality or IN on a unique/indexed key
//   Filter(.. AND v.p = e ..) over CrossProduct(rows, NodeScan(v))
//   HashJoin of rows with NodeScan(v) on id(v) = e           e reads `rows`
//
// The last two seek once per row of the other side (`UNWIND $ids AS i
// MATCH (v) WHERE id(v) = i`, `MATCH (a), (b) WHERE id(b) = a.next`): the
// seek takes those rows as its input, where a join would scan the label.
// The other conjuncts, and the tests the scan held, stay in a Filter over
// the seek. An id seek compares as id(v) = e does (only the exact text of
// an id finds a node), so the equality leaves the plan; a property seek
// finds exactly the nodes whose value equals e under Cypher's `=`.
#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "query/cost/cardinality.h"
#include "query/optimize/passes.h"
#include "query/optimize/rewrite_support.h"
#include "query/parser/expr_printer.h"
#include "query/plan/plan_utils.h"

namespace velkor::query::passes {
namespace {

// A seek per input row pays a point read where a scan reads the label
// once: it is chosen while the rows expected stay below an eighth of the
// nodes it would scan, and always for a few.
constexpr double kAlwaysSoughtRows = 256.0;
constexpr double kScannedNodesPerSeek = 8.0;

plan::NameSet variables_of(const Expr& value) {
  plan::NameSet names;
  plan::expression_variables(value, names);
  return names;
}

// Whether the label's nodes hold the property's values so few that the
// average value is on more than a 32nd of them (and on more than 1,024): a
// scan testing the column reads those for less than a seek reads them
// node by node, and counts them without reading any. Unknown without a
// distinct-value estimate.
// VELKOR_INDEX_SEEKS overrides the rule (index_seeks_forced below).
bool values_are_few(const cost::LabelStatistics& label, const cost::PropertyStatistics& property) {
  if (const char forced = index_seeks_forced(); forced != '-') return forced == 'n';
  if (!property.ndv || *property.ndv == 0) return false;
  const uint64_t per_value = property.non_null_count / *property.ndv;
  return per_value > 1024 && per_value > label.node_count / 32;
}

// `v._id`, `id(v)` or `elementId(v)`: each yields the node's formatted id.
bool reads_node_id(const Expr& e, const std::string& var) {
  if (const PropertyExpr* access = property_of(e, var)) return access->key.text == "_id";
  return is_id_call(e, var);
}

// What one conjunct asks a seek of `var` for: its id, or a property's
// value, equal to `value` or (`in_list`) to an element of it.
struct SeekTest {
  bool by_id = false;
  std::string property;
  Expr value;
  bool in_list = false;
};

std::optional<SeekTest> seek_test_of(const Expr& conjunct, const std::string& var) {
  std::optional<SeekTest> test;
  const Expr* tested = nullptr;
  if (const auto* in = conjunct.as<InExpr>()) {
    tested = &*in->element;
    test = SeekTest{false, {}, *in->list, true};
  } else if (const auto* eq = conjunct.as<BinaryExpr>(); eq != nullptr && eq->op == BinaryOp::kEq) {
    const bool left = reads_node_id(*eq->left, var) || property_of(*eq->left, var) != nullptr;
    tested = left ? &*eq->left : &*eq->right;
    test = SeekTest{false, {}, left ? *eq->right : *eq->left, false};
  } else {
    return std::nullopt;
  }
  if (reads_node_id(*tested, var)) {
    test->by_id = true;
  } else if (const PropertyExpr* access = property_of(*tested, var)) {
    test->property = access->key.text;
  } else {
    return std::nullopt;
  }
  if (variables_of(test->value).contains(var)) return std::nullopt;
  return test;
}

// Whether the label's property is looked up by a unique or equality index
// the seek can use; `unique` tells which.
bool property_is_sought(const cost::OptimizerStatistics& statistics, const std::string& label,
                        const std::string& property, bool& unique) {
  auto found = statistics.labels.find(label);
  if (found == statistics.labels.end()) return false;
  auto stats = found->second.properties.find(property);
  if (stats == found->second.properties.end()) return false;
  unique = stats->second.unique;
  return stats->second.unique || (stats->second.indexed && !values_are_few(found->second, stats->second));
}

// The seek of `scan`'s variable a test asks for, over `input`.
// REQUIRES: a property test is of a unique or indexed property of the
// scan's label (preference() below kNotSought).
LogicalPlan seek_of(const SeekTest& test, const plan::NodeScan& scan, LogicalPlan input,
                    const cost::OptimizerStatistics& statistics) {
  if (test.by_id) {
    plan::NodeById seek;
    seek.input = plan::PlanBox(std::move(input));
    seek.id = test.value;
    seek.label = scan.label;
    seek.variable = scan.variable;
    seek.match = test.in_list ? plan::IdMatch::kInList : plan::IdMatch::kEqualsText;
    return LogicalPlan(std::move(seek));
  }
  bool unique = false;
  const bool sought = property_is_sought(statistics, *scan.label, test.property, unique);
  assert(sought);
  (void)sought;
  plan::NodeByPropertyValue seek;
  seek.input = plan::PlanBox(std::move(input));
  seek.label = *scan.label;
  seek.property = test.property;
  seek.value = test.value;
  seek.variable = scan.variable;
  seek.equality_lookup = !unique;
  seek.in_list = test.in_list;
  return LogicalPlan(std::move(seek));
}

// A node scan with the Filters right above it: its variable, and every
// test of it as conjuncts (the scan's pushed predicates rebuilt).
struct ScanLeaf {
  const plan::NodeScan* scan = nullptr;
  std::vector<Expr> conjuncts;
};

std::optional<ScanLeaf> scan_leaf(const LogicalPlan& node) {
  ScanLeaf leaf;
  const LogicalPlan* at = &node;
  while (const auto* filter = at->as<plan::Filter>()) {
    for (Expr& c : plan::split_conjuncts(filter->predicate)) leaf.conjuncts.push_back(std::move(c));
    at = &*filter->input;
  }
  leaf.scan = at->as<plan::NodeScan>();
  if (leaf.scan == nullptr) return std::nullopt;
  for (const storage::PropertyPredicate& predicate : leaf.scan->predicates) {
    leaf.conjuncts.push_back(cost::rebuild_predicate(leaf.scan->variable, predicate));
  }
  return leaf;
}

// An id test before a unique property's, before an indexed one's: the
// first finds one node at most without an index.
constexpr int kNotSought = 4;
int preference(const SeekTest& test, const std::string& label, const cost::OptimizerStatistics& statistics) {
  if (test.by_id) return test.in_list ? 1 : 0;
  bool unique = false;
  if (!property_is_sought(statistics, label, test.property, unique)) return kNotSought;
  return unique ? 2 : 3;
}

// Replaces `node` by the seek of `leaf`'s variable over `input`, chosen
// among `conjuncts` (each with the names its value may read: `allowed`);
// the conjuncts not taken stay in a Filter over it. False when none seeks.
bool place_seek(LogicalPlan& node, const ScanLeaf& leaf, std::vector<Expr> conjuncts, const plan::NameSet& allowed,
                const std::function<LogicalPlan()>& input, const cost::OptimizerStatistics& statistics) {
  const std::string label = leaf.scan->label.value_or("");
  std::optional<size_t> best;
  std::optional<SeekTest> chosen;
  int best_rank = kNotSought;
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    std::optional<SeekTest> test = seek_test_of(conjuncts[i], leaf.scan->variable);
    if (!test) continue;
    const plan::NameSet read = variables_of(test->value);
    if (!std::all_of(read.begin(), read.end(), [&](const std::string& name) { return allowed.contains(name); })) {
      continue;
    }
    if (!test->by_id && !leaf.scan->label) continue;
    const int rank = preference(*test, label, statistics);
    if (rank == kNotSought) continue;
    if (rank < best_rank) {
      best_rank = rank;
      best = i;
      chosen = std::move(test);
    }
  }
  if (!best) return false;
  LogicalPlan seek = seek_of(*chosen, *leaf.scan, input(), statistics);
  conjuncts.erase(conjuncts.begin() + static_cast<std::ptrdiff_t>(*best));
  std::optional<Expr> rest = plan::combine_conjuncts(std::move(conjuncts));
  node = rest ? LogicalPlan(plan::Filter{plan::PlanBox(std::move(seek)), std::move(*rest)}) : std::move(seek);
  return true;
}

LogicalPlan empty_input() { return LogicalPlan(plan::Empty{}); }

// A Filter (or pushed predicates) over a scan whose value reads no row.
bool seek_scan(LogicalPlan& node, const cost::OptimizerStatistics& statistics) {
  std::optional<ScanLeaf> leaf = scan_leaf(node);
  if (!leaf) return false;
  std::vector<Expr> conjuncts = leaf->conjuncts;
  return place_seek(node, *leaf, std::move(conjuncts), {}, empty_input, statistics);
}

// Whether seeking once per row of `rows` costs less than scanning the
// label `scan` reads; a property seek of a label held only in memory scans
// it per row, so that one is never chosen (an id is found in memory).
bool seek_per_row_pays(const LogicalPlan& rows, const plan::NodeScan& scan, bool by_id,
                       const cost::OptimizerStatistics& statistics) {
  double nodes = 0.0;
  bool flushed = false;
  for (const auto& [name, label] : statistics.labels) {
    if (scan.label && name != *scan.label) continue;
    nodes += static_cast<double>(label.node_count);
    flushed = flushed || label.node_count != 0;
  }
  if (!by_id && scan.label && !flushed) return false;
  const double expected = cost::estimate_cardinality(rows, statistics).rows;
  return expected <= kAlwaysSoughtRows || expected * kScannedNodesPerSeek <= nodes;
}

// `conjuncts` over the product of `left` and `right`: a side that is a
// scan whose variable one of them seeks by the other side's values becomes
// that seek, over the other side.
bool seek_across(LogicalPlan& node, plan::PlanBox& left, plan::PlanBox& right, const std::vector<Expr>& conjuncts,
                 const cost::OptimizerStatistics& statistics) {
  for (int side = 0; side < 2; ++side) {
    plan::PlanBox& scanned = side == 0 ? right : left;
    plan::PlanBox& rows = side == 0 ? left : right;
    std::optional<ScanLeaf> leaf = scan_leaf(*scanned);
    if (!leaf) continue;
    plan::NameSet allowed;
    rows->bound_variables(allowed);
    // Only a test that reads the other side seeks per row; one that reads
    // no row is the scan's own, sought once pushdown has moved it there.
    bool reads_rows = false;
    bool by_id = false;
    for (const Expr& c : conjuncts) {
      std::optional<SeekTest> test = seek_test_of(c, leaf->scan->variable);
      if (!test) continue;
      const plan::NameSet read = variables_of(test->value);
      if (!read.empty() && std::all_of(read.begin(), read.end(), [&](const auto& n) { return allowed.contains(n); })) {
        reads_rows = true;
        by_id = by_id || test->by_id;
      }
    }
    if (!reads_rows || !seek_per_row_pays(*rows, *leaf->scan, by_id, statistics)) continue;
    std::vector<Expr> all = conjuncts;
    for (Expr& c : leaf->conjuncts) all.push_back(std::move(c));
    LogicalPlan taken;
    auto input = [&]() { return std::move(*rows); };
    if (place_seek(taken, *leaf, std::move(all), allowed, input, statistics)) {
      node = std::move(taken);
      return true;
    }
  }
  return false;
}

bool seek_at(LogicalPlan& node, const cost::OptimizerStatistics& statistics) {
  if (node.as<plan::NodeScan>() != nullptr) {
    return !node.as<plan::NodeScan>()->predicates.empty() && seek_scan(node, statistics);
  }
  if (auto* filter = node.as<plan::Filter>()) {
    if (seek_scan(node, statistics)) return true;
    if (auto* product = filter->input->as<plan::CrossProduct>()) {
      return seek_across(node, product->left, product->right, plan::split_conjuncts(filter->predicate), statistics);
    }
    return false;
  }
  // A HashJoin's residual holds its whole predicate.
  if (auto* join = node.as<plan::HashJoin>(); join != nullptr && join->residual) {
    return seek_across(node, join->left, join->right, plan::split_conjuncts(*join->residual), statistics);
  }
  return false;
}

void rewrite(LogicalPlan& node, const cost::OptimizerStatistics& statistics) {
  seek_at(node, statistics);
  for (LogicalPlan* child : pass_inputs(node, kEnterSubplan)) rewrite(*child, statistics);
}

}  // namespace

std::optional<std::pair<std::string, Expr>> match_property_equality(const Expr& predicate, const std::string& var) {
  const auto* eq = predicate.as<BinaryExpr>();
  if (eq == nullptr || eq->op != BinaryOp::kEq) return std::nullopt;
  if (const PropertyExpr* left = property_of(*eq->left, var)) return std::make_pair(left->key.text, *eq->right);
  if (const PropertyExpr* right = property_of(*eq->right, var)) return std::make_pair(right->key.text, *eq->left);
  return std::nullopt;
}

bool is_id_call(const Expr& expression, const std::string& var) {
  const auto* call = expression.as<FunctionCallExpr>();
  if (call == nullptr || call->args.size() != 1 || call->distinct) return false;
  std::string name = join_name_parts(call->name);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name != "id" && name != "elementid") return false;
  const std::string* arg = variable_name(call->args.front());
  return arg != nullptr && *arg == var;
}

std::optional<Expr> match_id_equality(const Expr& predicate, const std::string& var) {
  const auto* eq = predicate.as<BinaryExpr>();
  if (eq == nullptr || eq->op != BinaryOp::kEq) return std::nullopt;
  if (is_id_call(*eq->left, var)) return *eq->right;
  if (is_id_call(*eq->right, var)) return *eq->left;
  return std::nullopt;
}

LogicalPlan select_seeks(LogicalPlan plan, const cost::OptimizerStatistics& statistics) {
  rewrite(plan, statistics);
  return plan;
}

// Tests reach both routes on a small store with "always" or "never".
char index_seeks_forced() {
  const char* raw = std::getenv("VELKOR_INDEX_SEEKS");
  if (raw == nullptr) return '-';
  const std::string_view forced(raw);
  if (forced == "always") return 'a';
  if (forced == "never") return 'n';
  return '-';
}

}  // namespace velkor::query::passes
