// Liveness of bindings over the plan, from the root down: an operator's
// input keeps what the operator reads plus what its own output keeps,
// except where the operator makes fresh rows (a projection of columns, an
// aggregation), whose input keeps only what it reads.
#include "query/exec/walker/live_variables.h"

#include <optional>
#include <type_traits>

#include "query/parser/expr_children.h"

namespace velkor::query::walker {
namespace {

// A set of names, or every name.
struct Names {
  bool all = false;
  plan::NameSet names;

  void add(const std::string& name) {
    if (!all) names.insert(name);
  }
  void add(const Names& other) {
    if (all) return;
    if (other.all) {
      all = true;
      names.clear();
      return;
    }
    names.insert(other.names.begin(), other.names.end());
  }
  static Names every() { return Names{true, {}}; }
};

// Every variable `expr` names. A pattern or subquery inside it reads
// outer bindings through its pattern's names, which are no expressions:
// then every name. Local names of comprehensions are kept too (harmless).
void expr_reads(const Expr& expr, Names& reads) {
  if (reads.all) return;
  switch (expr.kind()) {
    case ExprKind::kVariable:
      reads.add(expr.as<VariableExpr>()->name.text);
      return;
    case ExprKind::kExistsPattern:
    case ExprKind::kExistsSubquery:
    case ExprKind::kPatternComprehension:
    case ExprKind::kStar:
      reads = Names::every();
      return;
    default:
      for_each_child(expr, [&](const Expr& child) { expr_reads(child, reads); });
  }
}

void property_reads(const std::vector<plan::PropertyEquality>& tests, Names& reads) {
  for (const plan::PropertyEquality& test : tests) expr_reads(test.value, reads);
}

// What the operator itself reads of its input rows (or, for an Argument,
// of the outer row), its own bound names included so that a name bound
// again is matched against the row.
Names node_reads(const plan::LogicalPlan& node) {
  Names reads;
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, plan::NodeScan>) {
          reads.add(op.variable);
        } else if constexpr (std::is_same_v<T, plan::NodeById>) {
          expr_reads(op.id, reads);
          reads.add(op.variable);
        } else if constexpr (std::is_same_v<T, plan::NodeByPropertyValue>) {
          expr_reads(op.value, reads);
          reads.add(op.variable);
        } else if constexpr (std::is_same_v<T, plan::Expand>) {
          reads.add(op.source);
          reads.add(op.target);
          if (op.rel_variable) reads.add(*op.rel_variable);
          if (op.path_variable) reads.add(*op.path_variable);
          property_reads(op.rel_properties, reads);
          property_reads(op.target_properties, reads);
        } else if constexpr (std::is_same_v<T, plan::Filter>) {
          expr_reads(op.predicate, reads);
        } else if constexpr (std::is_same_v<T, plan::Project>) {
          for (const plan::ProjectItem& item : op.items) expr_reads(item.expression, reads);
        } else if constexpr (std::is_same_v<T, plan::Aggregate>) {
          for (const plan::GroupKey& key : op.keys) expr_reads(key.expression, reads);
          for (const plan::AggregateEntry& entry : op.aggregates) {
            if (entry.argument) expr_reads(*entry.argument, reads);
          }
        } else if constexpr (std::is_same_v<T, plan::TopN>) {
          for (const plan::SortItem& item : op.sort_items) expr_reads(item.expression, reads);
        } else if constexpr (std::is_same_v<T, plan::Unwind>) {
          expr_reads(op.list, reads);
          reads.add(op.alias);
        } else if constexpr (std::is_same_v<T, plan::HashJoin> || std::is_same_v<T, plan::HashSemiJoin>) {
          for (const plan::JoinKey& key : op.keys) {
            expr_reads(key.build, reads);
            expr_reads(key.probe, reads);
          }
          if (op.residual) expr_reads(*op.residual, reads);
        } else if constexpr (std::is_same_v<T, plan::Argument>) {
          for (const std::string& name : op.variables) reads.add(name);
        } else if constexpr (std::is_same_v<T, plan::Apply>) {
          for (const std::string& name : op.null_variables) reads.add(name);
        } else if constexpr (std::is_same_v<T, plan::PatternList>) {
          expr_reads(op.projection, reads);
          reads.add(op.alias);
        } else if constexpr (std::is_same_v<T, plan::MultiwayJoin>) {
          for (const plan::MultiwayVar& var : op.vars) reads.add(var.name);
        } else if constexpr (std::is_same_v<T, plan::VectorSearch>) {
          expr_reads(op.query, reads);
        } else if constexpr (std::is_same_v<T, plan::CallProcedure>) {
          for (const Expr& argument : op.arguments) expr_reads(argument, reads);
        } else if constexpr (std::is_same_v<T, plan::Create> || std::is_same_v<T, plan::Merge> ||
                             std::is_same_v<T, plan::Set> || std::is_same_v<T, plan::Remove> ||
                             std::is_same_v<T, plan::Delete> || std::is_same_v<T, plan::Foreach>) {
          reads = Names::every();
        }
      },
      node.node);
  return reads;
}

// Every name a subplan reads anywhere, of the outer row above all.
Names subtree_reads(const plan::LogicalPlan& node) {
  Names reads = node_reads(node);
  for (const plan::LogicalPlan* child : node.children()) {
    if (reads.all) break;
    reads.add(subtree_reads(*child));
  }
  return reads;
}

class Analysis {
 public:
  explicit Analysis(std::unordered_map<const plan::LogicalPlan*, plan::NameSet>& kept) : kept_(kept) {}

  // `node`'s rows keep `live`.
  void visit(const plan::LogicalPlan& node, const Names& live) {
    if (!live.all) kept_[&node] = live.names;
    std::visit([&](const auto& op) { children(node, op, live); }, node.node);
  }

 private:
  // What the input of a row-by-row operator keeps: its reads and its
  // output's.
  static Names passing(const plan::LogicalPlan& node, const Names& live) {
    Names input = node_reads(node);
    input.add(live);
    return input;
  }

  template <class T>
  void children(const plan::LogicalPlan& node, const T& op, const Names& live) {
    if constexpr (std::is_same_v<T, plan::Project>) {
      // DISTINCT over the whole input row compares every binding.
      if (op.distinct && !op.columns_only) return all_below(node);
      visit(*op.input, op.columns_only ? node_reads(node) : passing(node, live));
    } else if constexpr (std::is_same_v<T, plan::Aggregate>) {
      visit(*op.input, node_reads(node));
    } else if constexpr (std::is_same_v<T, plan::NodeById> || std::is_same_v<T, plan::NodeByPropertyValue> ||
                         std::is_same_v<T, plan::Expand> || std::is_same_v<T, plan::Filter> ||
                         std::is_same_v<T, plan::TopN> || std::is_same_v<T, plan::Unwind>) {
      visit(*op.input, passing(node, live));
    } else if constexpr (std::is_same_v<T, plan::CrossProduct> || std::is_same_v<T, plan::HashJoin>) {
      const Names input = passing(node, live);
      visit(*op.left, input);
      visit(*op.right, input);
    } else if constexpr (std::is_same_v<T, plan::HashSemiJoin>) {
      visit(*op.left, passing(node, live));
      visit(*op.right, Names::every());
    } else if constexpr (std::is_same_v<T, plan::Union>) {
      const Names input = op.all ? live : Names::every();
      visit(*op.left, input);
      visit(*op.right, input);
    } else if constexpr (std::is_same_v<T, plan::SemiApply> || std::is_same_v<T, plan::Apply> ||
                         std::is_same_v<T, plan::PatternList>) {
      // The subplan reads the input row as its outer row.
      Names input = passing(node, live);
      input.add(subtree_reads(*op.subplan));
      visit(*op.input, input);
      visit(*op.subplan, Names::every());
    } else {
      // Distinct, the writes and the leaves.
      all_below(node);
    }
  }

  void all_below(const plan::LogicalPlan& node) {
    for (const plan::LogicalPlan* child : node.children()) visit(*child, Names::every());
  }

  std::unordered_map<const plan::LogicalPlan*, plan::NameSet>& kept_;
};

}  // namespace

LiveVariables live_variables(const plan::LogicalPlan& root) {
  LiveVariables live;
  Analysis(live.kept_).visit(root, Names::every());
  return live;
}

bool has_dead_bindings(const Row& row, const plan::NameSet& kept) {
  for (const auto& binding : row) {
    if (!kept.contains(binding.first)) return true;
  }
  return false;
}

Row copy_live_bindings(const Row& row, const plan::NameSet& kept) {
  Row out;
  for (const auto& [name, value] : row) {
    if (kept.contains(name)) out.emplace_hint(out.end(), name, value);
  }
  return out;
}

void drop_dead_bindings(Rows& rows, const plan::NameSet& kept) {
  if (rows.empty() || !has_dead_bindings(rows.front(), kept)) return;
  for (Row& row : rows) {
    for (auto it = row.begin(); it != row.end();) {
      it = kept.contains(it->first) ? std::next(it) : row.erase(it);
    }
  }
}

}  // namespace velkor::query::walker
