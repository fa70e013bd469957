// Where a chain is walked from, by estimate. Each named node of the chain
// (either end, or one between) is weighed as the start: the rows its own
// tests leave of its label (one for a bound node or an id lookup), then
// the rows each step makes walking out from it to both ends, a step that
// leaves the node the step before reached counted by the degree products
// (cost/cardinality.h), each node's and relationship's own tests applied
// as the walk meets them; a start that scans pays a little per node of its
// label besides. The written start stays unless another, tested beyond
// its labels, is clearly cheaper: the figures are estimates, and the
// written order is what the user reads in EXPLAIN.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include "query/cost/cardinality.h"
#include "query/cost/selectivity.h"
#include "query/cost/statistics.h"
#include "query/plan/internal/lowering.h"
#include "query/plan/plan_utils.h"

namespace velkor::query::plan {
namespace {

// What a node that a start scans costs beside the rows it keeps: a test
// of a column value is far cheaper than a row made by a step.
constexpr double kScanCostPerNode = 0.05;
// Another start is taken only when its estimate is below this share of
// the written start's.
constexpr double kClearlyCheaper = 0.5;
// A test the statistics cannot weigh keeps this share of the rows.
constexpr double kUnknownSelectivity = 0.5;
// The values a list of a lookup is taken to hold.
constexpr double kListValues = 5.0;

double clamped(double s) {
  if (std::isnan(s)) return kUnknownSelectivity;
  return std::clamp(s, 0.0, 1.0);
}

bool only_reads(const Expr& conjunct, const std::string& name) {
  NameSet names;
  expression_variables(conjunct, names);
  return names.size() == 1 && names.contains(name);
}

bool is_id_call(const Expr& side, const std::string& name) {
  const auto* call = side.as<FunctionCallExpr>();
  if (call == nullptr || call->name.size() != 1 || call->args.size() != 1) return false;
  std::string function = call->name.front().text;
  for (char& c : function) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto* variable = call->args.front().as<VariableExpr>();
  return (function == "id" || function == "elementid") && variable != nullptr && variable->name.text == name;
}

// A value known before the chain's rows: it reads no variable, or only
// names bound before the chain (an UNWIND's element, an earlier MATCH's node).
bool known_before(const Expr& value, const NameSet& bound) {
  NameSet names;
  expression_variables(value, names);
  for (const std::string& name : names) {
    if (!bound.contains(name)) return false;
  }
  return true;
}

// The property of `name` that `conjunct` compares for equality (= or IN)
// with a value known before the rows, and whether the value is a list.
std::optional<std::pair<std::string, bool>> equality_lookup(const Expr& conjunct, const std::string& name,
                                                            const NameSet& bound) {
  auto key_of = [&](const Expr& side) -> std::optional<std::string> {
    const auto* access = side.as<PropertyExpr>();
    if (access == nullptr) return std::nullopt;
    const auto* base = access->base->as<VariableExpr>();
    if (base == nullptr || base->name.text != name) return std::nullopt;
    return access->key.text;
  };
  if (const auto* binary = conjunct.as<BinaryExpr>(); binary != nullptr && binary->op == BinaryOp::kEq) {
    if (auto key = key_of(*binary->left); key && known_before(*binary->right, bound)) return std::pair{*key, false};
    if (auto key = key_of(*binary->right); key && known_before(*binary->left, bound)) return std::pair{*key, false};
  } else if (const auto* in = conjunct.as<InExpr>()) {
    if (auto key = key_of(*in->element); key && known_before(*in->list, bound)) return std::pair{*key, true};
  }
  return std::nullopt;
}

// `id(name) = value` or `id(name) IN list` with a value known before rows.
bool looks_up_id(const Expr& conjunct, const std::string& name, const NameSet& bound) {
  if (const auto* binary = conjunct.as<BinaryExpr>(); binary != nullptr && binary->op == BinaryOp::kEq) {
    return (is_id_call(*binary->left, name) && known_before(*binary->right, bound)) ||
           (is_id_call(*binary->right, name) && known_before(*binary->left, bound));
  }
  if (const auto* in = conjunct.as<InExpr>()) return is_id_call(*in->element, name) && known_before(*in->list, bound);
  return false;
}

struct Weighed {
  double rows = 1.0;      // of the node's label that pass its own tests
  double share = 1.0;     // the share of partners reached that pass them
  double scan = 0.0;      // nodes scanned to start from it
  bool tested = false;    // bound, looked up or tested beyond its labels
};

class ChainWeights {
 public:
  ChainWeights(const PatternChain& chain, const std::optional<Expr>& predicate, const NameSet& bound,
               const cost::OptimizerStatistics& statistics)
      : chain_(chain), bound_(bound), statistics_(statistics) {
    if (predicate) conjuncts_ = split_conjuncts(*predicate);
    // With a single label in the graph, an unlabelled node holds its nodes.
    const cost::LabelStatistics* only = nullptr;
    size_t labelled = 0;
    for (const auto& [name, label] : statistics.labels) {
      if (label.node_count == 0) continue;
      ++labelled;
      only = &label;
    }
    if (labelled == 1) only_label_ = only;
    nodes_.push_back(weigh(chain.start));
    for (const PatternStep& step : chain.steps) {
      nodes_.push_back(weigh(step.node));
      relationships_.push_back(relationship_share(step.relationship));
    }
  }

  // The estimated cost of walking the chain from its node `at`, or nothing
  // for a node a split could not name.
  std::optional<double> cost_from(size_t at) const {
    const NodePattern& node = at == 0 ? chain_.start : chain_.steps[at - 1].node;
    if (!node.variable && at != 0 && at != chain_.steps.size()) return std::nullopt;
    // Labels alone move no start: their counts tell little of the walk.
    if (at != 0 && !nodes_[at].tested) return std::nullopt;
    double rows = nodes_[at].rows;
    double cost = nodes_[at].scan * kScanCostPerNode + rows;
    // Towards the chain's end, then from the start's rows towards its start.
    std::optional<Walked> entered;
    for (size_t i = at; i < chain_.steps.size(); ++i) {
      const RelationshipPattern& relationship = chain_.steps[i].relationship;
      rows *= degree(relationship, relationship.direction, entered);
      cost += rows;
      rows *= relationships_[i] * nodes_[i + 1].share;
      entered = walked(relationship, relationship.direction);
    }
    // The start's rows are now spread over its nodes as the first step
    // out of it met them: as though the start had been entered by that
    // step's relationship.
    entered.reset();
    if (at < chain_.steps.size()) {
      const RelationshipPattern& first = chain_.steps[at].relationship;
      entered = walked(first, turned(first.direction));
    }
    for (size_t i = at; i-- > 0;) {
      const RelationshipPattern& relationship = chain_.steps[i].relationship;
      const RelDirection direction = turned(relationship.direction);
      rows *= degree(relationship, direction, entered);
      cost += rows;
      rows *= relationships_[i] * nodes_[i].share;
      entered = walked(relationship, direction);
    }
    return cost;
  }

 private:
  struct Walked {
    std::string type;
    RelDirection direction;
  };

  static RelDirection turned(RelDirection direction) {
    if (direction == RelDirection::kOutgoing) return RelDirection::kIncoming;
    if (direction == RelDirection::kIncoming) return RelDirection::kOutgoing;
    return direction;
  }

  static plan::Direction plan_direction(RelDirection direction) {
    if (direction == RelDirection::kOutgoing) return plan::Direction::kOutgoing;
    if (direction == RelDirection::kIncoming) return plan::Direction::kIncoming;
    return plan::Direction::kBoth;
  }

  static std::optional<Walked> walked(const RelationshipPattern& relationship, RelDirection direction) {
    if (relationship.types.size() != 1 || direction == RelDirection::kUndirected) return std::nullopt;
    return Walked{relationship.types.front().text, direction};
  }

  double degree(const RelationshipPattern& relationship, RelDirection direction,
                const std::optional<Walked>& entered) const {
    std::optional<Walked> leaving = walked(relationship, direction);
    if (entered && leaving && entered->type == leaving->type) {
      if (auto through = cost::through_step_degree(statistics_, leaving->type,
                                                   entered->direction == RelDirection::kOutgoing,
                                                   leaving->direction == RelDirection::kOutgoing)) {
        return *through;
      }
    }
    std::vector<std::string> types;
    for (const Ident& type : relationship.types) types.push_back(type.text);
    return cost::mean_step_degree(types.empty() ? nullptr : &types, plan_direction(direction), statistics_);
  }

  const cost::LabelStatistics* label_of(const NodePattern& node) const {
    if (node.labels.any || node.labels.labels.empty()) return only_label_;
    auto found = statistics_.labels.find(node.labels.labels.front().text);
    return found == statistics_.labels.end() ? nullptr : &found->second;
  }

  double selectivity(const Expr& conjunct, const std::string& name, const cost::LabelStatistics* label) const {
    cost::SelectivityContext context;
    context.statistics = &statistics_;
    if (label != nullptr) context.variable_labels[name] = label;
    return clamped(cost::predicate_selectivity(conjunct, context));
  }

  // The share of nodes that pass the pattern's property map.
  double map_share(const PatternProperties& properties, const cost::LabelStatistics* label) const {
    double share = 1.0;
    for (const MapEntry& entry : properties.entries) {
      const cost::PropertyStatistics* stats = nullptr;
      if (label != nullptr) {
        auto found = label->properties.find(entry.key.text);
        if (found != label->properties.end()) stats = &found->second;
      }
      const auto* literal = entry.value->as<LiteralExpr>();
      if (stats != nullptr && literal != nullptr) {
        share *= clamped(cost::comparison_selectivity(BinaryOp::kEq, *stats, literal->value));
      } else if (stats != nullptr && stats->ndv && *stats->ndv != 0) {
        share *= 1.0 / static_cast<double>(*stats->ndv);
      } else {
        share *= 0.1;
      }
    }
    return share;
  }

  Weighed weigh(const NodePattern& node) const {
    Weighed out;
    const cost::LabelStatistics* label = label_of(node);
    const bool labelled = !node.labels.any && !node.labels.labels.empty();
    const double total = static_cast<double>(statistics_.total_nodes);
    const double count = label != nullptr ? static_cast<double>(label->node_count) : total;
    // Of the label's nodes, the share that carries each further label too.
    double labels = 1.0;
    for (size_t i = 1; labelled && i < node.labels.labels.size() && total > 0; ++i) {
      auto found = statistics_.labels.find(node.labels.labels[i].text);
      labels *= found == statistics_.labels.end() ? 0.0 : static_cast<double>(found->second.node_count) / total;
    }
    double tests = map_share(node.properties, label);
    bool found_directly = node.variable && bound_.contains(node.variable->text);
    bool sought = false;
    if (node.variable) {
      const std::string& name = node.variable->text;
      for (const Expr& conjunct : conjuncts_) {
        if (looks_up_id(conjunct, name, bound_)) {
          found_directly = true;
          continue;
        }
        if (auto lookup = equality_lookup(conjunct, name, bound_)) {
          // One value (a list: a few) of the property's distinct ones,
          // found by a seek where the property is unique or indexed.
          const cost::PropertyStatistics* stats = nullptr;
          if (label != nullptr) {
            auto found = label->properties.find(lookup->first);
            if (found != label->properties.end()) stats = &found->second;
          }
          const double values = lookup->second ? kListValues : 1.0;
          tests *= stats != nullptr && stats->ndv && *stats->ndv != 0
                       ? std::min(values / static_cast<double>(*stats->ndv), 1.0)
                       : std::min(0.1 * values, 1.0);
          sought = sought || (labelled && stats != nullptr && (stats->unique || stats->indexed));
          continue;
        }
        if (only_reads(conjunct, name)) tests *= selectivity(conjunct, name, label);
      }
    }
    out.share = (labelled && total > 0 ? count / total : 1.0) * labels * tests;
    out.rows = found_directly ? 1.0 : count * labels * tests;
    out.scan = found_directly || sought ? 0.0 : count;
    out.tested = found_directly || tests < 1.0;
    return out;
  }

  double relationship_share(const RelationshipPattern& relationship) const {
    double share = map_share(relationship.properties, nullptr);
    if (!relationship.variable) return share;
    for (const Expr& conjunct : conjuncts_) {
      if (only_reads(conjunct, relationship.variable->text)) {
        share *= selectivity(conjunct, relationship.variable->text, nullptr);
      }
    }
    return share;
  }

  const PatternChain& chain_;
  const NameSet& bound_;
  const cost::OptimizerStatistics& statistics_;
  std::vector<Expr> conjuncts_;
  const cost::LabelStatistics* only_label_ = nullptr;
  std::vector<Weighed> nodes_;
  std::vector<double> relationships_;
};

bool step_walks(const MatchClause& clause) {
  for (const PathPattern& part : clause.patterns) {
    if (part.chain.steps.size() >= 2) return true;
  }
  return false;
}

bool clauses_walk(const std::vector<Clause>& clauses);

bool query_walks(const Query& query) {
  if (clauses_walk(query.first.clauses)) return true;
  for (const UnionPart& part : query.unions) {
    if (clauses_walk(part.part.clauses)) return true;
  }
  return false;
}

bool clauses_walk(const std::vector<Clause>& clauses) {
  for (const Clause& clause : clauses) {
    if (const auto* match = clause.as<MatchClause>(); match != nullptr && step_walks(*match)) return true;
    if (const auto* call = clause.as<CallSubqueryClause>(); call != nullptr && query_walks(*call->query)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<size_t> estimated_start(const PatternChain& chain, const std::optional<Expr>& predicate,
                                      const NameSet& bound, const cost::OptimizerStatistics& statistics) {
  if (statistics.total_nodes == 0 || chain.steps.empty()) return std::nullopt;
  const ChainWeights weights(chain, predicate, bound, statistics);
  const std::optional<double> written = weights.cost_from(0);
  if (!written) return std::nullopt;
  size_t best = 0;
  double best_cost = *written * kClearlyCheaper;
  for (size_t at = 1; at <= chain.steps.size(); ++at) {
    const std::optional<double> cost = weights.cost_from(at);
    if (cost && *cost < best_cost) {
      best = at;
      best_cost = *cost;
    }
  }
  return best;
}

bool walks_through_nodes(const Query& query) { return query_walks(query); }

bool estimated_starts_enabled() {
  const char* raw = std::getenv("VELKOR_ESTIMATED_START");
  if (raw == nullptr) return true;
  std::string value(raw);
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(value == "off" || value == "0" || value == "false" || value == "no");
}

}  // namespace velkor::query::plan
