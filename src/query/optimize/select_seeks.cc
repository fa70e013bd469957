// Equality on a unique or indexed property, or on a node's id, becomes a
// direct lookup instead of a label scan; an indexed property whose few
// values each cover a large share of the label keeps its scan.
#include <algorithm>
#include <cctype>

#include "core/node_id.h"
#include "query/optimize/passes.h"
#include "query/optimize/rewrite_support.h"
#include "query/parser/expr_printer.h"
#include "query/plan/plan_utils.h"

namespace velkor::query::passes {
namespace {

bool uses_no_variable(const Expr& value) {
  plan::NameSet names;
  plan::expression_variables(value, names);
  return names.empty();
}

// The seek evaluates its value once on an empty row, so the value must not
// read the row. An id seek turns its value into a node id, which refuses
// what the filter would only compare: it is chosen only for the exact text
// that id() yields for some node.
bool id_value_is_seekable(const Expr& value) {
  const auto* literal = value.as<LiteralExpr>();
  if (literal == nullptr || literal->value.kind != LiteralKind::kString) return false;
  auto parsed = core::parse_node_id(literal->value.text);
  return parsed.ok() && core::format_node_id(parsed.value()) == literal->value.text;
}

// Whether the label's nodes hold the property's values so few that the
// average value is on more than a 32nd of them (and on more than 1,024): a
// scan testing the column reads those for less than a seek reads them
// node by node, and counts them without reading any. Unknown without a
// distinct-value estimate.
bool values_are_few(const cost::LabelStatistics& label, const cost::PropertyStatistics& property) {
  if (!property.ndv || *property.ndv == 0) return false;
  const uint64_t per_value = property.non_null_count / *property.ndv;
  return per_value > 1024 && per_value > label.node_count / 32;
}

std::optional<LogicalPlan> seek_for(const plan::Filter& filter, const plan::NodeScan& scan,
                                    const cost::OptimizerStatistics& statistics) {
  // A scan narrowed to the properties the plan reads (an earlier round's
  // projections) is still replaced: the seek's nodes carry them all.
  if (!scan.predicates.empty()) return std::nullopt;
  if (scan.label) {
    if (auto match = match_property_equality(filter.predicate, scan.variable);
        match && uses_no_variable(match->second)) {
      auto label = statistics.labels.find(*scan.label);
      if (label != statistics.labels.end()) {
        auto property = label->second.properties.find(match->first);
        if (property != label->second.properties.end() &&
            (property->second.unique ||
             (property->second.indexed && !values_are_few(label->second, property->second)))) {
          plan::NodeByPropertyValue seek;
          seek.input = plan::PlanBox(LogicalPlan(plan::Empty{}));
          seek.label = *scan.label;
          seek.property = match->first;
          seek.value = std::move(match->second);
          seek.variable = scan.variable;
          seek.equality_lookup = !property->second.unique;
          return LogicalPlan(std::move(seek));
        }
      }
    }
  }
  if (auto id = match_id_equality(filter.predicate, scan.variable); id && id_value_is_seekable(*id)) {
    plan::NodeById seek;
    seek.input = plan::PlanBox(LogicalPlan(plan::Empty{}));
    seek.id = std::move(*id);
    seek.label = scan.label;
    seek.variable = scan.variable;
    return LogicalPlan(std::move(seek));
  }
  return std::nullopt;
}

// Whether `value` reads only names that `input`'s rows bind.
bool reads_only(const Expr& value, const LogicalPlan& input) {
  plan::NameSet read;
  plan::expression_variables(value, read);
  plan::NameSet bound;
  input.bound_variables(bound);
  return std::all_of(read.begin(), read.end(), [&](const std::string& name) { return bound.contains(name); });
}

// A scan joined to earlier rows and filtered on a unique or indexed
// property equal to a value of those rows (`UNWIND $rows AS r MATCH
// (p:P {name: r.name})`) seeks the value of each row: the seek takes the
// earlier rows as its input, where a join would scan the whole label.
std::optional<LogicalPlan> seek_per_row(plan::Filter& filter, plan::CrossProduct& product,
                                        const cost::OptimizerStatistics& statistics) {
  const auto* scan = product.right->as<plan::NodeScan>();
  if (scan == nullptr || !scan->label || !scan->predicates.empty()) return std::nullopt;
  auto match = match_property_equality(filter.predicate, scan->variable);
  if (!match || uses_no_variable(match->second) || !reads_only(match->second, *product.left)) return std::nullopt;
  // Only a label with flushed nodes: its tables carry the seek
  // directories; a label held only in memory is looked up by scanning it,
  // once per row, where the join scans it once.
  auto label = statistics.labels.find(*scan->label);
  if (label == statistics.labels.end() || label->second.node_count == 0) return std::nullopt;
  auto property = label->second.properties.find(match->first);
  if (property == label->second.properties.end() || !(property->second.unique || property->second.indexed)) {
    return std::nullopt;
  }
  plan::NodeByPropertyValue seek;
  seek.input = std::move(product.left);
  seek.label = *scan->label;
  seek.property = match->first;
  seek.value = std::move(match->second);
  seek.variable = scan->variable;
  seek.equality_lookup = !property->second.unique;
  return LogicalPlan(std::move(seek));
}

void rewrite(LogicalPlan& node, const cost::OptimizerStatistics& statistics) {
  if (auto* filter = node.as<plan::Filter>()) {
    if (const auto* scan = filter->input->as<plan::NodeScan>()) {
      if (auto seek = seek_for(*filter, *scan, statistics)) {
        node = std::move(*seek);
        return;
      }
      return;
    }
    if (auto* product = filter->input->as<plan::CrossProduct>()) {
      if (auto seek = seek_per_row(*filter, *product, statistics)) {
        node = std::move(*seek);
        rewrite(node, statistics);
        return;
      }
    }
  }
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
  if (call == nullptr || call->args.size() != 1) return false;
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

}  // namespace velkor::query::passes
