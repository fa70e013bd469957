// HashJoin and HashSemiJoin in the factorised executor. The build side is
// flattened into rows and hashed by the row executor's join keys; the probe
// side stays factorised: a join match appends one child under the probe
// leaf holding only the build bindings the leaf's chain lacks (the probe
// side's value wins a shared name, as in the row executor), and a semi-join
// only shrinks the leaf list.
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "query/exec/factor/factor_ops.h"
#include "query/exec/limits_held.h"

namespace velkor::query::walker {
namespace {

std::optional<plan::NameSet> probe_key_reads(const std::vector<plan::JoinKey>& keys) {
  std::vector<const Expr*> exprs;
  for (const plan::JoinKey& key : keys) exprs.push_back(&key.probe);
  return names_read_by(exprs);
}

using KeyTable = std::unordered_map<std::string, std::vector<size_t>>;

// Hashes the build rows by their keys; rows with a null key are left out.
core::Result<KeyTable, ExecError> build_key_table(Walker& w, const std::vector<plan::JoinKey>& keys,
                                                  const Rows& build) {
  KeyTable table;
  for (size_t i = 0; i < build.size(); ++i) {
    VELKOR_ASSIGN_OR_RETURN(std::optional<std::string> key, join_key_text(w, keys, build[i], true));
    if (key) table[std::move(*key)].push_back(i);
  }
  return table;
}

// One shared name per distinct build-side name.
const BindingName& shared_name(std::map<std::string, BindingName, std::less<>>& names, const std::string& name) {
  auto it = names.find(name);
  if (it == names.end()) it = names.emplace(name, make_binding_name(name)).first;
  return it->second;
}

}  // namespace

TableResult hash_join_factor(Walker& w, const plan::HashJoin& op, const FactorizedTable& build_table,
                             FactorizedTable probe) {
  VELKOR_ASSIGN_OR_RETURN(Rows build, flatten_rows(build_table, "HashJoin"));
  // The flattened build rows and their key table are held while the probe
  // grows; the probe table is tested with them every few thousand joined
  // rows, however many rows one probe leaf meets.
  HeldMemory held("HashJoin");
  if (auto refused = held.grow(estimate_rows_bytes(build) + build.size() * 96)) return core::Err(std::move(*refused));
  VELKOR_ASSIGN_OR_RETURN(KeyTable table, build_key_table(w, op.keys, build));
  const std::optional<plan::NameSet> reads = probe_key_reads(op.keys);
  std::map<std::string, BindingName, std::less<>> names;
  std::vector<uint32_t> leaves;
  for (size_t i = 0; i < probe.leaves.size(); ++i) {
    const uint32_t leaf = probe.leaves[i];
    if (auto stop = leaf_loop_error(i, leaves.size(), probe, "HashJoin")) return core::Err(std::move(*stop));
    VELKOR_ASSIGN_OR_RETURN(std::optional<std::string> key,
                            join_key_text(w, op.keys, read_row(probe.nodes, leaf, reads), false));
    if (!key) continue;
    auto it = table.find(*key);
    if (it == table.end()) continue;
    for (size_t index : it->second) {
      std::vector<Binding> bindings;
      for (const auto& [name, value] : build[index]) {
        if (FactorizedTable::find_binding(probe.nodes, leaf, name) == nullptr) {
          bindings.push_back(Binding{shared_name(names, name), value});
        }
      }
      const uint32_t child = probe.push_child(leaf, std::move(bindings));
      if (op.residual) {
        VELKOR_ASSIGN_OR_RETURN(bool keep,
                                residual_holds(w, op.residual, FactorizedTable::leaf_row(probe.nodes, child)));
        if (!keep) continue;
      }
      leaves.push_back(child);
      if ((leaves.size() & 4095) == 0) {
        if (auto refused = table_limits_error(probe, "HashJoin")) return core::Err(std::move(*refused));
      }
    }
  }
  probe.leaves = std::move(leaves);
  return probe;
}

TableResult hash_semi_join_factor(Walker& w, const plan::HashSemiJoin& op, const FactorizedTable& build_table,
                                  FactorizedTable probe) {
  VELKOR_ASSIGN_OR_RETURN(Rows build, flatten_rows(build_table, "HashSemiJoin"));
  VELKOR_ASSIGN_OR_RETURN(KeyTable table, build_key_table(w, op.keys, build));
  // The residual reads the probe row merged over a build row: whole rows.
  const std::optional<plan::NameSet> reads = op.residual ? std::nullopt : probe_key_reads(op.keys);
  std::vector<uint32_t> kept;
  for (uint32_t leaf : probe.leaves) {
    if (auto stop = deadline_error()) return core::Err(std::move(*stop));
    Row row = read_row(probe.nodes, leaf, reads);
    VELKOR_ASSIGN_OR_RETURN(std::optional<std::string> key, join_key_text(w, op.keys, row, false));
    bool matches = false;
    if (key) {
      auto it = table.find(*key);
      if (it != table.end() && !op.residual) matches = true;
      if (it != table.end() && op.residual) {
        for (size_t index : it->second) {
          Row merged = build[index];
          merge_row(merged, row);
          VELKOR_ASSIGN_OR_RETURN(matches, residual_holds(w, op.residual, merged));
          if (matches) break;
        }
      }
    }
    // A null key never matches: the anti form keeps the leaf.
    if (matches != op.anti) kept.push_back(leaf);
  }
  probe.leaves = std::move(kept);
  return probe;
}

}  // namespace velkor::query::walker
