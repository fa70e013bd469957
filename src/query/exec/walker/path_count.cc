#include "query/exec/walker/path_count.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/id_index.h"
#include "core/profile.h"
#include "query/exec/limits.h"
#include "query/exec/value_key.h"
#include "query/exec/walker/aggregate_state.h"
#include "query/exec/walker/node_property_reads.h"
#include "query/exec/walker/partner_numbers.h"
#include "query/exec/walker/path_count_degrees.h"
#include "query/exec/walker/path_count_walk.h"
#include "query/exec/walker/property_predicates.h"
#include "storage/read/adjacency_for_many.h"
#include "storage/read/csr_adjacency.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/partner_presence.h"


namespace velkor::query::walker {
namespace {

using namespace path_walk;

// An open range walks at most this many hops, as the expansion does.
constexpr uint32_t kMaxOpenHops = 64;
// Tests read whole scans from this many sources on, or when the store
// holds at most this many nodes.
constexpr size_t kSourcesForScans = 64;
constexpr uint64_t kNodesForScans = 1 << 16;
// A source is taken to meet about this many nodes.
constexpr uint64_t kMetPerSource = 64;

bool call_named(const Expr& expr, std::string_view name) {
  const auto* call = expr.as<FunctionCallExpr>();
  return call != nullptr && call->name.size() == 1 && call->name.front().text == name;
}



// The plan's chain: the Expands from the first up, each with the Filters
// right above it.
struct Chain {
  std::vector<const plan::Expand*> expands;
  std::vector<std::vector<const plan::Filter*>> filters;
};

std::optional<Chain> chain_under(const plan::LogicalPlan& top) {
  std::vector<std::pair<const plan::Expand*, std::vector<const plan::Filter*>>> down;
  const plan::LogicalPlan* at = &top;
  while (true) {
    std::vector<const plan::Filter*> filters;
    const auto* expand_op = under_filters(*at, filters).as<plan::Expand>();
    if (expand_op == nullptr) break;
    if (!down.empty() && down.back().first->source != expand_op->target) break;
    down.emplace_back(expand_op, std::move(filters));
    at = expand_op->input.get();
  }
  if (down.empty()) return std::nullopt;
  Chain chain;
  for (auto it = down.rbegin(); it != down.rend(); ++it) {
    chain.expands.push_back(it->first);
    chain.filters.push_back(std::move(it->second));
  }
  return chain;
}


// The variables `expr` reads.
plan::NameSet reads_of(const Expr& expr) {
  plan::NameSet names;
  expr_used_variables(expr, names);
  return names;
}

bool reads_any(const plan::NameSet& names, const plan::NameSet& of) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return of.contains(name); });
}

// The hop bounds of a variable-length Expand written with literals.
std::optional<std::pair<uint32_t, uint32_t>> literal_bounds(const plan::HopRange& range) {
  if (range.min_parameter || range.max_parameter) return std::nullopt;
  const uint32_t max = range.max == kOpenUpperBound ? kMaxOpenHops : range.max;
  if (max < range.min || max == 0) return std::nullopt;
  return std::pair(range.min, max);
}

// The rows of an ungrouped Aggregate whose every count counts `paths`.
RowsResult counted_rows(const plan::Aggregate& op, uint64_t paths) {
  auto row = present_rows_row(op, paths);
  if (!row.ok()) return RowsResult(core::Err(std::move(row).error()));
  Rows out;
  out.push_back(std::move(row).value());
  return RowsResult(std::move(out));
}

// The two single-type steps of `levels` as the blocks count them; nothing
// when a step has several types.
std::optional<TwoStepShape> two_step_shape(const std::vector<NodeTest>& tests, const std::vector<Level>& levels,
                                           const std::vector<std::string>& type_names) {
  for (const Level& level : levels) {
    if (level.types.size() != 1) return std::nullopt;
  }
  TwoStepShape shape;
  shape.middle_labels = tests[levels[0].walk_test].labels;
  shape.end_labels = tests[*levels[1].end_test].labels;
  shape.first_type = type_names[levels[0].types.front()];
  shape.first_direction = levels[0].direction;
  shape.second_type = type_names[levels[1].types.front()];
  shape.second_direction = levels[1].direction;
  shape.apart = std::find(levels[1].apart.begin(), levels[1].apart.end(), 0U) != levels[1].apart.end();
  return shape;
}

// Two steps from a scan, ungrouped, nodes tested by labels alone: counted
// from the blocks' degrees (count_two_steps_by_degrees); nothing when the
// shape is another or the blocks do not decide it.
std::optional<RowsResult> count_by_degrees(Walker& w, const plan::Aggregate& op, const plan::NodeScan* scan,
                                           const std::string& source_variable,
                                           const std::vector<const Expr*>& source_filters,
                                           const std::vector<NodeTest>& tests, const std::vector<Level>& levels,
                                           const std::vector<std::string>& type_names, bool distinct_ends) {
  if (levels.size() != 2 || !op.keys.empty() || distinct_ends || !source_filters.empty()) return std::nullopt;
  if (scan == nullptr || scan->variable != source_variable || !scan->predicates.empty()) return std::nullopt;
  for (const NodeTest& test : tests) {
    if (!test.filters.empty()) return std::nullopt;
  }
  std::optional<TwoStepShape> shape = two_step_shape(tests, levels, type_names);
  if (!shape) return std::nullopt;
  shape->source_label = scan->label;
  std::optional<core::Result<uint64_t, ExecError>> paths = count_two_steps_by_degrees(w.snapshot(), *shape);
  if (!paths) return std::nullopt;
  if (!paths->ok()) return RowsResult(core::Err(std::move(*paths).error()));
  core::profile::record("walker::path_count.degrees", 0);
  return counted_rows(op, paths->value());
}

// Two single-type steps whose nodes past the source are tested by labels
// alone: each source's count from the blocks (count_two_steps_by_source),
// for counts grouped or filtered by the source; nothing when the shape is
// another or the blocks do not decide it.
std::optional<core::Result<TwoStepSourceCounts, ExecError>> count_by_source(
    Walker& w, const std::vector<NodeTest>& tests, const std::vector<Level>& levels,
    const std::vector<std::string>& type_names, bool distinct_ends, size_t sources) {
  if (levels.size() != 2 || distinct_ends) return std::nullopt;
  for (size_t place = 1; place < tests.size(); ++place) {
    if (!tests[place].filters.empty()) return std::nullopt;
  }
  std::optional<TwoStepShape> shape = two_step_shape(tests, levels, type_names);
  if (!shape) return std::nullopt;
  return count_two_steps_by_source(w.snapshot(), *shape, sources);
}


// What a count over a chain reads and tests, from the plan alone (and
// the names the statement reads, `used`); none for another shape.
struct ChainShape {
  Chain chain;
  bool walk = false;     // one variable-length Expand
  bool closing = false;  // the last step returns to the source
  std::optional<std::pair<uint32_t, uint32_t>> bounds;  // the walk's
  plan::NameSet chain_bound;  // what the chain binds
  bool distinct_ends = false;
  // 0: being held by storage; then one per place of the chain (place p is
  // the target of step p - 1), or the walk's end.
  std::vector<NodeTest> tests;
  std::vector<const Expr*> source_filters;
  std::vector<std::vector<uint32_t>> apart;  // per step, the earlier steps kept apart
};

std::optional<ChainShape> chain_shape(const plan::Aggregate& op, const plan::NameSet& used) {
  ChainShape shape;
  std::optional<Chain> found = chain_under(*op.input);
  if (!found) return std::nullopt;
  shape.chain = std::move(*found);
  const Chain* chain = &shape.chain;
  const std::vector<const plan::Expand*>& expands = chain->expands;
  const size_t steps = expands.size();
  // One single-hop step is the expansion counts' (expand_count,
  // expand_group_count, stream_aggregate).
  const bool walk = shape.walk = steps == 1 && expands.front()->range;
  if (steps == 1 && !walk) return std::nullopt;
  // A chain whose last step returns to its source counts cycles; two
  // steps there and back are ExpandInto's, which looks each one up.
  const bool closing = shape.closing = steps >= 3 && expands.back()->target_bound && expands.back()->target == expands.front()->source;
  for (const plan::Expand* expand_op : expands) {
    if (expand_op->optional || (expand_op->target_bound && !(closing && expand_op == expands.back())) ||
        expand_op->shortest != plan::ShortestMode::kNone ||
        !expand_op->rel_properties.empty() || !expand_op->target_properties.empty()) {
      return std::nullopt;
    }
    if (expand_op->range && !walk) return std::nullopt;
    if (expand_op->path_variable && used.contains(*expand_op->path_variable)) return std::nullopt;
  }
  std::optional<std::pair<uint32_t, uint32_t>>& bounds = shape.bounds;
  if (walk) {
    bounds = literal_bounds(*expands.front()->range);
    if (!bounds) return std::nullopt;
  }

  // What the chain binds; the source rows bind everything else read.
  const std::string& source_variable = expands.front()->source;
  plan::NameSet& chain_bound = shape.chain_bound;
  for (const plan::Expand* expand_op : expands) {
    if (!(closing && expand_op == expands.back())) chain_bound.insert(expand_op->target);
    if (expand_op->rel_variable) chain_bound.insert(*expand_op->rel_variable);
    if (expand_op->path_variable) chain_bound.insert(*expand_op->path_variable);
  }
  if (chain_bound.contains(source_variable)) return std::nullopt;
  const std::string& end_variable = expands.back()->target;

  // The aggregates: counts of paths, or of their distinct ends.
  bool& distinct_ends = shape.distinct_ends;
  for (const plan::AggregateEntry& entry : op.aggregates) {
    if (entry.function != plan::AggregateFunction::kCount) return std::nullopt;
    if (!entry.argument) {
      if (entry.distinct) return std::nullopt;
      continue;
    }
    const auto* variable = entry.argument->as<VariableExpr>();
    if (variable == nullptr) return std::nullopt;
    const std::string& name = variable->name.text;
    if (entry.distinct) {
      if (name != end_variable || closing) return std::nullopt;
      distinct_ends = true;
      continue;
    }
    // A chain's variables are bound in every path, never to null; a path
    // variable only by a walk.
    if (name != source_variable && !chain_bound.contains(name)) return std::nullopt;
  }
  for (const plan::GroupKey& key : op.keys) {
    if (reads_any(reads_of(key.expression), chain_bound) || reads_randomness(key.expression) ||
        reads_clock(key.expression)) {
      return std::nullopt;
    }
  }

  // The node tests: 0 is being held by storage; then one per place of the
  // chain (place p is the target of step p - 1), or the walk's end.
  std::vector<NodeTest>& tests = shape.tests;
  tests.resize(1);
  for (const plan::Expand* expand_op : expands) {
    tests.push_back(NodeTest{expand_op->target, expand_op->target_labels, {}});
  }
  std::vector<const Expr*>& source_filters = shape.source_filters;
  std::vector<std::vector<uint32_t>>& apart = shape.apart;
  apart.resize(steps);
  std::vector<std::string> rel_of(steps);
  for (size_t i = 0; i < steps; ++i) rel_of[i] = expands[i]->rel_variable.value_or(std::string());
  for (size_t i = 0; i < steps; ++i) {
    std::vector<const Expr*> parts;
    for (const plan::Filter* filter_op : chain->filters[i]) conjuncts(filter_op->predicate, parts);
    for (const Expr* conjunct : parts) {
      const Expr& predicate = *conjunct;
      if (call_named(predicate, "__distinct_relationships")) {
        // Every two of its relationships differ; each must be one a step
        // up to here binds.
        std::vector<uint32_t> levels;
        for (const Expr& arg : predicate.as<FunctionCallExpr>()->args) {
          const auto* variable = arg.as<VariableExpr>();
          if (variable == nullptr) return std::nullopt;
          auto it = std::find(rel_of.begin(), rel_of.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                              variable->name.text);
          if (variable->name.text.empty() || it == rel_of.begin() + static_cast<std::ptrdiff_t>(i) + 1) {
            return std::nullopt;
          }
          levels.push_back(static_cast<uint32_t>(it - rel_of.begin()));
        }
        for (uint32_t a : levels) {
          for (uint32_t b : levels) {
            if (b < a && std::find(apart[a].begin(), apart[a].end(), b) == apart[a].end()) apart[a].push_back(b);
          }
        }
        continue;
      }
      if (reads_randomness(predicate) || reads_clock(predicate)) return std::nullopt;
      plan::NameSet read = reads_of(predicate);
      if (!reads_any(read, chain_bound)) {
        source_filters.push_back(&predicate);
        continue;
      }
      // A test of one node of the chain, by its plain properties alone.
      if (read.size() != 1) return std::nullopt;
      const std::string& name = *read.begin();
      size_t place = 0;
      while (place <= i && expands[place]->target != name) ++place;
      std::vector<std::string> properties;
      if (place > i || !reads_plain_properties(predicate, name, properties)) return std::nullopt;
      tests[place + 1].filters.push_back(&predicate);
    }
  }

  return shape;
}

}  // namespace

bool path_count_fits(const plan::Aggregate& op, const plan::NameSet& used) {
  return chain_shape(op, used).has_value();
}

std::optional<PathCountSummary> path_count_summary(const plan::Aggregate& op, const plan::NameSet& used) {
  std::optional<ChainShape> shape = chain_shape(op, used);
  if (!shape || shape->walk) return std::nullopt;
  PathCountSummary summary;
  summary.steps = shape->chain.expands.size();
  summary.distinct_ends = shape->distinct_ends;
  summary.ends_tested = summary.steps < shape->tests.size() && !shape->tests[summary.steps].filters.empty();
  summary.by_blocks = summary.steps == 2 && !shape->closing && !shape->distinct_ends &&
                      std::all_of(shape->tests.begin(), shape->tests.end(),
                                  [](const NodeTest& test) { return test.filters.empty(); });
  const auto* scan = shape->chain.expands.front()->input->as<plan::NodeScan>();
  summary.by_degrees = summary.by_blocks && op.keys.empty() && shape->source_filters.empty() && scan != nullptr &&
                       scan->predicates.empty();
  return summary;
}

std::optional<RowsResult> path_count(Walker& w, const plan::Aggregate& op, const Row* outer) {
  if (current_row_cap()) return std::nullopt;
  std::optional<ChainShape> found = chain_shape(op, w.used_variables());
  if (!found) return std::nullopt;
  ChainShape& shape = *found;
  const std::vector<const plan::Expand*>& expands = shape.chain.expands;
  const size_t steps = expands.size();
  const bool walk = shape.walk;
  const bool closing = shape.closing;
  const std::optional<std::pair<uint32_t, uint32_t>> bounds = shape.bounds;
  const std::string& source_variable = expands.front()->source;
  const bool distinct_ends = shape.distinct_ends;
  std::vector<NodeTest>& tests = shape.tests;
  const std::vector<const Expr*>& source_filters = shape.source_filters;
  const std::vector<std::vector<uint32_t>>& apart = shape.apart;

  // The type names the steps walk, each once.
  std::vector<std::string> type_names;
  auto type_index = [&](const std::string& name) {
    auto it = std::find(type_names.begin(), type_names.end(), name);
    if (it == type_names.end()) it = type_names.insert(it, name);
    return static_cast<uint32_t>(it - type_names.begin());
  };
  std::vector<Level> levels;
  std::vector<std::vector<uint32_t>> step_types;
  for (const plan::Expand* expand_op : expands) {
    const std::vector<std::string>& names = expand_op->types ? *expand_op->types : w.all_edge_types();
    std::vector<uint32_t> types;
    for (const std::string& name : names) {
      const uint32_t index = type_index(name);
      if (std::find(types.begin(), types.end(), index) == types.end()) types.push_back(index);
    }
    step_types.push_back(std::move(types));
  }
  if (walk) {
    // Every hop of a walk is a level: nodes are walked through when storage
    // holds them, a walk ends where its end's test passes, and no
    // relationship is walked twice.
    const auto [min, max] = *bounds;
    for (uint32_t d = 0; d < max; ++d) {
      Level level{step_types.front(), expands.front()->direction, 0, std::nullopt, {}};
      if (d + 1 >= min) level.end_test = 1;
      for (uint32_t e = 0; e < d; ++e) level.apart.push_back(e);
      levels.push_back(std::move(level));
    }
  } else {
    for (size_t i = 0; i < steps; ++i) {
      Level level{step_types[i], expands[i]->direction, static_cast<uint32_t>(i + 1), std::nullopt, apart[i]};
      if (i + 1 == steps) level.end_test = static_cast<uint32_t>(i + 1);
      levels.push_back(std::move(level));
    }
  }

  core::profile::ProfileSpan span("walker::path_count");
  if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));
  const auto* scan = expands.front()->input->as<plan::NodeScan>();
  // A variable-length walk may end after its first hop, and walks through
  // nodes of any label: the degree count covers fixed two-step chains only.
  if (std::optional<RowsResult> counted = closing || walk ? std::nullopt : count_by_degrees(w, op, scan, source_variable, source_filters,
                                                           tests, levels, type_names, distinct_ends)) {
    return counted;
  }
  // A bare scan of sources that the keys and filters read only by plain
  // properties gives its ids and those properties, not rows of whole nodes.
  std::vector<std::string> source_names;
  bool scanned_sources = scan != nullptr && scan->variable == source_variable && scan->predicates.empty();
  for (const plan::GroupKey& key : op.keys) {
    scanned_sources = scanned_sources && reads_plain_properties(key.expression, source_variable, source_names);
  }
  for (const Expr* filter : source_filters) {
    scanned_sources = scanned_sources && reads_plain_properties(*filter, source_variable, source_names);
  }
  Rows source_rows;
  storage::ProjectedNodes projected;
  if (scanned_sources) {
    std::optional<std::string_view> label;
    if (scan->label) label = *scan->label;
    auto nodes = storage::scan_label_projected(w.snapshot(), label, source_names);
    if (!nodes.ok()) return RowsResult(core::Err(from_storage(nodes.error())));
    projected = std::move(nodes).value();
  } else {
    auto rows = w.run(*expands.front()->input, outer);
    if (!rows.ok()) return RowsResult(core::Err(std::move(rows).error()));
    source_rows = std::move(rows).value();
  }
  const size_t source_count = scanned_sources ? projected.size() : source_rows.size();
  const std::optional<uint64_t> stored = storage::label_node_estimate(w.snapshot(), std::nullopt);
  const bool few_nodes = stored && *stored <= kNodesForScans;
  // Each source's paths read from the blocks rather than walked, when the
  // sources are many or the nodes few (the walk would read the blocks
  // whole too); a source without any then makes no group, as it makes no
  // row.
  std::optional<TwoStepSourceCounts> by_source;
  if (!closing && !walk && (source_count >= kSourcesForScans || few_nodes)) {
    if (auto counted = count_by_source(w, tests, levels, type_names, distinct_ends, source_count)) {
      if (!counted->ok()) return RowsResult(core::Err(std::move(*counted).error()));
      by_source.emplace(std::move(*counted).value());
    }
  }

  PathCounter counter(w, std::move(type_names), std::move(levels), std::move(tests), distinct_ends);
  if (closing) {
    counter.close_at_source(static_cast<uint32_t>(steps));
    core::profile::record("walker::path_count.cycles", 0);
  }
  // Many sources, or few nodes in all: the walk meets a good part of the
  // nodes, which one scan per test reads faster than a lookup each.
  if (source_count >= kSourcesForScans || few_nodes) {
    // From a few sources of many nodes (a list of names), the walk meets
    // a small part of them.
    counter.test_by_scans(!stored || source_count * kMetPerSource >= *stored);
  }
  if (source_count < kSourcesForScans) counter.read_by_node_until_due();
  // Counting distinct ends alone, a group's paths only tell that it has any.
  const bool ends_only = std::all_of(op.aggregates.begin(), op.aggregates.end(),
                                     [](const plan::AggregateEntry& entry) { return entry.distinct; });
  const bool reach = walk && ends_only && bounds->first <= 1 && expands.front()->direction != plan::Direction::kBoth;
  if (reach) core::profile::record("walker::path_count.reach", 0);
  // From a few sources, only a block already built serves.
  if (!walk && !closing && ends_only) {
    auto ranked = counter.rank_last_ends(source_count);
    if (!ranked.ok()) return RowsResult(core::Err(std::move(ranked).error()));
    if (ranked.value()) core::profile::record("walker::path_count.ranked_ends", 0);
  }
  std::map<std::string, Group> groups;
  std::string text;
  std::vector<core::RuntimeValue> keys;
  const bool reads_sources = !op.keys.empty() || !source_filters.empty();
  // Keys that are plain properties of scanned sources, taken from the
  // scan's columns without a node value (the column of each key).
  std::vector<size_t> key_columns;
  if (scanned_sources && source_filters.empty()) {
    for (const plan::GroupKey& key : op.keys) {
      const auto* property = key.expression.as<PropertyExpr>();
      const auto* base = property == nullptr ? nullptr : property->base->as<VariableExpr>();
      if (base == nullptr || base->name.text != source_variable) break;
      auto column = std::find(source_names.begin(), source_names.end(), property->key.text);
      if (column == source_names.end()) break;
      key_columns.push_back(static_cast<size_t>(column - source_names.begin()));
    }
    if (key_columns.size() != op.keys.size()) key_columns.clear();
  }
  const bool keys_from_columns = !key_columns.empty();
  Row built;
  for (size_t s = 0; s < source_count; ++s) {
    const Row* at_row = nullptr;
    core::NodeId source_id;
    uint64_t source_paths = 0;
    if (scanned_sources) {
      source_id = projected.ids[s];
      if (by_source) {
        source_paths = by_source->of(source_id);
        if (source_paths == 0) continue;
      }
      if (keys_from_columns && by_source) {
        text.clear();
        keys.clear();
        for (size_t column : key_columns) {
          const core::PropertyValue* property = projected.value(column, s);
          keys.push_back(property == nullptr ? core::RuntimeValue() : runtime_from_property(*property));
          append_value_key(text, keys.back());
          text += '|';
        }
        auto [at, created] = groups.try_emplace(text, Group{AggregateGroup::fresh(op), 0, {}, {}, {}, 0});
        if (created) at->second.group.keys = std::move(keys);
        at->second.paths += source_paths;
        continue;
      }
      if (reads_sources) {
        core::NodeValue value;
        value.id = source_id;
        const std::vector<std::string>& labels = projected.label_sets[projected.label_set[s]];
        value.labels = core::LabelSet(labels.begin(), labels.end());
        for (size_t i = 0; i < source_names.size(); ++i) {
          if (const core::PropertyValue* property = projected.value(i, s)) {
            value.properties.emplace(source_names[i], runtime_from_property(*property));
          }
        }
        built.clear();
        row_bind(built, source_variable, std::move(value));
      }
      at_row = &built;
    } else {
      const Row& row = source_rows[s];
      auto bound = row.find(source_variable);
      if (bound != row.end() && bound->second.is_null()) continue;
      const core::NodeValue* source = bound == row.end() ? nullptr : bound->second.get_if<core::NodeValue>();
      if (source == nullptr) return std::nullopt;  // the expansion reports it
      source_id = source->id;
      if (by_source) {
        source_paths = by_source->of(source_id);
        if (source_paths == 0) continue;
      }
      at_row = &row;
    }
    const Row& row = *at_row;
    bool kept = true;
    for (const Expr* filter : source_filters) {
      auto value = evaluate(*filter, row, w.eval());
      if (!value.ok()) return std::nullopt;
      kept = kept && is_true(value.value());
    }
    if (!kept) continue;
    text.clear();
    keys.clear();
    for (const plan::GroupKey& key : op.keys) {
      auto value = evaluate(key.expression, row, w.eval());
      if (!value.ok()) return std::nullopt;
      append_value_key(text, value.value());
      text += '|';
      keys.push_back(std::move(value).value());
    }
    auto [at, created] = groups.try_emplace(text, Group{AggregateGroup::fresh(op), 0, {}, {}, {}, 0});
    Group& group = at->second;
    if (created) group.group.keys = std::move(keys);
    if (walk && bounds->first == 0) {
      // The walk of no hop ends at the source itself.
      bool ends = false;
      if (auto halt = counter.passes(1, source_id, ends)) {
        if (halt->error) return RowsResult(core::Err(std::move(*halt->error)));
        return std::nullopt;
      }
      if (ends) {
        ++group.paths;
        if (distinct_ends) group.ends.insert(source_id);
      }
    }
    if (by_source) {
      group.paths += source_paths;
      continue;
    }
    if (auto halt = reach ? counter.reach_from(source_id, bounds->second, group) : counter.count_from(source_id, group)) {
      if (halt->error) return RowsResult(core::Err(std::move(*halt->error)));
      return std::nullopt;
    }
  }
  if (op.keys.empty() && groups.empty()) groups.try_emplace(std::string(), Group{AggregateGroup::fresh(op), 0, {}, {}, {}, 0});
  Rows out;
  out.reserve(groups.size());
  for (auto& [key_text, group] : groups) {
    if (!op.keys.empty() && group.paths == 0) continue;  // no path, no row, no group
    for (size_t a = 0; a < op.aggregates.size(); ++a) {
      if (op.aggregates[a].distinct) {
        group.group.states[a].add_distinct_present(group.ends.size() + group.ranked_ends);
      } else {
        group.group.states[a].add_present_rows(group.paths);
      }
    }
    auto finished = group.group.finish(op);
    if (!finished.ok()) return std::nullopt;
    out.push_back(std::move(finished).value());
  }
  return RowsResult(std::move(out));
}

}  // namespace velkor::query::walker
