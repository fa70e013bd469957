// The hash aggregation sink: groups by the typed values of the grouping
// keys, folds each aggregate of a group through AggregateState (so the
// values and failures are the row executor's), and gives the groups in
// ascending order of their key texts, as the row executor does.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "core/id_index.h"
#include "core/profile.h"
#include "query/exec/batch/distinct_bits.h"
#include "query/exec/batch/distinct_pairs.h"
#include "query/exec/batch/group_index.h"
#include "query/exec/batch/pipeline.h"
#include "query/exec/batch/typed_key.h"
#include "query/exec/batch/whole_nodes.h"
#include "query/exec/limits_held.h"
#include "query/exec/paging.h"
#include "query/exec/sort_keys.h"
#include "query/exec/value_bytes.h"
#include "query/exec/value_key.h"
#include "query/exec/walker/aggregate_state.h"
#include "query/exec/walker/partner_values.h"
#include "query/optimize/passes.h"
#include "storage/read/adjacency_for_many.h"
#include "storage/read/node_scan_rows.h"
#include "storage/read/partner_fetch.h"
#include "storage/read/snapshot.h"

namespace velkor::query::batch {
namespace {

class AggregateSinkImpl final : public Sink {
 public:
  AggregateSinkImpl(PipelineRun& run, double estimated_groups)
      : run_(run), spec_(*run.pipe.aggregate), op_(*spec_.op), held_("Aggregate"), distinct_(op_.aggregates.size()),
        bits_(op_.aggregates.size()) {
    if (op_.keys.empty()) {
      groups_.push_back(walker::AggregateGroup::fresh(op_, /*deduplicated=*/true));
    } else if (estimated_groups > 0 && estimated_groups < 1e6) {
      index_.reserve(static_cast<size_t>(estimated_groups));
    }
    // Grouped by one node and only counting: a count per group and
    // aggregate, the groups' states made (if ever) at the end.
    counts_only_ = spec_.keys.size() == 1 && spec_.keys[0].kind == BKind::kNodePresent &&
                   !run.pipe.vars[spec_.keys[0].index].relationship;
    for (size_t a = 0; a < op_.aggregates.size() && counts_only_; ++a) {
      const std::optional<BExpr>& argument = spec_.arguments[a];
      const bool carried = !spec_.carried.empty() && spec_.carried[a];
      counts_only_ = !carried && (!argument || (argument->kind == BKind::kNodePresent && !op_.aggregates[a].distinct));
    }
    if (counts_only_) counts_.resize(op_.aggregates.size());
  }

  std::optional<ExecError> consume(BatchData& batch, const Selection& sel) override {
    const auto& scope = run_.pipe.sink_names;
    gid_.resize(batch.size());
    if (!op_.keys.empty()) {
      keys_.resize(spec_.keys.size());
      for (size_t k = 0; k < spec_.keys.size(); ++k) {
        if (spec_.keys[k].kind == BKind::kNodePresent) {
          keys_[k] = Vec();  // keyed by identity (append_identity)
          continue;
        }
        if (auto failed = eval_or_rows(spec_.keys[k], op_.keys[k].expression, batch, sel, scope, run_.ctx, keys_[k])) {
          return failed;
        }
      }
      // One key read straight from a property column: equal stored values
      // often share one pointer, which then finds its group without a
      // key text.
      std::span<const core::PropertyValue* const> stored;
      if (spec_.keys.size() == 1 && spec_.keys[0].kind == BKind::kProperty) {
        stored = batch.property_values(spec_.keys[0].index);
      }
      // Dropped once it rarely finds a group (each row's value stored
      // apart): a probe and an entry per row then cost more than they save.
      const bool by_pointer = !stored.empty() && !pointers_dropped_;
      const bool one_value = spec_.keys.size() == 1 && spec_.keys[0].kind != BKind::kNodePresent;
      // One key that is a node variable: its groups found by the node's id.
      const bool by_node = spec_.keys.size() == 1 && spec_.keys[0].kind == BKind::kNodePresent &&
                           !run_.pipe.vars[spec_.keys[0].index].relationship;
      for (uint32_t i : sel) {
        if (counts_only_) {
          const core::NodeId& id = batch.id_at(spec_.keys[0].index, i);
          uint32_t g = by_node_.find(id);
          if (g == core::IdIndex::kMissing) {
            if (auto refused = held_.grow(96 + 64 * counts_.size())) return refused;
            g = static_cast<uint32_t>(node_keys_.size());
            node_keys_.push_back(id);
            for (std::vector<uint64_t>& counts : counts_) counts.push_back(0);
            by_node_.insert(id, g);
          }
          gid_[i] = g;
          continue;
        }
        if (by_node) {
          const core::NodeId& id = batch.id_at(spec_.keys[0].index, i);
          uint32_t g = by_node_.find(id);
          if (g == core::IdIndex::kMissing) {
            if (auto refused = held_.grow(96 + 64 * op_.aggregates.size())) return refused;
            g = static_cast<uint32_t>(groups_.size());
            walker::AggregateGroup group = walker::AggregateGroup::fresh(op_, /*deduplicated=*/true);
            group.keys.push_back(identity(batch, spec_.keys[0].index, i));
            groups_.push_back(std::move(group));
            by_node_.insert(id, g);
          }
          gid_[i] = g;
          continue;
        }
        if (by_pointer && stored[i] != nullptr) {
          ++pointer_probes_;
          auto known = by_pointer_.find(stored[i]);
          if (known != by_pointer_.end()) {
            ++pointer_hits_;
            gid_[i] = known->second;
            continue;
          }
        }
        // One key whose value is an Integer (whatever the Vec's kind, so a
        // value always takes one road): its groups found by the number.
        if (const int64_t* number = one_value ? integer_at(keys_[0], i) : nullptr) {
          auto [at, created] = by_integer_.try_emplace(*number, static_cast<uint32_t>(groups_.size()));
          if (created) {
            if (auto refused = held_.grow(96 + 64 * op_.aggregates.size())) return refused;
            walker::AggregateGroup group = walker::AggregateGroup::fresh(op_, /*deduplicated=*/true);
            group.keys.push_back(core::RuntimeValue(*number));
            groups_.push_back(std::move(group));
          }
          gid_[i] = at->second;
          continue;
        }
        text_.clear();
        for (size_t k = 0; k < keys_.size(); ++k) {
          if (spec_.keys[k].kind == BKind::kNodePresent) {
            append_identity(text_, batch, spec_.keys[k].index, i);
          } else {
            append_typed_key(text_, keys_[k], i);
          }
        }
        const uint32_t found = index_.find(text_);
        if (found != GroupIndex::kMissing) {
          gid_[i] = found;
          if (by_pointer && stored[i] != nullptr && by_pointer_.size() < kMaxPointers) by_pointer_.emplace(stored[i], found);
          continue;
        }
        walker::AggregateGroup group = walker::AggregateGroup::fresh(op_, /*deduplicated=*/true);
        uint64_t bytes = 96 + text_.size() + 64 * op_.aggregates.size();
        for (size_t k = 0; k < keys_.size(); ++k) {
          group.keys.push_back(spec_.keys[k].kind == BKind::kNodePresent ? identity(batch, spec_.keys[k].index, i)
                                                                          : keys_[k].value_at(i));
          bytes += estimate_value_bytes(group.keys.back());
        }
        if (auto refused = held_.grow(bytes)) return refused;
        gid_[i] = static_cast<uint32_t>(groups_.size());
        if (!index_.insert(text_, gid_[i])) return ExecError::runtime("the aggregation's keys pass 4 GiB");
        if (by_pointer && stored[i] != nullptr && by_pointer_.size() < kMaxPointers) by_pointer_.emplace(stored[i], gid_[i]);
        groups_.push_back(std::move(group));
      }
      if (pointer_probes_ >= kPointerTrial && pointer_hits_ * 8 < pointer_probes_) {
        pointers_dropped_ = true;
        by_pointer_ = {};
      }
    } else {
      for (uint32_t i : sel) gid_[i] = 0;
    }
    for (size_t a = 0; a < op_.aggregates.size(); ++a) {
      if (auto failed = fold(a, batch, sel)) return failed;
    }
    return std::nullopt;
  }

  walker::RowsResult finish() override {
    if (counts_only_) make_counted_groups();
    if (spec_.top != nullptr) {
      if (std::optional<walker::RowsResult> leading = finish_leading()) return std::move(*leading);
    }
    if (auto failed = read_entity_keys()) return core::Err(std::move(*failed));
    std::vector<std::pair<std::string, size_t>> order;
    order.reserve(groups_.size());
    for (size_t g = 0; g < groups_.size(); ++g) order.emplace_back(key_text(g), g);
    std::sort(order.begin(), order.end());
    walker::Rows out;
    out.reserve(order.size());
    for (const auto& [text, g] : order) {
      auto row = groups_[g].finish(op_);
      if (!row.ok()) return core::Err(std::move(row).error());
      out.push_back(std::move(row).value());
    }
    return out;
  }

  std::optional<ExecError> take_groups(size_t node_key, bool key_order, GroupColumns& out) override {
    if (counts_only_) return take_counted_groups(key_order, out);
    const size_t count = groups_.size();
    std::vector<uint32_t> order(count);
    for (size_t g = 0; g < count; ++g) order[g] = static_cast<uint32_t>(g);
    auto node_of = [&](uint32_t g) { return groups_[g].keys[node_key].get_if<core::NodeValue>(); };
    for (uint32_t g : order) {
      if (node_of(g) == nullptr) return ExecError::runtime("a group's key node is missing");
    }
    // Nothing above reads the node but through what the groups' columns
    // read of it later: with nothing at all, its identity is the group's.
    if (node_key < spec_.key_reads.size() && spec_.key_reads[node_key] && spec_.key_reads[node_key]->empty()) {
      core::profile::record("batch::aggregate.keys_by_identity", 0);
    }
    if (key_order && op_.keys.size() == 1) {
      // A node's key text is its id's text, which sorts as the id's bytes.
      std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return node_of(a)->id < node_of(b)->id; });
    } else if (key_order) {
      std::vector<std::pair<std::string, uint32_t>> texts;
      texts.reserve(count);
      for (uint32_t g : order) texts.emplace_back(key_text(g), g);
      std::sort(texts.begin(), texts.end());
      for (size_t k = 0; k < count; ++k) order[k] = texts[k].second;
    }
    Selection all(count);
    for (size_t k = 0; k < count; ++k) all[k] = static_cast<uint32_t>(k);
    out.ids.resize(count);
    for (size_t k = 0; k < count; ++k) out.ids[k] = node_of(order[k])->id;
    out.columns.clear();
    for (size_t key = 0; key < op_.keys.size(); ++key) {
      if (key == node_key) continue;
      std::vector<core::RuntimeValue> values(count);
      for (size_t k = 0; k < count; ++k) values[k] = std::move(groups_[order[k]].keys[key]);
      out.columns.push_back(vec_from_values(std::move(values), all));
    }
    // Finished group by group, as the row executor finishes them (its
    // first failure is the one returned).
    std::vector<std::vector<core::RuntimeValue>> values(op_.aggregates.size(), std::vector<core::RuntimeValue>(count));
    for (size_t k = 0; k < count; ++k) {
      for (size_t a = 0; a < op_.aggregates.size(); ++a) {
        auto value = groups_[order[k]].states[a].finish();
        if (!value.ok()) return std::move(value).error();
        values[a][k] = std::move(value).value();
      }
    }
    for (std::vector<core::RuntimeValue>& column : values) {
      out.columns.push_back(vec_from_values(std::move(column), all));
    }
    return std::nullopt;
  }

 private:
  // The groups the TopN above may page through, in its order, each
  // finished; none when its page holds every group (or SKIP or LIMIT
  // fails, which the TopN reports).
  std::optional<walker::RowsResult> finish_leading() {
    const plan::TopN& top = *spec_.top;
    auto skip = walker::eval_skip_limit(top.skip, run_.w.params(), "SKIP");
    auto limit = walker::eval_skip_limit(top.limit, run_.w.params(), "LIMIT");
    if (!skip.ok() || !limit.ok()) return std::nullopt;
    const uint64_t wanted = rows_wanted(skip.value(), limit.value());
    const size_t count = groups_.size();
    if (wanted >= count) return std::nullopt;
    core::profile::record("batch::aggregate.leading_groups", 0);
    // Every group finished: the first failure is that of the group first
    // in key order, as when the groups are finished in that order.
    const size_t aggregates = op_.aggregates.size();
    std::vector<core::RuntimeValue> finished(count * aggregates);
    std::optional<std::pair<std::string, ExecError>> failure;
    for (size_t g = 0; g < count; ++g) {
      for (size_t a = 0; a < aggregates; ++a) {
        auto value = groups_[g].states[a].finish();
        if (value.ok()) {
          finished[g * aggregates + a] = std::move(value).value();
          continue;
        }
        std::string text = key_text(g);
        if (!failure || text < failure->first) failure.emplace(std::move(text), std::move(value).error());
        break;
      }
    }
    if (failure) return walker::RowsResult(core::Err(std::move(failure->second)));
    // Each group's sort values where they lie (compared in place: most
    // comparisons are decided by the first item alone).
    const size_t keys = op_.keys.size();
    const size_t items = spec_.top_columns.size();
    std::vector<const core::RuntimeValue*> sort_values(count * items);
    for (size_t g = 0; g < count; ++g) {
      for (size_t j = 0; j < items; ++j) {
        const size_t column = spec_.top_columns[j];
        sort_values[g * items + j] =
            column < keys ? &groups_[g].keys[column] : &finished[g * aggregates + column - keys];
      }
    }
    auto compare = [&](uint32_t a, uint32_t b) {
      for (size_t j = 0; j < items; ++j) {
        const int order = compare_sort_key(*sort_values[a * items + j], *sort_values[b * items + j],
                                           top.sort_items[j].descending);
        if (order != 0) return order;
      }
      return 0;
    };
    // Equal groups in the order of their key texts, made when first needed.
    std::vector<std::string> texts(count);
    std::vector<uint8_t> has_text(count, 0);
    auto text_of = [&](uint32_t g) -> const std::string& {
      if (has_text[g] == 0) {
        texts[g] = key_text(g);
        has_text[g] = 1;
      }
      return texts[g];
    };
    std::vector<uint32_t> order(count);
    for (size_t g = 0; g < count; ++g) order[g] = static_cast<uint32_t>(g);
    const auto last = order.begin() + static_cast<std::ptrdiff_t>(wanted);
    std::partial_sort(order.begin(), last, order.end(), [&](uint32_t a, uint32_t b) {
      const int by_items = compare(a, b);
      return by_items != 0 ? by_items < 0 : text_of(a) < text_of(b);
    });
    order.resize(wanted);
    std::vector<walker::AggregateGroup> kept;
    kept.reserve(order.size());
    for (uint32_t g : order) kept.push_back(std::move(groups_[g]));
    groups_ = std::move(kept);
    if (auto failed = read_entity_keys()) return walker::RowsResult(core::Err(std::move(*failed)));
    walker::Rows out;
    out.reserve(order.size());
    for (size_t r = 0; r < order.size(); ++r) {
      Row row;
      for (size_t k = 0; k < keys; ++k) row_bind(row, op_.keys[k].alias, std::move(groups_[r].keys[k]));
      for (size_t a = 0; a < aggregates; ++a) {
        row_bind(row, op_.aggregates[a].alias, std::move(finished[order[r] * aggregates + a]));
      }
      out.push_back(std::move(row));
    }
    return walker::RowsResult(std::move(out));
  }

  // Group g's key text, as the row executor orders its groups by.
  std::string key_text(size_t g) const {
    std::string text;
    for (const core::RuntimeValue& key : groups_[g].keys) {
      append_value_key(text, key);
      text += '|';
    }
    return text;
  }

  // The counted groups as columns: the nodes' ids, a column of Integers
  // per aggregate.
  std::optional<ExecError> take_counted_groups(bool key_order, GroupColumns& out) {
    const std::optional<std::vector<std::string>>& read_above = spec_.key_reads.empty() ? std::nullopt
                                                                                          : spec_.key_reads[0];
    if (read_above && read_above->empty()) core::profile::record("batch::aggregate.keys_by_identity", 0);
    const size_t count = node_keys_.size();
    std::vector<uint32_t> order(count);
    for (size_t g = 0; g < count; ++g) order[g] = static_cast<uint32_t>(g);
    // A node's key text is its id's text, which sorts as the id's bytes.
    if (key_order) {
      std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return node_keys_[a] < node_keys_[b]; });
    }
    out.ids.resize(count);
    for (size_t k = 0; k < count; ++k) out.ids[k] = node_keys_[order[k]];
    out.columns.clear();
    for (const std::vector<uint64_t>& counts : counts_) {
      Vec column = make_vec(VecKind::kInt, count);
      for (size_t k = 0; k < count; ++k) {
        column.nulls[k] = 0;
        column.ints[k] = static_cast<int64_t>(counts[order[k]]);
      }
      out.columns.push_back(std::move(column));
    }
    return std::nullopt;
  }

  // The counted groups as the other groups are kept, their keys the
  // nodes' identities.
  void make_counted_groups() {
    groups_.reserve(node_keys_.size());
    for (size_t g = 0; g < node_keys_.size(); ++g) {
      walker::AggregateGroup group = walker::AggregateGroup::fresh(op_, /*deduplicated=*/true);
      core::NodeValue node;
      node.id = node_keys_[g];
      group.keys.push_back(core::RuntimeValue(std::move(node)));
      for (size_t a = 0; a < counts_.size(); ++a) group.states[a].add_present_rows(counts_[a][g]);
      groups_.push_back(std::move(group));
    }
  }

  // The groups' keys that are variables, read whole (or through what the
  // operators above read of them): the nodes by id (whatever their
  // labels), the relationships by type and ends.
  std::optional<ExecError> read_entity_keys() {
    const storage::Snapshot& snapshot = run_.w.snapshot();
    for (size_t k = 0; k < spec_.keys.size(); ++k) {
      if (spec_.keys[k].kind != BKind::kNodePresent) continue;
      const std::optional<std::vector<std::string>>& read_above = spec_.key_reads[k];
      if (read_above && read_above->empty()) {
        // Nothing above reads the entity: its identity is the group's.
        core::profile::record("batch::aggregate.keys_by_identity", 0);
        continue;
      }
      if (run_.pipe.vars[spec_.keys[k].index].relationship) {
        for (walker::AggregateGroup& group : groups_) {
          const auto* rel = group.keys[k].get_if<core::RelValue>();
          if (rel == nullptr) continue;
          auto found = snapshot.edge_between(rel->edge_type, rel->src, rel->dst);
          if (!found.ok()) return walker::from_storage(found.error());
          if (!found.value()) continue;
          storage::EdgeRecord& record = *found.value();
          group.keys[k] = core::RuntimeValue(core::RelValue{record.edge_type, record.src, record.dst,
                                                            walker::runtime_properties(record.properties)});
        }
        continue;
      }
      std::vector<core::NodeId> ids;
      ids.reserve(groups_.size());
      for (const walker::AggregateGroup& group : groups_) {
        if (const auto* node = group.keys[k].get_if<core::NodeValue>()) ids.push_back(node->id);
      }
      std::vector<core::NodeId> ascending = storage::sorted_unique_ids(ids);
      std::optional<std::vector<std::string>> names = read_above;
      if (!names) names = properties_read_alone(run_.w, run_.pipe.vars[spec_.keys[k].index].name);
      if (names) {
        // The plan reads these nodes only through these properties.
        walker::PartnerValues values;
        if (auto failed = values.read(snapshot, std::nullopt, ascending, *names, nullptr, &run_.w.typed_columns())) {
          return failed;
        }
        for (walker::AggregateGroup& group : groups_) {
          const auto* node = group.keys[k].get_if<core::NodeValue>();
          if (node == nullptr) continue;
          if (const core::NodeValue* read = values.find(node->id)) group.keys[k] = core::RuntimeValue(*read);
        }
        continue;
      }
      auto read = read_whole_nodes(run_.w.snapshot(), ascending, run_.pipe.vars[spec_.keys[k].index].label);
      if (!read.ok()) return std::move(read).error();
      const std::vector<std::optional<core::NodeValue>>& values = read.value();
      for (walker::AggregateGroup& group : groups_) {
        const auto* node = group.keys[k].get_if<core::NodeValue>();
        if (node == nullptr) continue;
        const size_t at = static_cast<size_t>(std::lower_bound(ascending.begin(), ascending.end(), node->id) -
                                              ascending.begin());
        if (values[at]) group.keys[k] = core::RuntimeValue(*values[at]);
      }
    }
    return std::nullopt;
  }

  // Row i's value when it is an Integer.
  static const int64_t* integer_at(const Vec& v, uint32_t i) {
    if (v.kind == VecKind::kInt) return v.nulls[i] == 0 ? &v.ints[i] : nullptr;
    return v.kind == VecKind::kAny ? v.any[i].get_if<int64_t>() : nullptr;
  }

  // The key text of a variable's identity at row i.
  static void append_identity(std::string& out, const BatchData& batch, size_t var, uint32_t i) {
    if (batch.binds_relationship(var)) {
      const RelRow& rel = batch.rel_at(var, i);
      out += 'R';
      const uint32_t size = static_cast<uint32_t>(rel.type->size());
      out.append(reinterpret_cast<const char*>(&size), 4);
      out += *rel.type;
      out.append(reinterpret_cast<const char*>(rel.src.bytes().data()), core::NodeId::kSize);
      out.append(reinterpret_cast<const char*>(rel.dst.bytes().data()), core::NodeId::kSize);
      return;
    }
    out += 'N';
    out.append(reinterpret_cast<const char*>(batch.id_at(var, i).bytes().data()), core::NodeId::kSize);
  }

  // A variable's identity at row i as a value (read whole at the end).
  static core::RuntimeValue identity(const BatchData& batch, size_t var, uint32_t i) {
    if (batch.binds_relationship(var)) {
      const RelRow& rel = batch.rel_at(var, i);
      return core::RuntimeValue(core::RelValue{*rel.type, rel.src, rel.dst, {}});
    }
    core::NodeValue node;
    node.id = batch.id_at(var, i);
    return core::RuntimeValue(std::move(node));
  }

  // Folds aggregate `a` over the selected rows.
  std::optional<ExecError> fold(size_t a, BatchData& batch, const Selection& sel) {
    // count() of an optional step's variable: the rows that bind it.
    const bool matched = !spec_.counts_matched.empty() && spec_.counts_matched[a] != 0;
    if (counts_only_) {
      std::vector<uint64_t>& counts = counts_[a];
      if (matched) {
        for (uint32_t i : sel) counts[gid_[i]] += batch.matched(i);
      } else {
        for (uint32_t i : sel) counts[gid_[i]] += batch.weight(i);
      }
      return std::nullopt;
    }
    const std::optional<BExpr>& argument = spec_.arguments[a];
    const bool weighted = batch.weighted();
    if (!spec_.carried.empty() && spec_.carried[a]) {
      // Folded below per row: each row's partial state, as often as the
      // row stood before the count.
      const CarriedStates* carried = batch.carried();
      if (carried == nullptr) return ExecError::runtime("an aggregate's partial states were not carried");
      const size_t k = *spec_.carried[a];
      for (uint32_t i : sel) {
        if (carried->states[i] != nullptr) groups_[gid_[i]].states[a].merge((*carried->states[i])[k], carried->times[i]);
      }
      return std::nullopt;
    }
    if (!argument || (argument->kind == BKind::kNodePresent && !op_.aggregates[a].distinct)) {
      // count(*), or count() of a variable, null only where an optional
      // step counted the row.
      auto rows_of = [&](uint32_t i) { return matched ? batch.matched(i) : batch.weight(i); };
      if (op_.keys.empty()) {
        uint64_t rows = 0;
        for (uint32_t i : sel) rows += rows_of(i);
        groups_[0].states[a].add_present_rows(rows);
      } else {
        for (uint32_t i : sel) groups_[gid_[i]].states[a].add_present_rows(rows_of(i));
      }
      return std::nullopt;
    }
    const plan::AggregateEntry& entry = op_.aggregates[a];
    if (entry.distinct && entry.function != plan::AggregateFunction::kMin &&
        entry.function != plan::AggregateFunction::kMax) {
      return fold_distinct(a, batch, sel);
    }
    const auto& scope = run_.pipe.sink_names;
    if (argument->kind == BKind::kNodePresent) {
      // count(DISTINCT v): the variables' identities.
      value_ = batch.identity_vec(argument->index, sel);
    } else if (auto failed = eval_or_rows(*argument, *entry.argument, batch, sel, scope, run_.ctx, value_)) {
      return failed;
    }
    const bool grows = entry.function == plan::AggregateFunction::kCollect;
    if (weighted) {
      for (uint32_t i : sel) {
        if (value_.null_at(i)) continue;
        core::RuntimeValue v = value_.value_at(i);
        if (grows) {
          if (auto refused = held_.grow(estimate_value_bytes(v) * batch.weight(i))) return refused;
        }
        groups_[gid_[i]].states[a].add_repeated(v, batch.weight(i));
      }
      return std::nullopt;
    }
    switch (value_.kind) {
      case VecKind::kNull: break;
      case VecKind::kInt:
        if (!grows) {
          for (uint32_t i : sel) {
            if (value_.nulls[i] == 0) groups_[gid_[i]].states[a].add_integer(value_.ints[i]);
          }
          break;
        }
        [[fallthrough]];
      case VecKind::kFloat:
        if (value_.kind == VecKind::kFloat && !grows) {
          for (uint32_t i : sel) {
            if (value_.nulls[i] == 0) groups_[gid_[i]].states[a].add_float(value_.floats[i]);
          }
          break;
        }
        [[fallthrough]];
      default:
        for (uint32_t i : sel) {
          if (value_.null_at(i)) continue;
          core::RuntimeValue v = value_.value_at(i);
          if (grows) {
            if (auto refused = held_.grow(estimate_value_bytes(v))) return refused;
          }
          groups_[gid_[i]].states[a].add(std::move(v));
        }
        break;
    }
    return std::nullopt;
  }

  // Folds DISTINCT aggregate `a` over the selected rows: each group takes
  // a value the first time it meets it, once whatever the row's weight.
  std::optional<ExecError> fold_distinct(size_t a, BatchData& batch, const Selection& sel) {
    const BExpr& argument = *spec_.arguments[a];
    const plan::AggregateEntry& entry = op_.aggregates[a];
    DistinctPairs& seen = distinct_[a];
    const uint64_t held_before = seen.bytes();
    uint64_t bytes = 0;
    const bool counts = entry.function == plan::AggregateFunction::kCount;
    // A value met first: counted, or folded as it is.
    auto take = [&](uint32_t i) {
      walker::AggregateState& state = groups_[gid_[i]].states[a];
      if (counts) {
        state.add_present_rows(1);
        return;
      }
      core::RuntimeValue v = value_.value_at(i);
      bytes += estimate_value_bytes(v);
      state.add(std::move(v));
    };
    // The pairs of the rows with a value, then their probes at once.
    pair_keys_.clear();
    pair_rows_.clear();
    auto add = [&](uint32_t i, const DistinctPairs::Key& key) {
      pair_keys_.push_back(key);
      pair_rows_.push_back(i);
    };
    if (!spec_.distinct_bits.empty() && spec_.distinct_bits[a] != 0 && !bits_[a].drained()) {
      NodeBits& bits = bits_[a];
      const size_t var = argument.index;
      const storage::ProjectedNodes* scan = batch.scan_of(var);
      if (bits.takes(scan)) {
        if (!bits.started()) {
          if (auto refused = held_.grow(bits.start(scan))) return refused;
          core::profile::record("batch::aggregate.distinct_bits", 0);
        }
        uint64_t fresh = 0;
        for (uint32_t i : sel) fresh += bits.insert(batch.scan_place(var, i)) ? 1 : 0;
        groups_[0].states[a].add_present_rows(fresh);
        return std::nullopt;
      }
      // Rows numbered otherwise: the nodes met so far go into the pairs.
      bits.drain([&](const core::NodeId& id) { seen.insert(DistinctPairs::node_key(0, id)); });
    }
    if (argument.kind == BKind::kNodePresent && counts && !run_.pipe.vars[argument.index].relationship) {
      for (uint32_t i : sel) add(i, DistinctPairs::node_key(gid_[i], batch.id_at(argument.index, i)));
    } else {
      if (argument.kind == BKind::kNodePresent) {
        value_ = batch.identity_vec(argument.index, sel);
      } else if (auto failed = eval_or_rows(argument, *entry.argument, batch, sel, run_.pipe.sink_names, run_.ctx,
                                            value_)) {
        return failed;
      }
      const Vec& v = value_;
      for (uint32_t i : sel) {
        if (v.null_at(i)) continue;
        switch (v.kind) {
          case VecKind::kInt: add(i, DistinctPairs::int_key(gid_[i], v.ints[i])); break;
          case VecKind::kFloat: add(i, DistinctPairs::float_key(gid_[i], v.floats[i])); break;
          case VecKind::kBool: add(i, DistinctPairs::bool_key(gid_[i], v.bools[i] != 0)); break;
          case VecKind::kString: add(i, seen.string_key(gid_[i], v.strings[i])); break;
          default: add(i, seen.value_key_of(gid_[i], v.any[i])); break;
        }
      }
    }
    seen.insert_all(pair_keys_, fresh_);
    for (size_t k = 0; k < pair_rows_.size(); ++k) {
      if (fresh_[k] != 0) take(pair_rows_[k]);
    }
    return held_.grow(bytes + (seen.bytes() - held_before));
  }

  PipelineRun& run_;
  const AggregateSink& spec_;
  const plan::Aggregate& op_;
  HeldMemory held_;
  // Per aggregate: the pairs met, for a DISTINCT one; a batch's pairs,
  // their rows and whether each was new.
  std::vector<DistinctPairs> distinct_;
  std::vector<NodeBits> bits_;  // per aggregate keeping its distinct nodes as bits
  std::vector<DistinctPairs::Key> pair_keys_;
  std::vector<uint32_t> pair_rows_;
  std::vector<uint8_t> fresh_;
  std::vector<walker::AggregateGroup> groups_;
  // Counting groups of one node: the nodes, and per aggregate the counts.
  bool counts_only_ = false;
  std::vector<core::NodeId> node_keys_;
  std::vector<std::vector<uint64_t>> counts_;
  GroupIndex index_;
  core::IdIndex by_node_;
  std::unordered_map<int64_t, uint32_t> by_integer_;
  static constexpr size_t kMaxPointers = 1 << 16;
  std::unordered_map<const core::PropertyValue*, uint32_t> by_pointer_;
  static constexpr uint64_t kPointerTrial = 8192;
  uint64_t pointer_probes_ = 0;
  uint64_t pointer_hits_ = 0;
  bool pointers_dropped_ = false;
  std::vector<uint32_t> gid_;
  std::vector<Vec> keys_;
  Vec value_;
  std::string text_;
};

}  // namespace

std::unique_ptr<Sink> make_aggregate_sink(PipelineRun& run, double estimated_groups) {
  return std::make_unique<AggregateSinkImpl>(run, estimated_groups);
}

}  // namespace velkor::query::batch
