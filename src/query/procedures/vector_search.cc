/*
 * Ranks stored vectors against a query vector in one pass over the nodes. The query expression is
 * evaluated and k resolved first, so those errors come before any scan. Each node's value is then
 * converted, scored and kept as a hit; the hits are sorted once, cut to k and turned into rows.
 * All hits are held until the sort, so memory grows with the matching nodes and not with k.
 */
#include "query/procedures/vector_search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <string>

#include "query/exec/expr_eval.h"
#include "query/exec/functions/functions.h"
#include "query/exec/walker/run.h"
#include "storage/read/snapshot.h"

namespace velkor::query::procedures {
namespace {

struct VectorHit {
  // Ascending order of this key puts the best hit first; `score` is what the row reports.
  double sort_key;
  double score;
  core::NodeValue node;
};

// Maps a double to an integer whose signed order is the IEEE total order. A negative value has
// every bit but the sign flipped, since a larger magnitude must sort lower; other values keep
// their bits. So -0.0 becomes -1 and 0.0 stays 0, which puts -0.0 first.
int64_t total_order_key(double x) {
  int64_t bits = std::bit_cast<int64_t>(x);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

core::Result<uint64_t, ExecError> resolve_k(const plan::Operand& k, const Params& params) {
  // Only a literal is tested here; a parameter's value is left to eval_skip_limit.
  if (!k.parameter && k.literal < 0) return core::Err(ExecError::runtime("vector search k must be non-negative"));
  return walker::eval_skip_limit(k, params, "vector search k");
}

// The score, or nothing when the pair is skipped (a zero cosine norm).
std::optional<double> score(VectorMetric metric, const std::vector<float>& n, const std::vector<float>& q) {
  // -0.0 is the neutral start of a sum: adding -0.0 to it leaves -0.0, while a start of 0.0 would
  // give 0.0, and total_order_key tells the two apart.
  double acc = -0.0;
  switch (metric) {
    case VectorMetric::kCosine: {
      double nn = -0.0, qq = -0.0;
      for (size_t i = 0; i < n.size(); ++i) {
        const double a = n[i], b = q[i];
        nn += a * a;
        qq += b * b;
        acc += b * a;
      }
      // Also true for empty vectors, since -0.0 == 0.0.
      if (nn == 0.0 || qq == 0.0) return std::nullopt;
      return acc / (std::sqrt(nn) * std::sqrt(qq));
    }
    case VectorMetric::kDot:
      for (size_t i = 0; i < n.size(); ++i) acc += static_cast<double>(q[i]) * static_cast<double>(n[i]);
      return acc;
    case VectorMetric::kEuclidean:
      for (size_t i = 0; i < n.size(); ++i) {
        const double diff = static_cast<double>(n[i]) - static_cast<double>(q[i]);
        acc += diff * diff;
      }
      return n.empty() ? acc : std::sqrt(acc);
  }
  return std::nullopt;
}

}  // namespace

core::Result<std::vector<Row>, ExecError> execute_vector_search(const plan::VectorSearch& op,
                                                                const storage::Snapshot& snapshot,
                                                                const Params& params) {
  EvalResult evaluated = evaluate(op.query, Row(), params);
  if (!evaluated.ok()) return core::Err(exec_error_from_eval(std::move(evaluated).error()));
  const core::RuntimeValue query_value = std::move(evaluated).value();
  VELKOR_ASSIGN_OR_RETURN(uint64_t k, resolve_k(op.k, params));
  const Span span = op.query.span;

  // The query vector is converted when the first node vector needs it.
  std::optional<std::optional<std::vector<float>>> query;
  std::vector<VectorHit> hits;
  const storage::Projection projection{std::vector<std::string>{op.property}};
  for (const std::string& label : label_list(snapshot, op.label)) {
    auto scanned = snapshot.scan_label_nodes(label, projection, {});
    if (!scanned.ok()) return core::Err(walker::from_storage(std::move(scanned).error()));
    for (storage::NodeRecord& record : scanned.value()) {
      if (auto stop = walker::deadline_error()) return core::Err(std::move(*stop));
      core::NodeValue node = walker::node_value(std::move(record));
      auto it = node.properties.find(op.property);
      if (it == node.properties.end()) continue;
      auto node_vector = vector_from_value(it->second, "vector", span);
      if (!node_vector.ok()) return core::Err(ExecError::eval(std::move(node_vector).error()));
      // No vector and no error, as for a null property: the node is skipped.
      if (!node_vector.value()) continue;
      if (!query) {
        auto converted = vector_from_value(query_value, "vector", span);
        if (!converted.ok()) return core::Err(ExecError::eval(std::move(converted).error()));
        query = std::move(converted).value();
      }
      // The query was converted but is no vector, as for null. No node can score, yet the scan
      // goes on, and a later node with a bad value still fails the call.
      if (!*query) continue;
      const std::vector<float>& n = *node_vector.value();
      const std::vector<float>& q = **query;
      if (n.size() != q.size()) {
        return core::Err(ExecError::eval(eval_error(
            "vector dimension mismatch (" + std::to_string(n.size()) + " vs " + std::to_string(q.size()) + ")", span)));
      }
      std::optional<double> s = score(op.metric, n, q);
      if (!s) continue;
      // Dot products 2 and 1 get the keys -2 and -1, so one ascending sort serves every metric.
      const double key = op.metric == VectorMetric::kEuclidean ? *s : -*s;
      hits.push_back(VectorHit{key, *s, std::move(node)});
    }
  }
  std::sort(hits.begin(), hits.end(), [](const VectorHit& a, const VectorHit& b) {
    // Comparing integers keeps the order strict even for a NaN key, as std::sort requires.
    const int64_t ka = total_order_key(a.sort_key), kb = total_order_key(b.sort_key);
    if (ka != kb) return ka < kb;
    return a.node.id < b.node.id;
  });
  if (k < hits.size()) hits.resize(k);
  std::vector<Row> rows;
  rows.reserve(hits.size());
  for (VectorHit& hit : hits) {
    Row row;
    row_bind(row, op.node_alias, core::RuntimeValue(std::move(hit.node)));
    row_bind(row, op.score_alias, core::RuntimeValue(hit.score));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace velkor::query::procedures
