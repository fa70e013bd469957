// Expand and OptionalExpand in the factorised executor: each input leaf is
// expanded by the row executor's expansion (so walks, relationship
// uniqueness, property tests, optional rows and shortest paths are exactly
// the row executor's), given only the bindings the expansion reads; each
// resulting row becomes one child of the leaf holding just the new
// bindings (relationship, target, path). The leaf's other bindings stay
// shared by all its children instead of being copied into every row.
#include "core/profile.h"
#include "query/exec/factor/factor_ops.h"

namespace velkor::query::walker {
namespace {

std::optional<plan::NameSet> expansion_reads(const plan::Expand& op) {
  std::vector<const Expr*> exprs;
  for (const plan::PropertyEquality& test : op.rel_properties) exprs.push_back(&test.value);
  for (const plan::PropertyEquality& test : op.target_properties) exprs.push_back(&test.value);
  std::optional<plan::NameSet> names = names_read_by(exprs);
  if (!names) return names;
  names->insert(op.source);
  if (op.target_bound) names->insert(op.target);
  return names;
}

struct NewBinding {
  std::string name;
  BindingName shared;
};

}  // namespace

TableResult expand_factor(Walker& w, const plan::Expand& op, FactorizedTable table) {
  core::profile::ProfileSpan span("walker::execute_expand_factor");
  const std::optional<plan::NameSet> reads = expansion_reads(op);
  std::vector<NewBinding> fresh;
  if (op.rel_variable) fresh.push_back({*op.rel_variable, make_binding_name(*op.rel_variable)});
  if (!op.target_bound) fresh.push_back({op.target, make_binding_name(op.target)});
  if (op.path_variable) fresh.push_back({*op.path_variable, make_binding_name(*op.path_variable)});

  std::vector<uint32_t> leaves;
  for (size_t i = 0; i < table.leaves.size(); ++i) {
    const uint32_t leaf = table.leaves[i];
    if (auto stop = leaf_loop_error(i, leaves.size(), table, "Expand")) return core::Err(std::move(*stop));
    Rows input;
    input.push_back(read_row(table.nodes, leaf, reads));
    VELKOR_ASSIGN_OR_RETURN(Rows found, expand(w, op, std::move(input), std::nullopt));
    for (Row& row : found) {
      std::vector<Binding> bindings;
      bindings.reserve(fresh.size());
      for (const NewBinding& binding : fresh) {
        auto it = row.find(binding.name);
        if (it != row.end()) bindings.push_back(Binding{binding.shared, std::move(it->second)});
      }
      leaves.push_back(table.push_child(leaf, std::move(bindings)));
    }
  }
  table.leaves = std::move(leaves);
  return table;
}

}  // namespace velkor::query::walker
