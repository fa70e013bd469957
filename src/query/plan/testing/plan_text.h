// File: query/plan/testing/plan_text.h
//
// plan_text: a compact indented text of a plan for tests, one operator per
// line, children indented by two spaces in their fixed order. Expressions
// are shown in their canonical text (format_expr); spans are not shown, so
// a test can state a plan shape without positions. The product has no plan
// printer; this one lives with the tests.
#pragma once

#include <string>

#include "core/result.h"
#include "query/parser/expr_printer.h"
#include "query/parser/statement_parser.h"
#include "query/plan/logical_plan.h"
#include "query/plan/lower.h"

namespace velkor::query::plan::testing {

// The separator goes only between names, so an empty list gives an empty text and one name stands
// alone; {"A", "B"} with "|" gives A|B.
inline std::string join_names(const std::vector<std::string>& names, const char* sep = ", ") {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += sep;
    out += names[i];
  }
  return out;
}

// An empty list still gives "{}", so the callers in this header test for empty entries first when
// they want nothing shown.
inline std::string equalities_text(const std::vector<PropertyEquality>& entries) {
  std::string out = "{";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += entries[i].key + ": " + expr_text(entries[i].value);
  }
  return out + "}";
}

// A set parameter wins over the literal: parameter "n" gives $n whatever the literal holds, and
// without one a literal of 10 gives 10.
inline std::string operand_text(const Operand& operand) {
  return operand.parameter ? "$" + *operand.parameter : std::to_string(operand.literal);
}

// The text brings its own leading space, so a caller can append it straight after a label or type,
// and a pattern without properties leaves no stray blank. A spread is shown alone; entries are not
// looked at when one is set.
inline std::string spec_text(const PropertySpec& spec) {
  if (spec.spread) return " " + expr_text(*spec.spread);
  if (spec.entries.empty()) return "";
  return " " + equalities_text(spec.entries);
}

// The first element gets a leading space and later ones "; ", so the result can follow an operator
// name directly and an empty list adds nothing. Testing `out` for empty is enough to find the
// first element, because each pass appends at least the separator.
inline std::string elements_text(const std::vector<CreateElement>& elements) {
  std::string out;
  for (const CreateElement& element : elements) {
    out += out.empty() ? " " : "; ";
    if (const auto* node = std::get_if<CreateNode>(&element)) {
      out += "(" + node->variable;
      for (const std::string& label : node->labels) out += ":" + label;
      out += spec_text(node->properties) + ")";
    } else {
      const auto& rel = std::get<CreateRelationship>(element);
      // The left and right nodes keep their places and only the arrow turns: the same pair reads
      // (a)-[r:T]->(b) when outgoing and (a)<-[r:T]-(b) for any other direction. A relationship
      // without a variable leaves that place blank, as in (a)-[:T]->(b).
      const bool outgoing = rel.direction == Direction::kOutgoing;
      out += "(" + rel.left + ")" + (outgoing ? "-[" : "<-[") + rel.variable.value_or("") + ":" +
             rel.edge_type + spec_text(rel.properties) + (outgoing ? "]->" : "]-") + "(" +
             rel.right + ")";
    }
  }
  return out;
}

// Unlike elements_text this puts no space in front, since the callers place the text either after
// their own space or inside brackets.
inline std::string set_items_text(const std::vector<SetItem>& items) {
  std::string out;
  for (const SetItem& item : items) {
    out += out.empty() ? "" : ", ";
    if (const auto* p = std::get_if<SetProperty>(&item)) {
      out += p->variable + "." + p->key + " = " + expr_text(p->value);
    } else if (const auto* r = std::get_if<ReplaceProperties>(&item)) {
      out += r->variable + " = " + expr_text(r->value);
    } else if (const auto* m = std::get_if<MergeProperties>(&item)) {
      out += m->variable + " += " + expr_text(m->value);
    } else {
      // The last branch takes whatever is left to be SetLabels. If SetItem gains another
      // alternative it needs its own branch above, or std::get throws here.
      const auto& l = std::get<SetLabels>(item);
      out += l.variable + ":" + join_names(l.labels, ":");
    }
  }
  return out;
}

// Gives the operator's name followed by its own details, without indent, newline or children;
// plan_text_into adds those. Each case appends its own leading space, so an operator with nothing
// to add ends right after its name.
inline std::string node_line(const LogicalPlan& plan) {
  std::string out(operator_name(plan));
  switch (plan.kind()) {
    case PlanKind::kNodeScan: {
      const auto& p = *plan.as<NodeScan>();
      out += " " + p.variable + (p.label ? ":" + *p.label : "");
      break;
    }
    // The match mode changes only the joining text: " id IN " for a list and " id=" for anything
    // else, each followed by the same id expression.
    case PlanKind::kNodeById: {
      const auto& p = *plan.as<NodeById>();
      out += " " + p.variable + (p.label ? ":" + *p.label : "") + (p.match == IdMatch::kInList ? " id IN " : " id=") + expr_text(p.id);
      break;
    }
    case PlanKind::kNodeByPropertyValue: {
      const auto& p = *plan.as<NodeByPropertyValue>();
      out += " " + p.variable + ":" + p.label + " " + p.property + (p.in_list ? " IN " : "=") + expr_text(p.value);
      break;
    }
    case PlanKind::kExpand: {
      const auto& p = *plan.as<Expand>();
      // The relationship part is built piece by piece, each piece left out when absent. Variable
      // r, types A and B and a range of 1 to 3 give "r", then "r:A|B", then "r:A|B *1..3"; with
      // only the range set, the text is " *1..3".
      std::string rel = p.rel_variable.value_or("");
      if (p.types) rel += ":" + join_names(*p.types, "|");
      if (p.range) {
        // Each bound chooses between parameter and number on its own, so a mixed range such as
        // *$lo..3 is possible.
        rel += " *" + (p.range->min_parameter ? "$" + *p.range->min_parameter
                                              : std::to_string(p.range->min)) +
               ".." +
               (p.range->max_parameter ? "$" + *p.range->max_parameter
                                       : std::to_string(p.range->max));
      }
      if (!p.rel_properties.empty()) rel += " " + equalities_text(p.rel_properties);
      std::string target = p.target;
      for (const std::string& label : p.target_labels) target += ":" + label;
      if (!p.target_properties.empty()) target += " " + equalities_text(p.target_properties);
      // The source is written on the left whatever the direction, so an incoming expand reads
      // (a)<-[r]-(b) and not with its ends swapped. A direction that is neither incoming nor
      // outgoing gets no arrow head on either side: (a)-[r]-(b).
      const char* left = p.direction == Direction::kIncoming ? "<-[" : "-[";
      const char* right = p.direction == Direction::kOutgoing ? "]->" : "]-";
      out += " (" + p.source + ")" + left + rel + right + "(" + target + ")";
      if (p.target_bound) out += " bound";
      if (p.shortest == ShortestMode::kShortest) out += " shortest";
      if (p.shortest == ShortestMode::kAllShortest) out += " all_shortest";
      if (p.path_variable) out += " path=" + *p.path_variable;
      break;
    }
    case PlanKind::kFilter:
      out += " " + expr_text(plan.as<Filter>()->predicate);
      break;
    case PlanKind::kProject: {
      const auto& p = *plan.as<Project>();
      for (size_t i = 0; i < p.items.size(); ++i) {
        out += (i == 0 ? " " : ", ") + p.items[i].alias + "=" + expr_text(p.items[i].expression);
      }
      // The suffix appears only when columns_only is false, so an expected text without it also
      // asserts that the flag is set.
      if (!p.columns_only) out += " +input";
      break;
    }
    case PlanKind::kAggregate: {
      const auto& p = *plan.as<Aggregate>();
      out += " keys[";
      for (size_t i = 0; i < p.keys.size(); ++i) {
        out += (i == 0 ? "" : ", ") + p.keys[i].alias + "=" + expr_text(p.keys[i].expression);
      }
      out += "] aggs[";
      // Indexed by the numeric value of the aggregate function, so the names must stay in the
      // order of that enum. Reordering the enum alone would print wrong names, and a value past
      // the sixth entry would read beyond the array.
      static const char* kNames[] = {"count", "sum", "avg", "min", "max", "collect"};
      for (size_t i = 0; i < p.aggregates.size(); ++i) {
        const AggregateEntry& e = p.aggregates[i];
        // An entry without an argument is shown with a star, so a count of rows reads count(*),
        // while a distinct one over n reads count(DISTINCT n).
        out += (i == 0 ? "" : ", ") + e.alias + "=" + kNames[static_cast<int>(e.function)] + "(" +
               (e.distinct ? "DISTINCT " : "") + (e.argument ? expr_text(*e.argument) : "*") + ")";
      }
      out += "]";
      break;
    }
    case PlanKind::kTopN: {
      const auto& p = *plan.as<TopN>();
      out += " sort[";
      for (size_t i = 0; i < p.sort_items.size(); ++i) {
        out += (i == 0 ? "" : ", ") + expr_text(p.sort_items[i].expression) +
               (p.sort_items[i].descending ? " DESC" : "");
      }
      out += "] skip=" + operand_text(p.skip) + " limit=" + operand_text(p.limit);
      break;
    }
    case PlanKind::kUnwind: {
      const auto& p = *plan.as<Unwind>();
      out += " " + p.alias + "=" + expr_text(p.list);
      break;
    }
    case PlanKind::kArgument:
      out += " [" + join_names(plan.as<Argument>()->variables) + "]";
      break;
    case PlanKind::kApply: {
      const auto& p = *plan.as<Apply>();
      // null_variables are shown only for an optional Apply; for any other Apply the line is the
      // bare operator name and a test can't see them.
      if (p.optional) out += " optional nulls[" + join_names(p.null_variables) + "]";
      break;
    }
    case PlanKind::kPatternList: {
      const auto& p = *plan.as<PatternList>();
      out += " " + p.alias + "=" + expr_text(p.projection);
      break;
    }
    case PlanKind::kCallProcedure: {
      const auto& p = *plan.as<CallProcedure>();
      out += " " + (p.namespace_name ? *p.namespace_name + "." : "") + p.name + "(";
      for (size_t i = 0; i < p.arguments.size(); ++i) {
        out += (i == 0 ? "" : ", ") + expr_text(p.arguments[i]);
      }
      out += ")";
      // Column and alias are both written even when they are equal, as in yield score=score, and a
      // call without yields gets no yield part at all.
      for (size_t i = 0; i < p.yields.size(); ++i) {
        out += (i == 0 ? " yield " : ", ") + p.yields[i].column + "=" + p.yields[i].alias;
      }
      break;
    }
    case PlanKind::kCreate:
      out += elements_text(plan.as<Create>()->elements);
      break;
    case PlanKind::kMerge: {
      const auto& p = *plan.as<Merge>();
      out += elements_text(p.pattern);
      if (!p.on_create.empty()) out += " on_create[" + set_items_text(p.on_create) + "]";
      if (!p.on_match.empty()) out += " on_match[" + set_items_text(p.on_match) + "]";
      break;
    }
    case PlanKind::kSet:
      out += " " + set_items_text(plan.as<Set>()->items);
      break;
    case PlanKind::kRemove: {
      // Collected in a string of its own because `out` already holds the operator name, so testing
      // `out` for empty could not tell the first item from later ones.
      std::string items;
      for (const RemoveItem& item : plan.as<Remove>()->items) {
        items += items.empty() ? " " : ", ";
        if (const auto* p = std::get_if<RemoveProperty>(&item)) {
          items += p->variable + "." + p->key;
        } else {
          const auto& l = std::get<RemoveLabels>(item);
          items += l.variable + ":" + join_names(l.labels, ":");
        }
      }
      out += items;
      break;
    }
    case PlanKind::kDelete: {
      const auto& p = *plan.as<Delete>();
      for (size_t i = 0; i < p.targets.size(); ++i) {
        out += (i == 0 ? " " : ", ") + expr_text(p.targets[i]);
      }
      break;
    }
    case PlanKind::kForeach: {
      const auto& p = *plan.as<Foreach>();
      out += " " + p.variable + " IN " + expr_text(p.list);
      break;
    }
    // Kinds without a case show their name alone. A new PlanKind with details worth testing needs
    // a case above, as nothing fails here when it is missing.
    default:
      break;
  }
  return out;
}

// Writes the node before its children, so a parent's line stands directly above its subtree. Depth
// 0 has no indent and a grandchild at depth 2 has four spaces; siblings share a depth and keep the
// order of children().
inline void plan_text_into(std::string& out, const LogicalPlan& plan, int depth) {
  out += std::string(static_cast<size_t>(depth) * 2, ' ') + node_line(plan) + "\n";
  for (const LogicalPlan* child : plan.children()) plan_text_into(out, *child, depth + 1);
}

// The last line ends in a newline like the others, so an expected text must end in "\n" too.
inline std::string plan_text(const LogicalPlan& plan) {
  std::string out;
  plan_text_into(out, plan, 0);
  return out;
}

// The plan text of a statement, or "error: <LowerError text>", or
// "parse error: <message>".
inline std::string lower_text(std::string_view statement) {
  // The prefixes differ so that a statement with a syntax slip can't pass for one whose lowering
  // failed: an error suite expects text starting with "error: ", which "parse error: " never
  // equals.
  auto parsed = parse_statement(statement);
  if (!parsed.ok()) return "parse error: " + parsed.error().message;
  auto lowered = lower_query(parsed.value());
  if (!lowered.ok()) return "error: " + lowered.error().to_string();
  return plan_text(lowered.value());
}

}  // namespace velkor::query::plan::testing
