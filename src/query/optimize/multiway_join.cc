// Cyclic chains of single-hop expansions (triangles and the like) become one
// MultiwayJoin, which binds a variable at a time by intersecting the sorted
// partner lists of the variables already bound. Only the factorised
// executor runs it whole, so the rewrite runs only when VELKOR_WCOJ and
// VELKOR_FACTORIZE are both on. Otherwise only a count(*) of a pattern
// with more than one cycle takes it, which both executors count without
// binding a tuple.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <numeric>

#include "query/optimize/passes.h"
#include "query/optimize/rewrite_support.h"
#include "query/plan/plan_utils.h"

namespace velkor::query::passes {
namespace {

bool switch_on(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return false;
  std::string value(raw);
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!value.empty() && space(static_cast<unsigned char>(value.back()))) value.pop_back();
  size_t start = 0;
  while (start < value.size() && space(static_cast<unsigned char>(value[start]))) ++start;
  value = value.substr(start);
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

struct ChainRecord {
  std::optional<std::string> relationship;  // named for uniqueness alone
  std::string src;
  std::string dst;
  std::optional<std::vector<std::string>> types;  // absent: every type
  std::optional<std::string> label;
  plan::Direction direction;
};

struct Binding {
  std::vector<std::string> names;
  std::map<std::string, uint32_t> index;
  std::map<std::string, std::string> labels;

  bool add(const std::string& name, const std::optional<std::string>& label) {
    if (auto it = index.find(name); it != index.end()) {
      if (!label) return true;
      auto held = labels.find(name);
      if (held == labels.end()) {
        labels[name] = *label;
        return true;
      }
      return held->second == *label;
    }
    index[name] = static_cast<uint32_t>(names.size());
    names.push_back(name);
    if (label) labels[name] = *label;
    return true;
  }
};

uint32_t find_root(std::vector<uint32_t>& parents, uint32_t i) {
  if (parents[i] == i) return i;
  uint32_t r = find_root(parents, parents[i]);
  parents[i] = r;
  return r;
}

bool has_cycle(size_t n, const std::vector<ChainRecord>& records, const std::map<std::string, uint32_t>& index) {
  std::vector<uint32_t> parents(n);
  std::iota(parents.begin(), parents.end(), 0u);
  std::set<std::pair<uint32_t, uint32_t>> seen;
  for (const ChainRecord& record : records) {
    uint32_t a = index.at(record.src), b = index.at(record.dst);
    auto pair = std::make_pair(std::min(a, b), std::max(a, b));
    if (!seen.insert(pair).second) return true;
    uint32_t ra = find_root(parents, a), rb = find_root(parents, b);
    if (ra == rb) return true;
    parents[ra] = rb;
  }
  return false;
}

// A relationship named only so that a uniqueness Filter can tell it apart
// (lowering's "__anon_r{N}"): the join binds no relationship, and keeps
// them apart itself.
bool named_for_uniqueness(const std::optional<std::string>& name) {
  return !name || name->rfind("__anon_r", 0) == 0;
}

// The relationships a uniqueness Filter keeps apart, or nothing when the
// predicate is another test.
std::optional<std::vector<std::string>> uniqueness_group(const Expr& predicate) {
  std::optional<std::vector<std::string>> names = plan::distinct_relationship_names(predicate);
  if (!names || !std::all_of(names->begin(), names->end(), [](const std::string& n) { return named_for_uniqueness(n); })) {
    return std::nullopt;
  }
  return names;
}

// A Filter between the expansions of a chain (a WHERE on a variable, a
// property map or a second label of a pattern node) tests variables that
// the join binds; it is kept, in its order, above the join instead of
// ending the chain.
std::optional<LogicalPlan> attempt(const LogicalPlan& top, plan::NameSet& dropped) {
  std::vector<ChainRecord> records;
  std::vector<Expr> filters;  // outermost first
  std::vector<std::vector<std::string>> groups;
  const LogicalPlan* x = &top;
  while (true) {
    if (const auto* filter = x->as<plan::Filter>()) {
      // Uniqueness tests become the join's own; other conjuncts stay.
      std::vector<Expr> kept;
      for (Expr& conjunct : plan::split_conjuncts(filter->predicate)) {
        if (auto group = uniqueness_group(conjunct)) {
          groups.push_back(std::move(*group));
        } else {
          kept.push_back(std::move(conjunct));
        }
      }
      if (auto predicate = plan::combine_conjuncts(std::move(kept))) filters.push_back(std::move(*predicate));
      x = filter->input.get();
      continue;
    }
    const auto* expand = x->as<plan::Expand>();
    if (expand == nullptr) break;
    if (expand->range || !named_for_uniqueness(expand->rel_variable) || expand->optional ||
        expand->shortest != plan::ShortestMode::kNone || expand->path_variable ||
        expand->direction == plan::Direction::kBoth || expand->target_labels.size() > 1 ||
        !expand->rel_properties.empty() || !expand->target_properties.empty()) {
      return std::nullopt;
    }
    records.push_back(ChainRecord{expand->rel_variable, expand->source, expand->target, expand->types,
                                  expand->target_labels.empty() ? std::nullopt
                                                                : std::optional<std::string>(expand->target_labels[0]),
                                  expand->direction});
    x = expand->input.get();
  }
  const auto* scan = x->as<plan::NodeScan>();
  if (scan == nullptr || records.empty()) return std::nullopt;
  // A variable without a label stands for any node: the join scans every
  // node for it, or takes the partners the adjacency holds.
  Binding binding;
  binding.add(scan->variable, scan->label);
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (binding.index.count(it->src) == 0) return std::nullopt;
    if (!binding.add(it->dst, it->label)) return std::nullopt;
  }
  if (!has_cycle(binding.names.size(), records, binding.index)) return std::nullopt;
  plan::MultiwayJoin join;
  for (const std::string& name : binding.names) {
    plan::MultiwayVar var;
    var.name = name;
    if (name == scan->variable) var.predicates = scan->predicates;
    if (auto l = binding.labels.find(name); l != binding.labels.end()) var.label = l->second;
    join.vars.push_back(std::move(var));
  }
  for (const ChainRecord& record : records) {
    if (record.relationship) dropped.insert(*record.relationship);
    join.relations.push_back(plan::MultiwayRelation{record.types, binding.index.at(record.src),
                                                    binding.index.at(record.dst), record.direction});
  }
  for (const std::vector<std::string>& group : groups) {
    std::vector<uint32_t> positions;
    for (const std::string& name : group) {
      auto at = std::find_if(records.begin(), records.end(),
                             [&](const ChainRecord& record) { return record.relationship == name; });
      if (at == records.end()) return std::nullopt;  // bound outside the chain
      positions.push_back(static_cast<uint32_t>(at - records.begin()));
    }
    join.distinct_relations.push_back(std::move(positions));
  }
  join.ordering = order_variables(join.vars, join.relations);
  join.factorize_required = true;
  LogicalPlan result(std::move(join));
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
    result = LogicalPlan(plan::Filter{plan::PlanBox(std::move(result)), std::move(*it)});
  }
  return result;
}

// `above`: the relationships that uniqueness Filters above `node` compare
// (a chain whose relationships they are stays as it is: the join would not
// bind them).
void rewrite(LogicalPlan& node, plan::NameSet above) {
  // From a Filter too: the uniqueness Filter of a chain's last step sits
  // above its Expand.
  if (node.kind() == plan::PlanKind::kExpand || node.kind() == plan::PlanKind::kFilter) {
    plan::NameSet dropped;
    auto join = attempt(node, dropped);
    const bool compared_above =
        std::any_of(dropped.begin(), dropped.end(), [&](const std::string& name) { return above.contains(name); });
    if (join && !compared_above) {
      node = std::move(*join);
      return;
    }
  }
  if (const auto* filter = node.as<plan::Filter>()) {
    for (const Expr& conjunct : plan::split_conjuncts(filter->predicate)) {
      if (auto group = uniqueness_group(conjunct)) above.insert(group->begin(), group->end());
    }
  }
  for (LogicalPlan* child : pass_inputs(node, kInputsOnly)) rewrite(*child, above);
}

// count(*) alone, without grouping keys.
bool counts_rows_only(const plan::Aggregate& op) {
  if (!op.keys.empty()) return false;
  for (const plan::AggregateEntry& entry : op.aggregates) {
    if (entry.function != plan::AggregateFunction::kCount || entry.argument) return false;
  }
  return true;
}

// A count of a pattern with more than one cycle through it (a 4-clique,
// a diamond with its chord) as the count of a MultiwayJoin: as a chain of
// expansions it enumerates the pattern's spanning paths before the
// closing steps filter them, a number that grows with the hubs' degrees
// to a power. A single cycle stays a chain, for the cycle count and the
// path count. The row executor counts a bare 4-clique from the cycle
// count's undirected view when it can (clique_count), else by the join.
void rewrite_counts(LogicalPlan& node, plan::NameSet above) {
  if (auto* aggregate = std::get_if<plan::Aggregate>(&node.node); aggregate != nullptr && counts_rows_only(*aggregate)) {
    plan::NameSet dropped;
    auto join = attempt(*aggregate->input, dropped);
    const bool compared_above =
        std::any_of(dropped.begin(), dropped.end(), [&](const std::string& name) { return above.contains(name); });
    const auto* bare = join ? join->as<plan::MultiwayJoin>() : nullptr;
    if (bare != nullptr && !compared_above && bare->relations.size() >= bare->vars.size() + 1) {
      aggregate->input = plan::PlanBox(std::move(*join));
      return;
    }
  }
  if (const auto* filter = node.as<plan::Filter>()) {
    for (const Expr& conjunct : plan::split_conjuncts(filter->predicate)) {
      if (auto group = uniqueness_group(conjunct)) above.insert(group->begin(), group->end());
    }
  }
  for (LogicalPlan* child : pass_inputs(node, kInputsOnly)) rewrite_counts(*child, above);
}

}  // namespace

bool factorize_enabled() { return switch_on("VELKOR_FACTORIZE"); }
bool wcoj_enabled() { return switch_on("VELKOR_WCOJ"); }

// The head first; then repeatedly the unplaced variable with the most
// relations among those sharing a relation with a placed one (ties by name),
// so that every variable after the first meets an earlier one. A variable
// without any such relation (never in a connected chain) goes last.
std::vector<uint32_t> order_variables(const std::vector<plan::MultiwayVar>& vars,
                                      const std::vector<plan::MultiwayRelation>& relations) {
  const size_t n = vars.size();
  std::vector<uint32_t> degree(n, 0);
  for (const auto& r : relations) {
    if (r.from < n) ++degree[r.from];
    if (r.to < n) ++degree[r.to];
  }
  std::vector<uint32_t> ordering;
  if (n == 0) return ordering;
  std::vector<bool> placed(n, false);
  ordering.push_back(0);
  placed[0] = true;
  while (ordering.size() < n) {
    std::optional<uint32_t> best;
    for (uint32_t v = 0; v < n; ++v) {
      if (placed[v]) continue;
      bool connected = false;
      for (const auto& r : relations) {
        if ((r.from == v && r.to < n && placed[r.to]) || (r.to == v && r.from < n && placed[r.from])) connected = true;
      }
      if (!connected) continue;
      if (!best || degree[v] > degree[*best] || (degree[v] == degree[*best] && vars[v].name < vars[*best].name)) {
        best = v;
      }
    }
    if (!best) {
      for (uint32_t v = 0; v < n && !best; ++v) {
        if (!placed[v]) best = v;
      }
    }
    placed[*best] = true;
    ordering.push_back(*best);
  }
  return ordering;
}

LogicalPlan rewrite_multiway_joins(LogicalPlan plan) {
  rewrite(plan, {});
  return plan;
}

LogicalPlan rewrite_multiway_counts(LogicalPlan plan) {
  rewrite_counts(plan, {});
  return plan;
}

}  // namespace velkor::query::passes
