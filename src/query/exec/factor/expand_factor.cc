// Expand and OptionalExpand in the factorised executor: each input leaf is
// expanded by the row executor's expansion (so walks, relationship
// uniqueness, property tests, optional rows and shortest paths are exactly
// the row executor's), given only the bindings the expansion reads; each
// resulting row becomes one child of the leaf holding just the new
// bindings (relationship, target, path). The leaf's other bindings stay
// shared by all its children instead of being copied into every row.
#include <algorithm>
#include <unordered_map>

#include "core/profile.h"
#include "query/exec/factor/factor_ops.h"
#include "query/exec/limits.h"

namespace velkor::query::walker {
namespace {

// The names the property tests read; the source and a bound target are
// added by the caller.
std::optional<plan::NameSet> test_reads(const plan::Expand& op) {
  std::vector<const Expr*> exprs;
  for (const plan::PropertyEquality& test : op.rel_properties) exprs.push_back(&test.value);
  for (const plan::PropertyEquality& test : op.target_properties) exprs.push_back(&test.value);
  return names_read_by(exprs);
}

// Whether the expansion reads nothing of its source node but the id: no
// zero-length match or path that would carry the node itself, and no
// property test that reads it. Then the source is handed over without its
// labels and properties, which would otherwise be copied into every row.
bool reads_source_id_only(const plan::Expand& op, const std::optional<plan::NameSet>& tests) {
  const bool zero_length = op.range && (op.range->min == 0 || op.range->min_parameter);
  return !zero_length && !op.path_variable && op.shortest == plan::ShortestMode::kNone && tests &&
         !tests->contains(op.source);
}

struct NewBinding {
  std::string name;
  BindingName shared;
};

// The binding that carries an input row's leaf through a batch expansion.
// Its name holds a control byte, which no Cypher name the plan binds can.
const std::string kLeafName = std::string("\x01leaf");
constexpr size_t kLeavesPerBatch = 4096;

std::vector<Binding> take_fresh(Row& row, const std::vector<NewBinding>& fresh) {
  std::vector<Binding> bindings;
  bindings.reserve(fresh.size());
  for (const NewBinding& binding : fresh) {
    auto it = row.find(binding.name);
    if (it != row.end()) bindings.push_back(Binding{binding.shared, std::move(it->second)});
  }
  return bindings;
}

// Many leaves expanded by one expansion under `closing`: a level's
// partners are read together (and their nodes in one batch lookup, not
// leaf by leaf), and each closing node's partner list once per batch
// rather than once per leaf. Each input row carries its leaf's position,
// which its rows bring back.
TableResult expand_leaves_together(Walker& w, const plan::Expand& op, FactorizedTable table,
                                   const std::optional<plan::NameSet>& reads, const std::vector<NewBinding>& fresh,
                                   const plan::Expand* closing) {
  std::vector<uint32_t> leaves;
  for (size_t first = 0; first < table.leaves.size(); first += kLeavesPerBatch) {
    if (auto stop = deadline_error()) return core::Err(std::move(*stop));
    if (exceeds_row_cap(leaves.size())) return core::Err(ExecError::row_cap(*current_row_cap()));
    if (auto refused = table_limits_error(table, "Expand")) return core::Err(std::move(*refused));
    const size_t end = std::min(table.leaves.size(), first + kLeavesPerBatch);
    Rows input;
    input.reserve(end - first);
    for (size_t i = first; i < end; ++i) {
      Row row = read_row(table.nodes, table.leaves[i], reads);
      if (auto source = row.find(op.source); source != row.end()) {
        if (const auto* node = source->second.get_if<core::NodeValue>()) {
          source->second = core::NodeValue{node->id, {}, {}};
        }
      }
      row_bind(row, kLeafName, static_cast<int64_t>(i));
      input.push_back(std::move(row));
    }
    VELKOR_ASSIGN_OR_RETURN(Rows found, closing != nullptr ? expand_closing(w, op, std::move(input), *closing)
                                                           : expand(w, op, std::move(input), std::nullopt));
    for (Row& row : found) {
      auto at = row.find(kLeafName);
      const int64_t* position = at == row.end() ? nullptr : at->second.get_if<int64_t>();
      if (position == nullptr) return core::Err(ExecError::runtime("Expand lost the leaf of a row"));
      leaves.push_back(table.push_child(table.leaves[static_cast<size_t>(*position)], take_fresh(row, fresh)));
    }
  }
  table.leaves = std::move(leaves);
  return table;
}

}  // namespace

TableResult expand_factor(Walker& w, const plan::Expand& op, FactorizedTable table,
                          std::optional<uint64_t> budget, const plan::Expand* closing, bool together) {
  core::profile::ProfileSpan span("walker::execute_expand_factor");
  std::optional<plan::NameSet> reads = test_reads(op);
  const bool id_only = reads_source_id_only(op, reads);
  // When the source's id is all the expansion reads, every leaf with the
  // same source node gets the same children: they are expanded once and
  // copied to the other leaves (the shared sub-result that a walk over many
  // paths meets again and again at its inner nodes).
  const bool by_source = id_only && !op.target_bound && reads && reads->empty() && closing == nullptr;
  if (reads) {
    reads->insert(op.source);
    if (op.target_bound) reads->insert(op.target);
    if (closing != nullptr) reads->insert(closing->target);
  }
  std::vector<NewBinding> fresh;
  if (op.rel_variable) fresh.push_back({*op.rel_variable, make_binding_name(*op.rel_variable)});
  if (!op.target_bound) fresh.push_back({op.target, make_binding_name(op.target)});
  if (op.path_variable) fresh.push_back({*op.path_variable, make_binding_name(*op.path_variable)});

  // A closing step keeps few partners per leaf, so its leaves are expanded
  // in batches; other steps stay leaf by leaf, where a batch of hub leaves
  // would hold all their rows flat at once.
  if ((closing != nullptr || together) && id_only && !budget && expand_streams(w, op)) {
    return expand_leaves_together(w, op, std::move(table), reads, fresh, closing);
  }
  using Children = std::vector<std::vector<Binding>>;
  std::unordered_map<core::NodeId, Children> expanded;
  std::vector<uint32_t> leaves;
  for (size_t i = 0; i < table.leaves.size(); ++i) {
    const uint32_t leaf = table.leaves[i];
    if (auto stop = leaf_loop_error(i, leaves.size(), table, "Expand")) return core::Err(std::move(*stop));
    if (budget && leaves.size() >= *budget) break;
    Rows input;
    input.push_back(read_row(table.nodes, leaf, reads));
    std::optional<core::NodeId> source_id;
    if (id_only) {
      auto source = input.front().find(op.source);
      if (source != input.front().end()) {
        if (const auto* node = source->second.get_if<core::NodeValue>()) {
          source_id = node->id;
          source->second = core::NodeValue{node->id, {}, {}};
        }
      }
    }
    if (by_source && source_id) {
      if (auto seen = expanded.find(*source_id); seen != expanded.end()) {
        for (const std::vector<Binding>& bindings : seen->second) leaves.push_back(table.push_child(leaf, bindings));
        continue;
      }
    }
    VELKOR_ASSIGN_OR_RETURN(Rows found, closing != nullptr ? expand_closing(w, op, std::move(input), *closing)
                                                           : expand(w, op, std::move(input), std::nullopt));
    Children children;
    children.reserve(found.size());
    for (Row& row : found) {
      std::vector<Binding> bindings;
      bindings.reserve(fresh.size());
      for (const NewBinding& binding : fresh) {
        auto it = row.find(binding.name);
        if (it != row.end()) bindings.push_back(Binding{binding.shared, std::move(it->second)});
      }
      children.push_back(std::move(bindings));
    }
    if (by_source && source_id) expanded.emplace(*source_id, children);
    for (std::vector<Binding>& bindings : children) leaves.push_back(table.push_child(leaf, std::move(bindings)));
  }
  table.leaves = std::move(leaves);
  return table;
}

}  // namespace velkor::query::walker
