// The streamed aggregation: an Aggregate over a one-hop Expand, with any
// Filters between them, folds each expanded row into its group as the
// expansion makes it. A whole-graph expansion makes millions of rows, which
// the operators one after the other would hold all at once (and the memory
// guard would refuse); here they pass a few thousand at a time.
//
// The groups and values are those of aggregate(): rows reach each group's
// AggregateState in row order, and the groups come out in key-text order.
// The row cap counts the expanded rows as the Expand's frame would. Any
// failure but the deadline's makes this path step back, so that the
// operators run one after the other and report what they report.
#include <map>
#include <string>
#include <vector>

#include "query/exec/limits.h"
#include "query/exec/value_key.h"
#include "query/exec/walker/aggregate_state.h"
#include "query/exec/walker/run.h"

namespace velkor::query::walker {
namespace {

class StreamedGroups {
 public:
  StreamedGroups(Walker& w, const plan::Aggregate& op) : w_(w), op_(op) {}

  // Folds one row into its group; false when a key or argument fails.
  bool fold(const Row& row) {
    std::vector<core::RuntimeValue> keys;
    keys.reserve(op_.keys.size());
    text_.clear();
    for (const plan::GroupKey& key : op_.keys) {
      auto value = evaluate(key.expression, row, w_.eval());
      if (!value.ok()) return false;
      append_value_key(text_, value.value());
      text_ += '|';
      keys.push_back(std::move(value).value());
    }
    auto it = groups_.find(text_);
    if (it == groups_.end()) {
      it = groups_.emplace(text_, AggregateGroup::fresh(op_)).first;
      it->second.keys = std::move(keys);
    }
    AggregateGroup& group = it->second;
    for (size_t a = 0; a < op_.aggregates.size(); ++a) {
      const plan::AggregateEntry& entry = op_.aggregates[a];
      if (!entry.argument) {
        group.states[a].add_row();
        continue;
      }
      auto value = evaluate(*entry.argument, row, w_.eval());
      if (!value.ok()) return false;
      group.states[a].add(std::move(value).value());
    }
    return true;
  }

  RowsResult finish() {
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
  Walker& w_;
  const plan::Aggregate& op_;
  std::map<std::string, AggregateGroup> groups_;
  std::string text_;
};

}  // namespace

std::optional<RowsResult> stream_aggregate(Walker& w, const plan::Aggregate& op, const Row* outer) {
  std::vector<const plan::Filter*> filters;  // the highest first
  const auto* expand_op = under_filters(*op.input, filters).as<plan::Expand>();
  if (expand_op == nullptr || !expand_streams(w, *expand_op)) return std::nullopt;
  // The uniqueness Filter of the expansion's step is the expansion's own
  // test here.
  std::optional<std::vector<std::string>> apart;
  if (!filters.empty()) apart = kept_apart_from(*filters.back(), *expand_op);
  if (apart) filters.pop_back();

  // The frames of the Filters and the Expand, then the Expand's input.
  if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));
  auto sources = w.run(*expand_op->input, outer);
  if (!sources.ok()) return RowsResult(core::Err(std::move(sources).error()));

  StreamedGroups groups(w, op);
  uint64_t expanded = 0;
  const ExecError stop_streaming = ExecError::runtime("streamed aggregation stepped back");
  RowSink sink = [&](Rows& rows) -> std::optional<ExecError> {
    expanded += rows.size();
    if (exceeds_row_cap(expanded)) return stop_streaming;
    Rows kept = std::move(rows);
    for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
      auto filtered = filter(w, **it, std::move(kept));
      if (!filtered.ok()) return stop_streaming;
      kept = std::move(filtered).value();
    }
    for (const Row& row : kept) {
      if (!groups.fold(row)) return stop_streaming;
    }
    return std::nullopt;
  };
  if (expand_streamed(w, *expand_op, std::move(sources).value(), sink, apart ? &*apart : nullptr)) {
    // Every other failure is the operators' to report.
    if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));
    return std::nullopt;
  }
  return groups.finish();
}

}  // namespace velkor::query::walker
