// The operators that combine two row lists: CrossProduct, HashJoin,
// HashSemiJoin and AntiHashSemiJoin. Keys are the join keys of the key
// expressions (join_key.h): every pair that `=` holds equal meets (1 and
// 1.0 too), nodes match by id, and a null key matches nothing.
//
// Each charges the statement's memory account with what it holds as it
// grows: its inputs, its hash table (per step of entries) and the rows it
// has made (per step of rows), so the guard stops it within a step.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/profile.h"

#include "query/exec/limits.h"
#include "query/exec/join_key.h"
#include "query/exec/walker/held_rows.h"
#include "query/exec/walker/run.h"

namespace velkor::query::walker {

// Builds one text from the row's values for the key expressions, reading `key.build` or
// `key.probe` by `build_side`, so the two sides of a join can be compared as strings. An error in
// an expression is returned as an error, which is distinct from the empty optional that stands for
// a null key.
core::Result<std::optional<std::string>, ExecError> join_key_text(Walker& w, const std::vector<plan::JoinKey>& keys,
                                                                  const Row& row, bool build_side) {
  std::string text;
  for (const plan::JoinKey& key : keys) {
    auto value = evaluate(build_side ? key.build : key.probe, row, w.eval());
    if (!value.ok()) return core::Err(exec_error_from_eval(value.error()));
    std::optional<std::string> joined = join_key(value.value());
    // One null part makes the whole composite key null, even when the other parts have values.
    if (!joined) return std::optional<std::string>();
    const std::string& one = *joined;
    // The length prefix keeps the boundaries between parts: ("ab", "c") gives "2:ab1:c" while
    // ("a", "bc") gives "1:a2:bc". Without it both would read "abc" and unequal keys would meet.
    text += std::to_string(one.size());
    text += ':';
    text += one;
  }
  return std::optional<std::string>(std::move(text));
}

// Takes the merged row because the residual may read variables of both sides. Without a residual
// every pair with equal keys stands.
core::Result<bool, ExecError> residual_holds(Walker& w, const std::optional<Expr>& residual, const Row& merged) {
  if (!residual) return true;
  auto value = evaluate(*residual, merged, w.eval());
  if (!value.ok()) return core::Err(exec_error_from_eval(value.error()));
  return is_true(value.value());
}

uint64_t saturating_product(uint64_t a, uint64_t b) {
  // The division tests for overflow without causing it, and the zero check guards the divisor. For
  // a = 2^33 and b = 2^31 the quotient is 2^31 - 1, so b exceeds it and the result is the largest
  // uint64_t, which stays too big for a limit instead of wrapping to a small number.
  if (a != 0 && b > ~uint64_t{0} / a) return ~uint64_t{0};
  return a * b;
}

void merge_row(Row& into, const Row& from) {
  for (const auto& [name, value] : from) row_bind(into, name, value);
}

namespace {

// One entry of a hash table of keys: the key's text, the node of the map
// and its vector of row positions.
constexpr uint64_t kTableEntryBytes = 96;
// Counted in input rows, not in distinct keys.
constexpr size_t kTableStep = 4096;

// For example, 10 entries with 50 key bytes and 12 positions come to 960 + 50 + 96 = 1106 bytes
// where size_t has 8 bytes.
uint64_t table_bytes(uint64_t entries, uint64_t key_bytes, uint64_t positions) {
  return entries * kTableEntryBytes + key_bytes + positions * sizeof(size_t);
}

}  // namespace

RowsResult cross_product(Walker&, Rows left, Rows right) {
  // Besides being the right answer, this early return protects the divisions by the row counts
  // below.
  if (left.empty() || right.empty()) return Rows();
  uint64_t count = saturating_product(left.size(), right.size());
  if (exceeds_row_cap(count)) return core::Err(ExecError::row_cap(*current_row_cap()));
  // A merged row is taken to be as big as an average left row plus an average right row. With
  // 1,000 and 2,000 rows averaging 100 and 200 bytes, the check below sees 2,000,000 * 300 = 600
  // MB.
  uint64_t row_bytes = estimate_rows_bytes(left) / left.size() + estimate_rows_bytes(right) / right.size();
  if (auto refused = memory_error(saturating_product(count, row_bytes), "CrossProduct")) {
    return core::Err(std::move(*refused));
  }
  HeldMemory inputs("CrossProduct");
  if (auto refused = inputs.grow(estimate_rows_bytes(left) + estimate_rows_bytes(right))) {
    return core::Err(std::move(*refused));
  }
  HeldRows held("CrossProduct");
  Rows out;
  // Must stay after the row cap and memory checks, since it allocates room for the full product at
  // once.
  out.reserve(count);
  StopPoll poll;
  for (const Row& l : left) {
    for (const Row& r : right) {
      if (auto stop = poll.step()) return core::Err(std::move(*stop));
      Row merged = l;
      merge_row(merged, r);
      out.push_back(std::move(merged));
      if (auto refused = held.track(out)) return core::Err(std::move(*refused));
    }
  }
  return out;
}

// Builds the table on the left input and probes it with the right. Output therefore follows the
// order of the right rows and, within one of them, ascending left positions.
RowsResult hash_join(Walker& w, const plan::HashJoin& op, Rows left, Rows right) {
  HeldMemory inputs("HashJoin");
  if (auto refused = inputs.grow(estimate_rows_bytes(left) + estimate_rows_bytes(right))) {
    return core::Err(std::move(*refused));
  }
  HeldMemory built("HashJoin");
  std::unordered_map<std::string, std::vector<size_t>> table;
  uint64_t key_bytes = 0;
  StopPoll poll;
  for (size_t i = 0; i < left.size(); ++i) {
    if (auto stop = poll.step()) return core::Err(std::move(*stop));
    VELKOR_ASSIGN_OR_RETURN(std::optional<std::string> key, join_key_text(w, op.keys, left[i], true));
    if (!key) continue;
    // Read before the key is moved into the table. Repeated keys are added again, so the figure is
    // an upper estimate.
    key_bytes += key->size();
    table[std::move(*key)].push_back(i);
    if (i % kTableStep == 0) {
      if (auto refused = built.hold(table_bytes(table.size(), key_bytes, i + 1))) return core::Err(std::move(*refused));
    }
  }
  // Covers the rows after the last step, and a step whose row had a null key and so skipped its
  // charge.
  if (auto refused = built.hold(table_bytes(table.size(), key_bytes, left.size()))) {
    return core::Err(std::move(*refused));
  }
  HeldRows held("HashJoin");
  Rows out;
  for (const Row& probe : right) {
    if (auto stop = poll.step()) return core::Err(std::move(*stop));
    VELKOR_ASSIGN_OR_RETURN(std::optional<std::string> key, join_key_text(w, op.keys, probe, false));
    if (!key) continue;
    auto it = table.find(*key);
    if (it == table.end()) continue;
    for (size_t index : it->second) {
      if (auto stop = poll.step()) return core::Err(std::move(*stop));
      Row merged = left[index];
      merge_row(merged, probe);
      VELKOR_ASSIGN_OR_RETURN(bool keep, residual_holds(w, op.residual, merged));
      if (!keep) continue;
      out.push_back(std::move(merged));
      if (auto refused = held.track(out)) return core::Err(std::move(*refused));
    }
  }
  return out;
}

// Builds on the right and probes with the left, the reverse of `hash_join`. Each left row comes
// out at most once, unmerged and in input order, however many partners it has.
RowsResult hash_semi_join(Walker& w, const plan::HashSemiJoin& op, Rows left, Rows right) {
  HeldMemory inputs("HashSemiJoin");
  if (auto refused = inputs.grow(estimate_rows_bytes(left) + estimate_rows_bytes(right))) {
    return core::Err(std::move(*refused));
  }
  HeldMemory built("HashSemiJoin");
  std::unordered_map<std::string, std::vector<size_t>> table;
  std::unordered_set<std::string> keys;
  uint64_t key_bytes = 0;
  StopPoll poll;
  for (size_t i = 0; i < right.size(); ++i) {
    if (auto stop = poll.step()) return core::Err(std::move(*stop));
    VELKOR_ASSIGN_OR_RETURN(std::optional<std::string> key, join_key_text(w, op.keys, right[i], true));
    if (!key) continue;
    key_bytes += key->size() * (op.residual ? 2 : 1);
    // Positions are needed only to test the residual against each partner; otherwise the key set
    // alone decides. The key is copied here because the next line moves it away.
    if (op.residual) table[*key].push_back(i);
    keys.insert(std::move(*key));
    if (i % kTableStep == 0) {
      if (auto refused = built.hold(table_bytes(keys.size() + table.size(), key_bytes, table.empty() ? 0 : i + 1))) {
        return core::Err(std::move(*refused));
      }
    }
  }
  Rows out;
  for (Row& probe : left) {
    if (auto stop = poll.step()) return core::Err(std::move(*stop));
    VELKOR_ASSIGN_OR_RETURN(std::optional<std::string> key, join_key_text(w, op.keys, probe, false));
    bool matches = false;
    if (key) {
      if (!op.residual) {
        matches = keys.contains(*key);
      } else if (auto it = table.find(*key); it != table.end()) {
        for (size_t index : it->second) {
          if (auto stop = poll.step()) return core::Err(std::move(*stop));
          Row merged = right[index];
          merge_row(merged, probe);
          VELKOR_ASSIGN_OR_RETURN(matches, residual_holds(w, op.residual, merged));
          // One partner that passes is enough, for the anti form too.
          if (matches) break;
        }
      }
    }
    // A null key never matches: the anti form keeps the row.
    if (matches != op.anti) out.push_back(std::move(probe));
  }
  return out;
}

// Answers the semi join without build rows, by asking which probe nodes have a suitable partner
// through `step`. It reads neither `op.keys` nor `op.residual`, and `step.input` must be a
// NodeScan with a label, as both are dereferenced unchecked.
RowsResult semi_join_by_partners(Walker& w, const plan::HashSemiJoin& op, const plan::Expand& step, Rows left) {
  core::profile::record("walker::hash_semi_join.partners_tested", 0);
  HeldMemory inputs("HashSemiJoin");
  if (auto refused = inputs.grow(estimate_rows_bytes(left))) return core::Err(std::move(*refused));
  const std::string& label = *step.input->as<plan::NodeScan>()->label;
  // A probe row meets the build side when its node carries the scan's
  // label and has a relationship of the step to a node ending it.
  auto probe_node = [&](const Row& row) -> const core::NodeValue* {
    auto it = row.find(step.source);
    if (it == row.end()) return nullptr;
    const auto* node = it->second.get_if<core::NodeValue>();
    return node != nullptr && node->labels.contains(label) ? node : nullptr;
  };
  std::vector<core::NodeId> sources;
  sources.reserve(left.size());
  for (const Row& row : left) {
    if (const core::NodeValue* node = probe_node(row)) sources.push_back(node->id);
  }
  // Sorted and unique, so that several rows with one node share a lookup and the binary search
  // below can find its slot in `met`.
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  std::vector<uint8_t> met(sources.size(), 0);
  if (!sources.empty()) {
    auto listed = expansion_partners(w, step, sources);
    if (!listed) return core::Err(ExecError::runtime("HashSemiJoin: the build step does not take rows together"));
    VELKOR_ASSIGN_OR_RETURN(ExpansionPartners partners, std::move(*listed));
    if (auto refused = inputs.grow(partners.partner.size() * sizeof(uint32_t) +
                                   partners.distinct.size() * sizeof(core::NodeId))) {
      return core::Err(std::move(*refused));
    }
    VELKOR_ASSIGN_OR_RETURN(std::vector<bool> ends, partners_ending_rows(w, step, partners.distinct));
    // The partners of source i are the slots from starts[i] up to, not including, starts[i + 1],
    // each an index into `distinct` and `ends`. With starts {0, 2, 2, 5}, source 0 has slots 0 and
    // 1, source 1 has none and source 2 has slots 2 to 4.
    for (size_t i = 0; i < sources.size(); ++i) {
      for (uint64_t k = partners.starts[i]; k < partners.starts[i + 1]; ++k) {
        if (ends[partners.partner[k]]) {
          met[i] = 1;
          break;
        }
      }
    }
  }
  Rows out;
  StopPoll poll;
  for (Row& row : left) {
    if (auto stop = poll.step()) return core::Err(std::move(*stop));
    const core::NodeValue* node = probe_node(row);
    // A non-null node had its id collected into `sources` above, so the search lands on that id. A
    // row without such a node counts as unmatched, and the anti form keeps it.
    const bool matches =
        node != nullptr && met[static_cast<size_t>(std::lower_bound(sources.begin(), sources.end(), node->id) -
                                                   sources.begin())] != 0;
    if (matches != op.anti) out.push_back(std::move(row));
  }
  return out;
}

}  // namespace velkor::query::walker
