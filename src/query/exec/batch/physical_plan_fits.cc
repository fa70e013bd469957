// physical_plan_fits: whether a compiled pipeline's stages may count,
// fold, keep distinct ends or test links (physical_plan_fits.h).
#include "query/exec/batch/physical_plan_fits.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/switches.h"
#include "query/exec/batch/closing_steps.h"
#include "query/exec/batch/link_binds.h"
#include "query/exec/batch/partial_aggregate.h"
#include "query/exec/batch/row_folds.h"
#include "query/exec/batch/var_expand_fits.h"
#include "query/exec/batch/var_expand_rows.h"

namespace velkor::query::batch {
namespace {

// Whether the sink ignores repeated rows: every aggregate DISTINCT, min or
// max (group keys alone decide the groups), or a DISTINCT projection.
bool sink_ignores_repeats(const Pipeline& pipe) {
  if (pipe.sink == SinkKind::kDistinct || (pipe.top_k && pipe.top_k->distinct)) return true;
  if (pipe.sink != SinkKind::kAggregate) return false;
  for (const plan::AggregateEntry& entry : pipe.aggregate->op->aggregates) {
    const bool ignores = entry.argument && (entry.distinct || entry.function == plan::AggregateFunction::kMin ||
                                            entry.function == plan::AggregateFunction::kMax);
    if (!ignores) return false;
  }
  return true;
}

// Whether conjunct `c` is the uniqueness test of relationship `rel`
// against earlier ones: __distinct_relationships(rel, earlier...).
// Two relationships apart are so either way round.
bool uniqueness_of(const BExpr& c, size_t rel) {
  return c.kind == BKind::kRelsApart && c.vars.size() >= 2 && (c.vars.front() == rel || c.vars.size() == 2) &&
         std::count(c.vars.begin(), c.vars.end(), rel) == 1;
}

// Whether aggregate `entry` may be carried as a partial state per row and
// merged with the row's weight: count, sum and avg without DISTINCT, min
// and max (which ignore repeats); never collect.
bool carryable(const plan::AggregateEntry& entry) {
  if (!entry.argument) return false;
  switch (entry.function) {
    case plan::AggregateFunction::kMin:
    case plan::AggregateFunction::kMax: return true;
    case plan::AggregateFunction::kCount:
    case plan::AggregateFunction::kSum:
    case plan::AggregateFunction::kAvg: return !entry.distinct;
    default: return false;
  }
}

// Whether `expr` reads no variable but `a` and `b`, and no value slot: its
// value for a relationship and target is the same on every row.
bool reads_only(const BExpr& expr, const std::map<std::string, SlotRef>& names, const Pipeline& pipe, size_t a,
                size_t b) {
  std::vector<uint8_t> vars;
  vars_read(expr, names, pipe.properties, vars);
  for (size_t v = 0; v < vars.size(); ++v) {
    if (vars[v] != 0 && v != a && v != b) return false;
  }
  std::vector<uint8_t> slots(pipe.slot_count, 0);
  slots_read(expr, names, slots);
  return std::find(slots.begin(), slots.end(), 1) == slots.end();
}

}  // namespace

bool keyed_folds_enabled() { return core::switch_on("VELKOR_KEYED_FOLDS"); }

bool keyed_folds_forced() { return core::switch_forced("VELKOR_KEYED_FOLDS"); }

bool type_degrees_enabled() { return core::switch_on("VELKOR_TYPE_DEGREES"); }

namespace {

// Whether `key` is type() of the relationship variable `rel`.
bool is_type_of(const Expr& key, const std::optional<std::string>& rel) {
  const auto* f = key.as<FunctionCallExpr>();
  if (f == nullptr || !rel || f->distinct || f->name.size() != 1 || f->args.size() != 1) return false;
  std::string name = f->name.front().text;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto* v = f->args.front().as<VariableExpr>();
  return name == "type" && v != nullptr && v->name.text == *rel;
}

}  // namespace

void slots_read(const BExpr& expr, const std::map<std::string, SlotRef>& names, std::vector<uint8_t>& out) {
  if (expr.kind == BKind::kSlot) out[expr.index] = 1;
  if (expr.kind == BKind::kRow) {
    for (const std::string& name : expr.row_names) {
      auto it = names.find(name);
      if (it != names.end() && !it->second.entity) out[it->second.slot] = 1;
    }
  }
  for (const BExpr& child : expr.children) slots_read(child, names, out);
}

bool distinct_ends_fit(const Pipeline& pipe, size_t at, size_t slots_below,
                       const std::vector<std::vector<uint8_t>>& reads, const std::vector<uint8_t>& sink_reads) {
  if (!sink_ignores_repeats(pipe) || !ends_found_breadth_first(*pipe.stages[at].var_expand->op)) return false;
  const size_t target = pipe.stages[at].var_expand->target;
  auto only_target = [target](const std::vector<uint8_t>& r) {
    for (size_t v = 0; v < r.size(); ++v) {
      if (r[v] != 0 && v != target) return false;
    }
    return true;
  };
  if (!only_target(sink_reads)) return false;
  std::vector<uint8_t> slots(pipe.slot_count, 0);
  for (size_t s = at + 1; s < pipe.stages.size(); ++s) {
    const Stage& stage = pipe.stages[s];
    if (stage.expand || stage.var_expand || !only_target(reads[s])) return false;
    if (stage.link_test) continue;
    const std::vector<BExpr>& exprs = stage.filter ? stage.filter->compiled : stage.project->items;
    for (const BExpr& e : exprs) slots_read(e, stage.names, slots);
  }
  if (pipe.aggregate) {
    for (const BExpr& key : pipe.aggregate->keys) slots_read(key, pipe.sink_names, slots);
    for (const auto& argument : pipe.aggregate->arguments) {
      if (argument) slots_read(*argument, pipe.sink_names, slots);
    }
  }
  if (pipe.rows) {
    for (const BExpr& item : pipe.rows->items) slots_read(item, pipe.sink_names, slots);
  }
  return std::find(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(slots_below), 1) ==
         slots.begin() + static_cast<std::ptrdiff_t>(slots_below);
}

bool row_ends_fit(const Pipeline& pipe, size_t at, const std::vector<std::vector<uint8_t>>& reads,
                  const std::vector<uint8_t>& sink_reads) {
  if (!row_ends_enabled() || !sink_ignores_repeats(pipe) || !ends_found_breadth_first(*pipe.stages[at].var_expand->op)) {
    return false;
  }
  return walked_rels_unread(pipe, at, reads, sink_reads);
}

bool expand_into_fits(Pipeline& pipe, const std::vector<std::vector<uint8_t>>& reads,
                      const std::vector<uint8_t>& sink_reads) {
  for (size_t at = 0; at < pipe.stages.size(); ++at) {
    if (!pipe.stages[at].link_test || !pipe.stages[at].link_test->rel) continue;
    LinkTestStage& link = *pipe.stages[at].link_test;
    const size_t rel = *link.rel;
    auto reads_rel = [rel](const std::vector<uint8_t>& r) { return rel < r.size() && r[rel] != 0; };
    // Read otherwise than by its uniqueness test: bound for the readers
    // where the switch lets it be.
    auto bind = [&link]() {
      link.binds = true;
      return bound_links_enabled();
    };
    if (!links_once(*link.step)) {
      // Rows per relationship, made from the rows as they are: a counting
      // Expand below carries states per row.
      for (size_t s = 0; s < at; ++s) {
        if (pipe.stages[s].expand && pipe.stages[s].expand->counts_only) return false;
      }
      if (!bind()) return false;
    }
    if (reads_rel(sink_reads) && !bind()) return false;
    std::vector<std::pair<size_t, size_t>> held;  // (stage, conjunct)
    for (size_t s = at + 1; s < pipe.stages.size(); ++s) {
      const Stage& stage = pipe.stages[s];
      if (!stage.filter) {
        if (reads_rel(reads[s]) && !bind()) return false;
        continue;
      }
      const FilterStage& f = *stage.filter;
      for (size_t c = 0; c < f.compiled.size(); ++c) {
        std::vector<uint8_t> r;
        vars_read(f.compiled[c], stage.names, pipe.properties, r);
        if (!reads_rel(r)) continue;
        if (!uniqueness_of(f.compiled[c], rel)) {
          if (!bind()) return false;
          continue;
        }
        held.emplace_back(s, c);
        for (size_t v : f.compiled[c].vars) {
          if (v != rel) link.apart.push_back(v);
        }
      }
    }
    for (const auto& [s, c] : held) {
      FilterStage& f = *pipe.stages[s].filter;
      f.held_below.resize(f.compiled.size(), 0);
      f.held_below[c] = 1;
    }
  }
  return true;
}

namespace {

// Marks the conjuncts `held` as the step's (their Filters skip them) and
// turns the step into a count that tells the relationships of `apart` apart.
void hold_for_count(Pipeline& pipe, ExpandStage& expand, const std::vector<std::pair<size_t, size_t>>& held,
                    std::vector<size_t> apart) {
  for (const auto& [s, c] : held) {
    FilterStage& f = *pipe.stages[s].filter;
    f.held_below.resize(f.compiled.size(), 0);
    f.held_below[c] = 1;
  }
  std::sort(apart.begin(), apart.end());
  apart.erase(std::unique(apart.begin(), apart.end()), apart.end());
  expand.counts_only = true;
  expand.apart = std::move(apart);
}

}  // namespace

void count_last_expand(Pipeline& pipe, const std::vector<std::vector<uint8_t>>& reads,
                       const std::vector<uint8_t>& sink_reads, size_t from, size_t end, bool may_fold) {
  size_t at = end;
  for (size_t s = end; s-- > from;) {
    if (pipe.stages[s].expand) {
      at = s;
      break;
    }
  }
  if (at == end) return;
  ExpandStage& expand = *pipe.stages[at].expand;
  const bool folds = may_fold && batch_folds_enabled();
  auto reads_var = [](const std::vector<uint8_t>& r, size_t v) { return v < r.size() && r[v] != 0; };
  auto touches = [&](const std::vector<uint8_t>& r) { return reads_var(r, expand.rel) || reads_var(r, expand.target); };
  std::vector<size_t> carried;
  std::vector<std::optional<size_t>> carried_of;
  std::vector<size_t> keyed;  // the sink's keys that read the relationship or target
  bool type_keyed = false;    // the one key is type(r), counted from the degrees
  if (touches(sink_reads)) {
    if (!folds || !pipe.aggregate || end != pipe.stages.size()) return;
    for (size_t s = at + 1; s < end; ++s) {
      if (pipe.stages[s].var_expand) return;
    }
    const AggregateSink& sink = *pipe.aggregate;
    for (size_t k = 0; k < sink.keys.size(); ++k) {
      const BExpr& key = sink.keys[k];
      std::vector<uint8_t> r;
      vars_read(key, pipe.sink_names, pipe.properties, r);
      if (!touches(r)) continue;
      // A value of the relationship and target alone groups each source's
      // relationships (keyed_folds_enabled); an entity is read whole.
      // Only where the rows may meet a source many times: from the scan's
      // own nodes, each met once, nothing is kept for later rows and the
      // sink groups the bound rows as well.
      // From the scan's own nodes a grouping by type(r) alone counts each
      // type from its degrees.
      const bool by_type = type_degrees_enabled() && expand.source == 0 && !pipe.seek && sink.keys.size() == 1 &&
                           is_type_of(sink.op->keys[k].expression, expand.op->rel_variable);
      if (!keyed_folds_enabled() || key.kind == BKind::kNodePresent ||
          (expand.source == 0 && !pipe.seek && !by_type) ||
          !reads_only(key, pipe.sink_names, pipe, expand.rel, expand.target)) {
        return;
      }
      keyed.push_back(k);
      type_keyed = by_type;
    }
    carried_of.assign(sink.arguments.size(), std::nullopt);
    for (size_t a = 0; a < sink.arguments.size(); ++a) {
      const std::optional<BExpr>& argument = sink.arguments[a];
      const plan::AggregateEntry& entry = sink.op->aggregates[a];
      if (!argument || (argument->kind == BKind::kNodePresent && !entry.distinct)) continue;
      std::vector<uint8_t> r;
      vars_read(*argument, pipe.sink_names, pipe.properties, r);
      if (!touches(r)) continue;
      if (!carryable(entry) || !reads_only(*argument, pipe.sink_names, pipe, expand.rel, expand.target)) return;
      carried_of[a] = carried.size();
      carried.push_back(a);
    }
  }
  std::vector<std::pair<size_t, size_t>> held;  // (stage, conjunct)
  std::vector<std::pair<size_t, size_t>> tested;  // held and tested per relationship
  std::vector<size_t> apart;
  std::vector<uint8_t> held_per_row;
  std::optional<RangeTest> range;
  std::vector<RowGuard> guards;
  // A pattern predicate that alone reads the target and closes the step
  // (closing_steps.h): the step counts the partners it keeps. Met past
  // Filters and other link tests only, as the closing step is. Not over an
  // optional step, whose rows without a partner go on with a null target
  // that the predicate would test.
  const LinkTestStage* closing = nullptr;
  bool past_tests = false;
  for (size_t s = at + 1; s < end; ++s) {
    const Stage& stage = pipe.stages[s];
    if (stage.link_test && !past_tests && closing == nullptr && !expand.optional &&
        closes_exactly(expand, *stage.link_test)) {
      closing = &*stage.link_test;
      continue;
    }
    past_tests = past_tests || (!stage.filter && !stage.link_test);
    if (stage.filter) {
      const FilterStage& f = *stage.filter;
      for (size_t c = 0; c < f.compiled.size(); ++c) {
        std::vector<uint8_t> r;
        vars_read(f.compiled[c], stage.names, pipe.properties, r);
        if (!touches(r)) continue;
        if (uniqueness_of(f.compiled[c], expand.rel)) {
          held.emplace_back(s, c);
          for (size_t v : f.compiled[c].vars) {
            if (v != expand.rel) apart.push_back(v);
          }
          continue;
        }
        if (!folds) return;
        const bool own = reads_only(f.compiled[c], stage.names, pipe, expand.rel, expand.target);
        if (!own && !hold_row_conjunct(pipe, at, s, c, range, guards)) return;
        held.emplace_back(s, c);
        held_per_row.resize(held.size(), 0);
        held_per_row.back() = own ? 0 : 1;
        tested.emplace_back(s, c);
      }
      continue;
    }
    if (touches(reads[s])) return;
  }
  // Grouped by type from the degrees: nothing else may read or test the
  // relationships.
  if (type_keyed && (!held.empty() || !carried.empty() || !guards.empty() || range)) return;
  // A closed step lists its partners and counts those kept: it folds
  // nothing, and tells its few bound relationships apart per row.
  if (closing != nullptr && (!tested.empty() || !carried.empty() || !keyed.empty() || range || !guards.empty() ||
                             type_keyed || apart.size() > kMaxClosedApart)) {
    return;
  }
  // A comparison with the row's value counts by a search of the sorted
  // values of its relationships (of each key's group where keyed), which
  // carries no aggregate of them.
  if (range && !carried.empty()) return;
  // Few rows meet each source about once: grouping each source's values
  // costs more than testing the bound rows.
  if (range && !keyed.empty() && !keyed_folds_forced() &&
      !(expand.estimated_sources >= static_cast<double>(kBatchRows))) {
    return;
  }
  hold_for_count(pipe, expand, held, std::move(apart));
  if (!tested.empty() || !carried.empty() || !keyed.empty()) {
    // The relationships are bound to be tested or folded: their uniqueness
    // is tested on them too.
    held_per_row.resize(held.size(), 0);
    expand.held = std::move(held);
    expand.held_per_row = std::move(held_per_row);
    expand.carried = std::move(carried);
    expand.range = std::move(range);
    expand.guards = std::move(guards);
  }
  for (size_t k : keyed) {
    // The Expand puts the key's value in a slot of its own on each row it
    // hands on; the sink groups by that slot.
    BExpr& key = pipe.aggregate->keys[k];
    const size_t slot = pipe.slot_count++;
    expand.keyed.push_back(KeyedFold{k, slot, key});
    BExpr read;
    read.kind = BKind::kSlot;
    read.index = slot;
    read.source = key.source;
    key = std::move(read);
  }
  expand.type_degrees = type_keyed;
  expand.counts_closing = closing != nullptr;
  expand.by_degrees = degree_counts_enabled() && !expand.folds() && !expand.counts_closing;
  // An undirected step's bound relationships may leave the source either
  // way: listed.
  expand.degrees_less_bound = expand.by_degrees && !expand.apart.empty() &&
                              expand.op->direction != plan::Direction::kBoth && degrees_less_bound_enabled();
  // Only the whole pipeline's sink tells: a row aggregation's rows count.
  expand.exists_only = pipe.sink == SinkKind::kDistinct ||
                       (semi_joins_enabled() && end == pipe.stages.size() && sink_ignores_repeats(pipe));
  expand.first_hit = expand.exists_only && !expand.folds() && first_hits_enabled();
  if (pipe.aggregate && !expand.carried.empty()) pipe.aggregate->carried = std::move(carried_of);
  pipe.weighted = true;
}

bool counts_below_enabled() { return core::switch_on("VELKOR_COUNTS_BELOW"); }

void count_expand_below(Pipeline& pipe, const std::vector<std::vector<uint8_t>>& reads,
                        const std::vector<uint8_t>& sink_reads, size_t end) {
  if (!counts_below_enabled()) return;
  size_t top = end;
  for (size_t s = end; s-- > 0;) {
    if (pipe.stages[s].expand) {
      top = s;
      break;
    }
  }
  if (top == end) return;
  ExpandStage& up = *pipe.stages[top].expand;
  // The step above counts from its degrees or by listing, one type one way.
  if (!up.counts_only || up.folds() || up.counts_closing || up.optional || up.exists_only || up.type_degrees ||
      !up.op->types || up.op->types->size() != 1 || up.op->direction == plan::Direction::kBoth) {
    return;
  }
  // Only Filters between the two: the rows the step below hands on reach
  // the one above as they are.
  size_t low = top;
  for (size_t s = top; s-- > 0;) {
    if (pipe.stages[s].expand) {
      low = s;
      break;
    }
    if (!pipe.stages[s].filter) return;
  }
  if (low == top) return;
  ExpandStage& e = *pipe.stages[low].expand;
  if (e.counts_only || e.source != up.source || e.optional || e.closing_step != nullptr ||
      !e.op->types || e.op->types->size() != 1 || e.op->direction == plan::Direction::kBoth) {
    return;
  }
  auto reads_var = [](const std::vector<uint8_t>& r, size_t v) { return v < r.size() && r[v] != 0; };
  auto touches = [&](const std::vector<uint8_t>& r) { return reads_var(r, e.rel) || reads_var(r, e.target); };
  if (touches(sink_reads)) return;
  // Which of its relationships the step above meets again: none of
  // another type; of one type, every one leaving the source the same way,
  // its self-loops alone where the two leave it opposite ways. Each is
  // among those counted above where that step's target labels are among
  // this one's.
  bool same_type = e.op->types->front() == up.op->types->front();
  bool loops = same_type && e.op->direction != up.op->direction;
  if (same_type) {
    for (const std::string& label : up.op->target_labels) {
      if (std::find(e.op->target_labels.begin(), e.op->target_labels.end(), label) == e.op->target_labels.end()) {
        return;
      }
    }
  }
  std::vector<std::pair<size_t, size_t>> held;
  std::vector<std::pair<size_t, size_t>> tested;
  std::vector<size_t> apart;
  // Whether the step above keeps its relationships apart from this one's
  // (one pattern; two MATCH clauses do not).
  bool kept_apart = false;
  for (size_t s = low + 1; s < end; ++s) {
    const Stage& stage = pipe.stages[s];
    if (!stage.filter) {
      if (touches(reads[s])) return;
      continue;
    }
    const FilterStage& f = *stage.filter;
    for (size_t c = 0; c < f.compiled.size(); ++c) {
      std::vector<uint8_t> r;
      vars_read(f.compiled[c], stage.names, pipe.properties, r);
      if (!touches(r)) continue;
      const bool held_above = c < f.held_below.size() && f.held_below[c] != 0;
      if (held_above) {
        // The step above's uniqueness test, which the rows' count of
        // relationships met again answers once this one is not bound.
        if (!uniqueness_of(f.compiled[c], up.rel) || f.compiled[c].vars.front() != up.rel) return;
        kept_apart = true;
        continue;
      }
      if (uniqueness_of(f.compiled[c], e.rel)) {
        held.emplace_back(s, c);
        for (size_t v : f.compiled[c].vars) {
          if (v != e.rel) apart.push_back(v);
        }
        continue;
      }
      if (!batch_folds_enabled() || !reads_only(f.compiled[c], stage.names, pipe, e.rel, e.target)) return;
      held.emplace_back(s, c);
      tested.emplace_back(s, c);
    }
  }
  // Not kept apart, none is met again.
  if (!kept_apart) {
    same_type = false;
    loops = false;
  }
  // Not folding, a self-loop is told from the type's self-loops; the step
  // counts it where the source holds the target's labels.
  if (loops && tested.empty()) {
    const std::vector<std::string>& labels = e.op->target_labels;
    const std::optional<std::string>& source_label = pipe.vars[e.source].label;
    if (labels.size() > 1 || (labels.size() == 1 && source_label != labels.front())) return;
  }
  hold_for_count(pipe, e, held, std::move(apart));
  if (!tested.empty()) {
    e.held = std::move(held);
    e.held_per_row.assign(e.held.size(), 0);
  }
  e.by_degrees = degree_counts_enabled() && !e.folds();
  e.degrees_less_bound = e.by_degrees && !e.apart.empty() && degrees_less_bound_enabled();
  e.counts_met_again = same_type;
  e.met_again_loops = loops;
  // The step above no longer tells this step's relationship apart: the
  // rows' count of those met again is taken off instead.
  up.apart.erase(std::remove(up.apart.begin(), up.apart.end(), e.rel), up.apart.end());
  up.degrees_less_bound = up.degrees_less_bound && !up.apart.empty();
  up.less_met_below = same_type;
}

bool rows_are_groups(Pipeline& pipe, size_t at, const std::vector<std::vector<uint8_t>>& reads) {
  size_t expands = 0;
  for (size_t s = 0; s < at; ++s) {
    if (pipe.stages[s].var_expand) return false;
    if (pipe.stages[s].expand) ++expands;
  }
  if (expands == 0) return true;
  if (expands > 2) return false;
  count_last_expand(pipe, reads, reads[at], 0, at, true);
  if (expands == 2) count_expand_below(pipe, reads, reads[at], at);
  for (size_t s = 0; s < at; ++s) {
    if (pipe.stages[s].expand && !pipe.stages[s].expand->counts_only) return false;
  }
  return true;
}

}  // namespace velkor::query::batch
