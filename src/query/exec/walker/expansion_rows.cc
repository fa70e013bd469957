// One hop for many input rows together, and the rows a level makes.
#include "query/exec/walker/expansion.h"

namespace velkor::query::walker::expand_detail {

// Expands one hop for many input rows at a time, so that neighbour lists and partner nodes are
// fetched once per batch rather than once per row. Rows become frontier entries, a full batch runs
// through run_level as a single level of depth 1, and rows not yet flushed are returned. Within
// that level, apart_keys and is_apart drop relationships the row already binds, and partner_node
// supplies each partner's value. Input rows are moved into the batch, so the input is consumed.
RowsResult Expansion::run_rows(Rows input) {
  if (op_.optional) core::profile::record("walker::optional_expand.rows_together", 0);
  Rows out;
  auto made = [&] { return counting_ ? counted_ : streamed_ + out.size(); };
  std::vector<Entry> batch;
  const size_t per_batch = with_properties_ ? kRowsPerBatchWithProperties
                           : partner_tests_ ? kRowsPerBatchTested
                                            : kRowsPerBatch;
  batch.reserve(std::min(input.size(), per_batch));
  auto run_batch = [&]() -> std::optional<ExecError> {
    if (batch.empty()) return std::nullopt;
    std::vector<Entry> next;
    bool emitted = false;
    // Passing 0 for the frontier's bytes makes run_level estimate them from the first entry, which
    // is why an empty batch must return earlier. The level's end is not constrained to a bound
    // target.
    auto failed = run_level(batch, 0, 1, std::nullopt, nullptr, next, out, emitted);
    batch.clear();
    return failed;
  };
  for (Row& row : input) {
    if (auto stop = deadline_error()) return core::Err(std::move(*stop));
    auto source_it = row.find(op_.source);
    if (source_it != row.end() && source_it->second.is_null()) {
      // A null source matches nothing: an optional hop gives its row once
      // with nulls, after the rows before it.
      if (op_.optional) {
        if (auto failed = run_batch()) return core::Err(std::move(*failed));
        out.push_back(null_row(row));
      }
      continue;
    }
    const core::NodeValue* source =
        source_it == row.end() ? nullptr : source_it->second.get_if<core::NodeValue>();
    if (source == nullptr) {
      // The rows before it come first, as they would row by row.
      if (auto failed = run_batch()) return core::Err(std::move(*failed));
      // Rows made by earlier sources may already exceed the cap, and that error takes precedence
      // over the bad source.
      if (exceeds_row_cap(made())) return core::Err(ExecError::row_cap(*current_row_cap()));
      return core::Err(ExecError::runtime("Expand source `" + op_.source + "` is not a Node"));
    }
    core::RuntimeList path = op_.path_variable ? core::RuntimeList{*source} : core::RuntimeList{};
    // `source` points into `row`, so the path and id are copied out before the row is moved.
    core::NodeId id = source->id;
    batch.push_back(Entry{std::move(path), id, std::move(row), {}});
    if (batch.size() < per_batch) continue;
    if (auto failed = run_batch()) return core::Err(std::move(*failed));
    if (exceeds_row_cap(made())) return core::Err(ExecError::row_cap(*current_row_cap()));
  }
  if (auto failed = run_batch()) return core::Err(std::move(*failed));
  held_.release_all();
  // Counted matches never enter `out`, so the total including the last, partly filled batch is
  // checked here.
  if (counting_ && exceeds_row_cap(counted_)) return core::Err(ExecError::row_cap(*current_row_cap()));
  if (auto failed = flush(out)) return core::Err(std::move(*failed));
  return out;
}

// Collects keys from variables bound to a relationship, a list or a path. Values that are not
// relationships, such as a path's nodes or a null, add nothing, and neither does a name missing
// from the row.
std::vector<RelKey> Expansion::apart_keys(const Row& row) const {
  std::vector<RelKey> keys;
  auto add = [&keys](const core::RuntimeValue& value) {
    if (const auto* rel = value.get_if<core::RelValue>()) keys.push_back(RelKey{rel->edge_type, rel->src, rel->dst});
  };
  for (const std::string& name : apart_names_) {
    auto it = row.find(name);
    if (it == row.end()) continue;
    const core::RuntimeList* elements = nullptr;
    if (const auto* path = it->second.get_if<core::Path>()) elements = &path->elements;
    if (const auto* list = it->second.get_if<core::RuntimeList>()) elements = list;
    if (elements == nullptr) {
      add(it->second);
      continue;
    }
    for (const core::RuntimeValue& element : *elements) add(element);
  }
  return keys;
}

bool Expansion::is_apart(const LevelLists& lists, size_t k, const core::NodeId& current,
                         const std::vector<RelKey>& apart) {
  for (const RelKey& key : apart) {
    if (with_properties_) {
      const storage::EdgeRecord& record = lists.records[k];
      if (key.src == record.src && key.dst == record.dst && key.type == record.edge_type) return true;
      continue;
    }
    // A hop stores only the partner, so the stored direction is rebuilt: at B, an incoming hop
    // from A compares as A to B.
    const Hop& hop = lists.hops[k];
    const core::NodeId& src = hop.incoming ? hop.partner : current;
    const core::NodeId& dst = hop.incoming ? current : hop.partner;
    if (key.src == src && key.dst == dst && key.type == types()[hop.type]) return true;
  }
  return false;
}

const core::NodeValue* Expansion::partner_node(const core::NodeId& id) const {
  if (bound_by_id_) {
    if (present_.find(id) == core::IdIndex::kMissing) return nullptr;
    // This one node is overwritten by each call, so a returned pointer holds only until the next.
    // It carries the id and the target labels, which lets the label test pass, but no properties.
    bound_node_ = core::NodeValue();
    bound_node_.id = id;
    for (const std::string& label : op_.target_labels) bound_node_.labels.insert(label);
    return &bound_node_;
  }
  if (partner_names_) return partner_values_.find(id);
  std::optional<size_t> at = nodes_.position(id);
  if (!at || !nodes_.at(*at)) return nullptr;
  // A partner met by many relationships is converted once.
  std::optional<core::NodeValue>& value = values_[*at];
  if (!value) value = node_value(*nodes_.at(*at));
  return &*value;
}

// True when every variable found is `name`, so an expression without variables also passes. Calls,
// subqueries, patterns and stars are refused outright, whatever they read.
bool Expansion::reads_only(const Expr& expr, const std::string& name) {
  switch (expr.kind()) {
    case ExprKind::kVariable:
      return expr.as<VariableExpr>()->name.text == name;
    case ExprKind::kFunctionCall:
    case ExprKind::kExistsPattern:
    case ExprKind::kExistsSubquery:
    case ExprKind::kPatternComprehension:
    case ExprKind::kStar:
      return false;
    default: {
      bool only = true;
      for_each_child(expr, [&](const Expr& child) { only = only && reads_only(child, name); });
      return only;
    }
  }
}

}  // namespace velkor::query::walker::expand_detail
