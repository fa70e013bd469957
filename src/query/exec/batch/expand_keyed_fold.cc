// ExpandRunner's keyed folding: a counting Expand under an aggregation
// whose keys read its relationship or target groups each source's
// relationships by those keys' values, and hands each row on once per
// group (expand.h, physical_plan.h's KeyedFold).
#include <algorithm>

#include "query/exec/batch/expand.h"
#include "query/exec/batch/pipeline.h"
#include "query/exec/value_key.h"

namespace velkor::query::batch {
namespace {

// What a group is taken to hold beside its key text and states.
constexpr uint64_t kGroupBytes = 96;

// The values of key `k` of `groups` (one per row): Integers (and nulls)
// straight into a typed column, else through the values' own kinds.
template <class Group>
Vec key_slot(const std::vector<Group*>& groups, size_t k, const Selection& all) {
  const bool ints = std::all_of(groups.begin(), groups.end(), [k](const Group* g) {
    return g->values[k].is_null() || g->values[k].template get_if<int64_t>() != nullptr;
  });
  if (!ints) {
    std::vector<core::RuntimeValue> values;
    values.reserve(groups.size());
    for (const Group* group : groups) values.push_back(group->values[k]);
    return vec_from_values(std::move(values), all);
  }
  Vec v = make_vec(VecKind::kInt, groups.size());
  for (size_t j = 0; j < groups.size(); ++j) {
    if (const int64_t* i = groups[j]->values[k].template get_if<int64_t>()) {
      v.ints[j] = *i;
      v.nulls[j] = 0;
    }
  }
  return v;
}

}  // namespace

std::optional<ExecError> ExpandRunner::fold_keyed(BatchData& out, const Selection& sel) {
  const AggregateSink& sink = *pipe_.aggregate;
  key_values_.resize(stage_.keyed.size());
  out.set_scope(&pipe_.sink_names);
  for (size_t k = 0; k < stage_.keyed.size(); ++k) {
    const KeyedFold& key = stage_.keyed[k];
    if (auto failed = eval_or_rows(key.value, sink.op->keys[key.key].expression, out, sel, pipe_.sink_names,
                                   w_.eval(), key_values_[k])) {
      return failed;
    }
  }
  bound_groups_.resize(out.size());
  uint64_t kept_bytes = 0;
  for (uint32_t i : sel) {
    key_text_.clear();
    for (const Vec& values : key_values_) {
      append_value_key(key_text_, values.value_at(i));
      key_text_ += '|';
    }
    KeyedGroups& outcome = *row_groups_[bound_parents_[i]];
    auto [at, fresh] = outcome.index.try_emplace(key_text_, static_cast<uint32_t>(outcome.groups.size()));
    if (fresh) {
      KeyedGroup& group = outcome.groups.emplace_back();
      group.values.reserve(key_values_.size());
      for (const Vec& values : key_values_) group.values.push_back(values.value_at(i));
      group.states = fresh_states_;
      const uint64_t bytes =
          kGroupBytes + 2 * key_text_.size() + fresh_states_.size() * sizeof(walker::AggregateState);
      (outcome.alone ? alone_bytes_ : kept_bytes) += bytes;
    }
    ++outcome.groups[at->second].count;
    if (stage_.range && tests_all_[bound_parents_[i]] == 0) outcome.groups[at->second].range.add(range_own_, i);
    bound_groups_[i] = {&outcome, at->second};
  }
  if (kept_bytes != 0) {
    if (auto refused = memo_held_.grow(kept_bytes)) return refused;
  }
  return alone_held_.set(alone_bytes_);
}

std::optional<ExecError> ExpandRunner::emit_keyed(BatchData& in, const Selection& sel, const Emit& emit) {
  std::vector<uint32_t> parents;
  std::vector<KeyedGroup*> groups;
  std::vector<uint64_t> counts;
  Selection all;
  auto hand_on = [&]() -> std::optional<ExecError> {
    const size_t n = parents.size();
    if (n == 0) return std::nullopt;
    keyed_out_.extend_from(in, parents, stage_.live_slots);
    all.resize(n);
    for (uint32_t j = 0; j < n; ++j) all[j] = j;
    for (size_t k = 0; k < stage_.keyed.size(); ++k) {
      keyed_out_.slot_mut(stage_.keyed[k].slot) = key_slot(groups, k, all);
    }
    std::vector<uint64_t>& weights = keyed_out_.weights_mut();
    keyed_carried_.states.assign(n, nullptr);
    keyed_carried_.times.assign(n, 0);
    for (uint32_t j = 0; j < n; ++j) {
      const uint64_t times = in.weight(parents[j]);
      keyed_carried_.times[j] = times;
      weights[j] = times * counts[j];
      keyed_carried_.states[j] = &groups[j]->states;
    }
    keyed_out_.set_carried(stage_.carried.empty() ? nullptr : &keyed_carried_);
    std::optional<ExecError> failed = emit(keyed_out_, all);
    keyed_out_.set_carried(nullptr);
    parents.clear();
    groups.clear();
    counts.clear();
    return failed;
  };
  // Rows meet their sources' outcomes in no order: each outcome, then its
  // groups, is fetched ahead of its row.
  constexpr size_t kOutcomeAhead = 16;
  constexpr size_t kGroupsAhead = 8;
  for (size_t s = 0; s < sel.size(); ++s) {
    if (s + kOutcomeAhead < sel.size()) __builtin_prefetch(row_groups_[sel[s + kOutcomeAhead]]);
    if (s + kGroupsAhead < sel.size()) {
      if (const KeyedGroups* ahead = row_groups_[sel[s + kGroupsAhead]]; ahead != nullptr) {
        __builtin_prefetch(ahead->groups.data());
      }
    }
    const uint32_t row = sel[s];
    KeyedGroups* outcome = row_groups_[row];
    if (outcome == nullptr) continue;
    // A kept outcome under a range test: its relationships that stand to
    // the row's value as the test asks, by a search of the group's values.
    const bool searched = stage_.range && !outcome->alone && tests_all_[row] == 0;
    for (KeyedGroup& group : outcome->groups) {
      const uint64_t count =
          searched ? group.range.count(stage_.range->op, range_bounds_.value_at(row)) : group.count;
      if (count == 0) continue;
      parents.push_back(row);
      groups.push_back(&group);
      counts.push_back(count);
      if (parents.size() < kBatchRows) continue;
      if (auto failed = hand_on()) return failed;
    }
  }
  return hand_on();
}

}  // namespace velkor::query::batch
