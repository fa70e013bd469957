// An existence test correlated with the outer row through one node variable
// whose label the outer side knows runs its subplan once over every node of
// that label and keeps the outer rows whose node id it met (HashSemiJoin).
#include "query/optimize/decorrelation.h"

#include <algorithm>

#include "query/optimize/passes.h"
#include "query/optimize/rewrite_support.h"

namespace velkor::query::passes {
namespace decorrelation {

// Adds one entry for each Argument leaf, without merging duplicates, so that rewrite can tell a
// single import from several.
void collect_argument_vars(const LogicalPlan& plan, std::vector<std::vector<std::string>>& out) {
  if (const auto* argument = plan.as<plan::Argument>()) {
    out.push_back(argument->variables);
    return;
  }
  for (const LogicalPlan* child : plan.children()) collect_argument_vars(*child, out);
}

// Records for each variable the label its node is known to carry, or nullopt where none is known.
// An operator's input is walked first and its own variable written afterwards, so the binding
// nearest the top wins.
void collect_outer_labels(const LogicalPlan& plan, std::map<std::string, std::optional<std::string>>& out) {
  switch (plan.kind()) {
    case plan::PlanKind::kApply:
      collect_outer_labels(*plan.as<plan::Apply>()->input, out);
      return;
    case plan::PlanKind::kNodeScan: {
      const auto& op = *plan.as<plan::NodeScan>();
      out[op.variable] = op.label;
      return;
    }
    case plan::PlanKind::kNodeById: {
      const auto& op = *plan.as<plan::NodeById>();
      collect_outer_labels(*op.input, out);
      out[op.variable] = op.label;
      return;
    }
    case plan::PlanKind::kNodeByPropertyValue: {
      const auto& op = *plan.as<plan::NodeByPropertyValue>();
      collect_outer_labels(*op.input, out);
      out[op.variable] = op.label;
      return;
    }
    case plan::PlanKind::kExpand: {
      const auto& op = *plan.as<plan::Expand>();
      collect_outer_labels(*op.input, out);
      // An optional target may be null, which no label scan yields.
      out[op.target] = (op.target_labels.empty() || op.optional) ? std::nullopt
                                                                  : std::optional<std::string>(op.target_labels.front());
      return;
    }
    case plan::PlanKind::kProject:
    case plan::PlanKind::kAggregate: {
      // A name that an item rebinds to something else than itself loses
      // what the scans below said of it.
      std::map<std::string, std::optional<std::string>> below;
      collect_outer_labels(*plan.children().front(), below);
      std::vector<std::pair<std::string, const Expr*>> items;
      bool keep_input = false;
      if (const auto* project = plan.as<plan::Project>()) {
        keep_input = !project->columns_only;
        for (const auto& item : project->items) items.emplace_back(item.alias, &item.expression);
      } else {
        const auto* aggregate = plan.as<plan::Aggregate>();
        for (const auto& key : aggregate->keys) items.emplace_back(key.alias, &key.expression);
        for (const auto& agg : aggregate->aggregates) items.emplace_back(agg.alias, nullptr);
      }
      std::map<std::string, std::optional<std::string>> result = keep_input ? below : decltype(below){};
      // Labels are read from `below`, not from `result`, so items cannot affect one another: with
      // a labelled A and b labelled B, `b AS a, a AS b` gives a the label B and b the label A.
      for (const auto& [alias, expression] : items) {
        const std::string* name = expression == nullptr ? nullptr : variable_name(*expression);
        auto it = name == nullptr ? below.end() : below.find(*name);
        result[alias] = it == below.end() ? std::nullopt : it->second;
      }
      for (auto& [name, label] : result) out[name] = label;
      return;
    }
    default: {
      for (const LogicalPlan* child : plan.children()) collect_outer_labels(*child, out);
      // Names this operator binds itself (an UNWIND alias, a procedure
      // column, ...) carry no known label.
      plan::NameSet bound;
      plan.bound_variables(bound);
      plan::NameSet passed;
      for (const LogicalPlan* child : plan.children()) child->bound_variables(passed);
      for (const std::string& name : bound) {
        if (passed.count(name) == 0) out[name] = std::nullopt;
      }
      // The branches may bind one name to nodes of different labels, while the map holds just the
      // last one written, so no label survives a Union. Labels gathered earlier into the same map
      // are cleared too, which only forgoes a rewrite.
      if (plan.kind() == plan::PlanKind::kUnion) {
        for (auto& [name, label] : out) label.reset();
      }
      return;
    }
  }
}

// Only a chain of seeks, Expands, Filters and Projects down to the Argument:
// anything else (aggregation, paging, joins, nested subqueries, writes,
// procedures) keeps its SemiApply.
bool subplan_supported(const LogicalPlan& plan) {
  switch (plan.kind()) {
    case plan::PlanKind::kNodeById:
    case plan::PlanKind::kNodeByPropertyValue:
    case plan::PlanKind::kExpand:
    case plan::PlanKind::kFilter:
    case plan::PlanKind::kProject:
      return subplan_supported(*plan.children().front());
    case plan::PlanKind::kArgument:
      return true;
    default:
      return false;
  }
}

core::Result<LogicalPlan, std::string> replace_argument(LogicalPlan plan, const std::string& var,
                                                        const std::string& label) {
  switch (plan.kind()) {
    case plan::PlanKind::kNodeById:
    case plan::PlanKind::kNodeByPropertyValue:
    case plan::PlanKind::kExpand:
    case plan::PlanKind::kFilter:
    case plan::PlanKind::kProject: {
      LogicalPlan* input = plan.children().front();
      // The input is moved out, rewritten and put back below. On an error the half-emptied plan is
      // dropped, so a caller cannot get back the plan it moved in.
      auto replaced = replace_argument(std::move(*input), var, label);
      if (!replaced.ok()) return replaced;
      *input = std::move(replaced).value();
      return plan;
    }
    case plan::PlanKind::kArgument: {
      const auto& names = plan.as<plan::Argument>()->variables;
      if (std::find(names.begin(), names.end(), var) == names.end()) return plan;
      // The scan replaces the whole Argument, so any other name it imported would be lost; rewrite
      // therefore admits just one.
      plan::NodeScan scan;
      scan.variable = var;
      scan.label = label;
      return LogicalPlan(std::move(scan));
    }
    case plan::PlanKind::kNodeScan:
    case plan::PlanKind::kEmpty:
      return plan;
    default:
      return core::Err("decorrelation::replace_argument: unsupported operator reached: " +
                       std::string(plan::operator_name(plan)));
  }
}

// Builds the expression `var._id`, the key both sides of the join compare. The height of 2 counts
// the property access and the variable under it.
Expr id_key(const std::string& var) {
  Expr e;
  e.height = 2;
  e.node = PropertyExpr{Box<Expr>(variable_ref(var)), Ident{"_id", Span{}, false}};
  return e;
}

}  // namespace decorrelation

namespace {

void rewrite(LogicalPlan& node) {
  for (LogicalPlan* child : pass_inputs(node, kEnterSubplan)) rewrite(*child);
  auto* apply = node.as<plan::SemiApply>();
  if (apply == nullptr) return;
  std::vector<std::vector<std::string>> arguments;
  decorrelation::collect_argument_vars(*apply->subplan, arguments);
  // The join compares one node id, so the subplan must import exactly one variable, once. With a
  // and b imported, a match would depend on the pair, which a single key cannot express.
  if (arguments.size() != 1 || arguments.front().size() != 1) return;
  const std::string var = arguments.front().front();
  std::map<std::string, std::optional<std::string>> labels;
  decorrelation::collect_outer_labels(*apply->input, labels);
  auto found = labels.find(var);
  // An absent name and a name without a known label both stop here: the scan must cover every node
  // the outer rows can hold, or matches would be missed.
  if (found == labels.end() || !found->second) return;
  if (!decorrelation::subplan_supported(*apply->subplan)) return;
  // The tests that can refuse the rewrite come before this line, since from here on the SemiApply
  // is being emptied by moves.
  auto replaced = decorrelation::replace_argument(std::move(*apply->subplan), var, *found->second);
  if (!replaced.ok()) return;  // cannot happen: the subplan was checked above
  // For `EXISTS { (a)-[:R]->() }` over outer nodes n1 and n2 labelled A, where only n1 has an
  // outgoing R, the right side yields n1's id: the join keeps n1, and with anti set it keeps n2
  // instead.
  plan::HashSemiJoin join;
  join.left = std::move(apply->input);
  join.right = plan::PlanBox(std::move(replaced).value());
  join.keys.push_back(plan::JoinKey{decorrelation::id_key(var), decorrelation::id_key(var)});
  join.anti = apply->anti;
  // `apply` points into `node`, so its fields must be read before this assignment replaces it.
  node = LogicalPlan(std::move(join));
}

}  // namespace

LogicalPlan decorrelate_semi_applies(LogicalPlan plan) {
  rewrite(plan);
  return plan;
}

}  // namespace velkor::query::passes
