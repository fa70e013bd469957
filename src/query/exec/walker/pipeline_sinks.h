// File: query/exec/walker/pipeline_sinks.h
//
// The tops of a streaming pipeline (pipeline.h): what each does with the
// rows reaching it, holding only what it must and charging that to the
// statement's memory account. Internal to pipeline.cc.
#pragma once

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "query/exec/limits.h"
#include "query/exec/sort_keys.h"
#include "query/exec/unwind_elements.h"
#include "query/exec/value_key.h"
#include "query/exec/value_semantics.h"
#include "query/exec/walker/aggregate_state.h"
#include "query/exec/walker/run.h"

namespace velkor::query::walker::pipeline_sinks {

// What a top does with the rows reaching it.
class Sink {
 public:
  virtual ~Sink() = default;
  // Takes the rows (in chain order); a failure ends the pipeline.
  virtual std::optional<ExecError> take(Rows& rows) = 0;
  // Whether the top has all it wants (the input may stop).
  virtual bool satisfied() const { return false; }
  virtual RowsResult finish() = 0;
  // Whether the top may take the rows an UNWIND just below it makes
  // without their being made (fold_unwound).
  virtual bool folds_unwound() const { return false; }
  // Takes the rows that `row` with `alias` bound to each of `elements` in
  // turn would make, as take() would take them; nothing when the top
  // cannot (the rows are then made), else the failure or none.
  virtual std::optional<std::optional<ExecError>> fold_unwound(const Row&, std::string_view, UnwindElements&) {
    return std::nullopt;
  }
};

// The statement's memory account as a top charges it.
class Held {
 public:
  explicit Held(std::string_view what) : what_(what) {}
  // Charges `bytes`; the memory guard's failure when the account is over it.
  std::optional<ExecError> grow(uint64_t bytes) {
    if (!charge_.grow(bytes)) return std::nullopt;
    return ExecError::runtime("query exceeded its memory guard of " + std::to_string(current_memory_guard()) +
                              " bytes (`" + std::string(what_) + "` would hold about " +
                              std::to_string(accounted_memory()) + " bytes of rows)");
  }

 private:
  std::string_view what_;
  MemoryCharge charge_;
};

// The statement's result: every row, in order.
class CollectSink final : public Sink {
 public:
  explicit CollectSink(std::string_view what) : held_(what) {}
  std::optional<ExecError> take(Rows& rows) override {
    if (auto refused = held_.grow(estimate_rows_bytes(rows))) return refused;
    if (rows_.empty()) {
      rows_ = std::move(rows);
      return std::nullopt;
    }
    rows_.insert(rows_.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    return std::nullopt;
  }
  RowsResult finish() override { return std::move(rows_); }

 private:
  Held held_;
  Rows rows_;
};

// LIMIT without ordering: rows SKIP onwards until LIMIT of them.
class LimitSink final : public Sink {
 public:
  LimitSink(uint64_t skip, uint64_t limit) : skip_(skip), limit_(limit), held_("TopN") {}
  std::optional<ExecError> take(Rows& rows) override {
    for (Row& row : rows) {
      if (satisfied()) break;
      if (skipped_ < skip_) {
        ++skipped_;
        continue;
      }
      if (auto refused = held_.grow(estimate_row_bytes(row))) return refused;
      rows_.push_back(std::move(row));
    }
    return std::nullopt;
  }
  bool satisfied() const override { return rows_.size() >= limit_; }
  RowsResult finish() override { return std::move(rows_); }

 private:
  uint64_t skip_;
  uint64_t limit_;
  uint64_t skipped_ = 0;
  Held held_;
  Rows rows_;
};

// ORDER BY with a small SKIP + LIMIT: the leading rows in a bounded heap
// ranked by (keys, arrival), which gives the rows and order of a stable
// sort since that order is strict and total.
class HeapSink final : public Sink {
 public:
  HeapSink(Walker& w, const plan::TopN& op, uint64_t skip, uint64_t limit)
      : w_(w), items_(op.sort_items), skip_(skip), limit_(limit), wanted_(rows_wanted(skip, limit)), held_("TopN") {}

  std::optional<ExecError> take(Rows& rows) override {
    std::vector<core::RuntimeValue> keys(items_.size());
    StopPoll poll;
    for (Row& row : rows) {
      if (auto stop = poll.step()) return stop;
      for (size_t i = 0; i < items_.size(); ++i) {
        auto value = evaluate(items_[i].expression, row, w_.eval());
        if (!value.ok()) return exec_error_from_eval(value.error());
        keys[i] = std::move(value).value();
      }
      const uint64_t arrival = arrived_++;
      if (heap_.size() < wanted_) {
        if (auto refused = held_.grow(estimate_row_bytes(row) + 64 * keys.size())) return refused;
        slots_.push_back(Slot{keys, std::move(row), arrival});
        heap_.push_back(slots_.size() - 1);
        std::push_heap(heap_.begin(), heap_.end(), less());
      } else if (wanted_ != 0 && compare_sort_keys(keys, slots_[heap_.front()].keys, items_) < 0) {
        // A later row displaces the worst kept only with strictly smaller keys.
        std::pop_heap(heap_.begin(), heap_.end(), less());
        Slot& slot = slots_[heap_.back()];
        slot = Slot{keys, std::move(row), arrival};
        std::push_heap(heap_.begin(), heap_.end(), less());
      }
    }
    return std::nullopt;
  }

  RowsResult finish() override {
    // Fewer than two rows are not ranked, and then their keys are not
    // evaluated: the operators one after the other report none of their
    // failures, which this top would have stepped back on already.
    std::sort_heap(heap_.begin(), heap_.end(), less());
    Rows out;
    for (const size_t slot : page_span(std::span<const size_t>(heap_), skip_, limit_)) {
      out.push_back(std::move(slots_[slot].row));
    }
    return out;
  }

 private:
  struct Slot {
    std::vector<core::RuntimeValue> keys;
    Row row;
    uint64_t arrival;
  };
  struct Less {
    const HeapSink* sink;
    bool operator()(size_t x, size_t y) const {
      const int c = compare_sort_keys(sink->slots_[x].keys, sink->slots_[y].keys, sink->items_);
      return c != 0 ? c < 0 : sink->slots_[x].arrival < sink->slots_[y].arrival;
    }
  };
  Less less() const { return Less{this}; }

  Walker& w_;
  const std::vector<plan::SortItem>& items_;
  uint64_t skip_;
  uint64_t limit_;
  uint64_t wanted_;
  uint64_t arrived_ = 0;
  Held held_;
  std::vector<Slot> slots_;
  std::vector<size_t> heap_;
};

// ORDER BY over many rows: the rows held, then sorted and paged.
class SortSink final : public Sink {
 public:
  SortSink(Walker& w, const plan::TopN& op, uint64_t skip, uint64_t limit)
      : w_(w), op_(op), skip_(skip), limit_(limit), held_("TopN") {}
  std::optional<ExecError> take(Rows& rows) override {
    if (auto refused = held_.grow(estimate_rows_bytes(rows))) return refused;
    rows_.insert(rows_.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    return std::nullopt;
  }
  RowsResult finish() override { return sort_and_page(w_, op_.sort_items, std::move(rows_), skip_, limit_); }

 private:
  Walker& w_;
  const plan::TopN& op_;
  uint64_t skip_;
  uint64_t limit_;
  Held held_;
  Rows rows_;
};

// DISTINCT: each row kept unless identical to one kept before; the kept
// rows come out by key text, then in arrival order, as distinct_rows
// gives them.
class DistinctSink final : public Sink {
 public:
  explicit DistinctSink(std::string_view what) : held_(what) {}
  std::optional<ExecError> take(Rows& rows) override {
    StopPoll poll;
    for (Row& row : rows) {
      if (auto stop = poll.step()) return stop;
      std::string key = row_key(row);
      auto [it, inserted] = groups_.try_emplace(std::move(key));
      std::vector<Row>& kept = it->second;
      bool duplicate = false;
      for (size_t k = 0; k < kept.size() && !duplicate; ++k) duplicate = rows_identical(kept[k], row);
      if (duplicate) continue;
      if (auto refused = held_.grow(estimate_row_bytes(row) + (inserted ? it->first.size() + 96 : 0))) {
        return refused;
      }
      kept.push_back(std::move(row));
    }
    return std::nullopt;
  }
  RowsResult finish() override {
    Rows out;
    for (auto& [key, kept] : groups_) {
      for (Row& row : kept) out.push_back(std::move(row));
    }
    return out;
  }

 private:
  Held held_;
  std::map<std::string, std::vector<Row>> groups_;
};

// Aggregate: each row folded into its group as it comes; the groups come
// out in key-text order, as aggregate() gives them.
class AggregateSink final : public Sink {
 public:
  AggregateSink(Walker& w, const plan::Aggregate& op) : w_(w), op_(op), held_("Aggregate") {
    for (const plan::AggregateEntry& entry : op.aggregates) {
      grows_.push_back(entry.distinct || entry.function == plan::AggregateFunction::kCollect);
    }
  }

  std::optional<ExecError> take(Rows& rows) override {
    StopPoll poll;
    std::vector<core::RuntimeValue> keys;
    for (const Row& row : rows) {
      if (auto stop = poll.step()) return stop;
      keys.clear();
      text_.clear();
      for (const plan::GroupKey& key : op_.keys) {
        auto value = evaluate(key.expression, row, w_.eval());
        if (!value.ok()) return exec_error_from_eval(value.error());
        append_value_key(text_, value.value());
        text_ += '|';
        keys.push_back(std::move(value).value());
      }
      AggregateGroup* found = nullptr;
      if (auto refused = group_of(keys, found)) return refused;
      AggregateGroup& group = *found;
      for (size_t a = 0; a < op_.aggregates.size(); ++a) {
        const plan::AggregateEntry& entry = op_.aggregates[a];
        if (!entry.argument) {
          group.states[a].add_row();
          continue;
        }
        auto value = evaluate(*entry.argument, row, w_.eval());
        if (!value.ok()) return exec_error_from_eval(value.error());
        // A collected or distinct value may be kept: charged as if it were.
        if (grows_[a]) {
          if (auto refused = held_.grow(estimate_value_bytes(value.value()))) return refused;
        }
        group.states[a].add(std::move(value).value());
      }
    }
    return std::nullopt;
  }

  // Without group keys, an argument that is a variable has the same value
  // in each unwound row: the element when it is the alias, else the
  // row's.
  bool folds_unwound() const override {
    if (!op_.keys.empty()) return false;
    for (const plan::AggregateEntry& entry : op_.aggregates) {
      if (entry.argument && entry.argument->as<VariableExpr>() == nullptr) return false;
    }
    return true;
  }

  std::optional<std::optional<ExecError>> fold_unwound(const Row& row, std::string_view alias,
                                                       UnwindElements& elements) override {
    // Per aggregate: the row's value, or null for the element (or none).
    std::vector<const core::RuntimeValue*> fixed(op_.aggregates.size(), nullptr);
    for (size_t a = 0; a < op_.aggregates.size(); ++a) {
      if (!op_.aggregates[a].argument) continue;
      const std::string& name = op_.aggregates[a].argument->as<VariableExpr>()->name.text;
      if (name == alias) continue;
      auto it = row.find(name);
      if (it == row.end()) return std::nullopt;  // the rows report it
      fixed[a] = &it->second;
    }
    const uint64_t count = elements.size();
    if (count == 0) return std::optional<ExecError>();
    text_.clear();
    std::vector<core::RuntimeValue> keys;
    AggregateGroup* group = nullptr;
    if (auto refused = group_of(keys, group)) return refused;
    const IntegerRange* range = elements.range();
    // Aggregates that take the elements' values one by one; the others
    // take what those values come to at once.
    std::vector<size_t> per_element;
    for (size_t a = 0; a < op_.aggregates.size(); ++a) {
      const plan::AggregateEntry& entry = op_.aggregates[a];
      AggregateState& state = group->states[a];
      const bool extreme = entry.function == plan::AggregateFunction::kMin ||
                           entry.function == plan::AggregateFunction::kMax;
      const bool plain_count = entry.function == plan::AggregateFunction::kCount && !entry.distinct;
      if (!entry.argument) {
        state.add_rows(count);
      } else if (fixed[a] != nullptr && (extreme || entry.distinct)) {
        // A value repeated changes neither an extreme nor a distinct set.
        if (grows_[a]) {
          if (auto refused = held_.grow(estimate_value_bytes(*fixed[a]))) return refused;
        }
        state.add(*fixed[a]);
      } else if (fixed[a] != nullptr && plain_count) {
        if (!fixed[a]->is_null()) state.add_present_rows(count);
      } else if (range != nullptr && plain_count) {
        state.add_present_rows(count);
      } else if (range != nullptr && extreme) {
        // Integers in order: the extremes are at the ends.
        state.add(core::RuntimeValue{range->at(0)});
        state.add(core::RuntimeValue{range->at(count - 1)});
      } else {
        per_element.push_back(a);
      }
    }
    StopPoll poll;
    for (uint64_t i = 0; i < count && !per_element.empty(); ++i) {
      if (auto stop = poll.step()) return stop;
      const core::RuntimeValue element = elements.take(i);
      for (size_t a : per_element) {
        const core::RuntimeValue& value = fixed[a] != nullptr ? *fixed[a] : element;
        if (grows_[a]) {
          if (auto refused = held_.grow(estimate_value_bytes(value))) return refused;
        }
        group->states[a].add(value);
      }
    }
    return std::optional<ExecError>();
  }

  RowsResult finish() override {
    if (op_.keys.empty() && groups_.empty()) groups_.emplace(std::string(), AggregateGroup::fresh(op_));
    Rows out;
    out.reserve(groups_.size());
    for (auto& [text, group] : groups_) {
      VELKOR_ASSIGN_OR_RETURN(Row row, group.finish(op_));
      out.push_back(std::move(row));
    }
    return out;
  }

 private:
  // The group of key text text_ and key values `keys` (taken when the
  // group is new), charged when it is made.
  std::optional<ExecError> group_of(std::vector<core::RuntimeValue>& keys, AggregateGroup*& out) {
    auto it = groups_.find(text_);
    if (it == groups_.end()) {
      uint64_t bytes = 96 + 2 * text_.size() + 160 * op_.aggregates.size();
      for (const core::RuntimeValue& key : keys) bytes += estimate_value_bytes(key);
      if (auto refused = held_.grow(bytes)) return refused;
      it = groups_.emplace(text_, AggregateGroup::fresh(op_)).first;
      it->second.keys = std::move(keys);
      keys = {};
    }
    out = &it->second;
    return std::nullopt;
  }

  Walker& w_;
  const plan::Aggregate& op_;
  Held held_;
  std::vector<bool> grows_;
  std::map<std::string, AggregateGroup> groups_;
  std::string text_;
};

}  // namespace velkor::query::walker::pipeline_sinks
