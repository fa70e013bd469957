/*
 * Turns the argument lists of three graph procedures into typed, checked options before any graph
 * work starts. The readers follow one path: check the argument count, evaluate the argument,
 * require a map, then look up each known key and narrow its value to the needed type. An option is
 * overwritten only after its value has passed its checks, so whatever is not given keeps the
 * default set at the start. Each returns at its first error, so the order of the checks decides
 * which message a call with several mistakes gets.
 */
#include "query/procedures/algo_options.h"

#include <cmath>
#include <optional>

#include "query/procedures/procedure_support.h"

namespace velkor::query::procedures {
namespace {

// The pointer leads into `map` and is good only while that map lives. Null means the key is
// absent; a key that is present with an unsuitable value is still found, so it fails the caller's
// type check and does not fall back to the default.
const core::RuntimeValue* find_key(const core::RuntimeMap& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Takes both number types, so {damping: 1} works like {damping: 1.0}. Integers beyond 2^53 may be
// rounded by the conversion.
std::optional<double> as_number(const core::RuntimeValue& value) {
  if (const double* f = value.get_if<double>()) return *f;
  if (const int64_t* i = value.get_if<int64_t>()) return static_cast<double>(*i);
  return std::nullopt;
}

// Only integers count: 20 passes, 20.0 does not. The sign is tested before the cast because -1
// would otherwise become 2^64 - 1.
std::optional<uint64_t> as_count(const core::RuntimeValue& value) {
  const int64_t* i = value.get_if<int64_t>();
  if (i == nullptr || *i < 0) return std::nullopt;
  return static_cast<uint64_t>(*i);
}

}  // namespace

core::Result<graph::PageRankOptions, ExecError> pagerank_options(const std::vector<Expr>& args, const Params& params) {
  graph::PageRankOptions options;
  // Must come before args[0] is touched, as an empty list has no first element.
  if (args.empty()) return options;
  if (args.size() > 1) return core::Err(procedure_error("algo.pagerank takes at most one (map) argument"));
  VELKOR_ASSIGN_OR_RETURN(core::RuntimeValue value, evaluate_option(args[0], params));
  // `map` points into `value`, which therefore has to stay alive and unchanged until the last key
  // has been read.
  const core::RuntimeMap* map = value.get_if<core::RuntimeMap>();
  if (map == nullptr) return core::Err(procedure_error("algo.pagerank expects a single map argument, e.g. {damping: 0.9}"));
  if (const core::RuntimeValue* v = find_key(*map, "damping")) {
    std::optional<double> d = as_number(*v);
    if (!d) return core::Err(procedure_error("algo.pagerank `damping` must be a number"));
    // Outside [0, 1] (or NaN) the iteration has no fixed point to approach:
    // every score would come back NaN or growing without bound.
    if (!(*d >= 0.0 && *d <= 1.0)) {
      // NaN ends up here as well, because the test is the negation of "in range" and every
      // comparison with NaN is false. Written as *d < 0.0 || *d > 1.0 it would let NaN through.
      return core::Err(procedure_error("algo.pagerank `damping` must be a number from 0 to 1"));
    }
    options.damping = *d;
  }
  if (const core::RuntimeValue* v = find_key(*map, "max_iterations")) {
    std::optional<uint64_t> m = as_count(*v);
    if (!m) return core::Err(procedure_error("algo.pagerank `max_iterations` must be a non-negative integer"));
    options.max_iterations = *m;
  }
  if (const core::RuntimeValue* v = find_key(*map, "tolerance")) {
    std::optional<double> t = as_number(*v);
    // `!t` is tested first so that an empty optional is never read. No range is applied here: only
    // non-numbers and NaN are refused.
    if (!t || std::isnan(*t)) return core::Err(procedure_error("algo.pagerank `tolerance` must be a number"));
    options.tolerance = *t;
  }
  return options;
}

core::Result<ShortestPathOptions, ExecError> shortest_path_options(const std::vector<Expr>& args,
                                                                   const Params& params) {
  // Exactly one argument, since `source` has no default that an empty call could use.
  if (args.size() != 1) {
    return core::Err(procedure_error(
        "algo.shortest_path requires one map argument with a `source`, e.g. {source: \"<uuid>\"}"));
  }
  VELKOR_ASSIGN_OR_RETURN(core::RuntimeValue value, evaluate_option(args[0], params));
  const core::RuntimeMap* map = value.get_if<core::RuntimeMap>();
  if (map == nullptr) {
    return core::Err(procedure_error("algo.shortest_path expects a single map argument, e.g. {source: \"<uuid>\"}"));
  }
  const core::RuntimeValue* source = find_key(*map, "source");
  if (source == nullptr) return core::Err(procedure_error("algo.shortest_path requires a `source` (node-id string or node)"));
  ShortestPathOptions options;
  // The source may be given as id text, which must parse, or as a node value, whose id is taken as
  // it is. Whether that node is in the graph is not asked here; run_shortest_path settles it.
  if (const std::string* text = source->get_if<std::string>()) {
    auto id = core::parse_node_id(*text);
    if (!id.ok()) return core::Err(procedure_error("algo.shortest_path `source` is not a valid node id: " + *text));
    options.source = id.value();
  } else if (const core::NodeValue* node = source->get_if<core::NodeValue>()) {
    options.source = node->id;
  } else {
    return core::Err(procedure_error("algo.shortest_path `source` must be a node-id string or a node"));
  }
  if (const core::RuntimeValue* weighted = find_key(*map, "weighted")) {
    // Only a real boolean is taken, so 1 or "true" is an error, while a missing key leaves the
    // unweighted default.
    const bool* b = weighted->get_if<bool>();
    if (b == nullptr) return core::Err(procedure_error("algo.shortest_path `weighted` must be a boolean"));
    options.weighted = *b;
  }
  return options;
}

core::Result<uint64_t, ExecError> label_propagation_options(const std::vector<Expr>& args, const Params& params) {
  // Serves both ways of leaving the limit out: a call without arguments and a map without the key.
  constexpr uint64_t kDefault = 10;
  if (args.empty()) return kDefault;
  if (args.size() > 1) return core::Err(procedure_error("algo.label_propagation takes at most one (map) argument"));
  VELKOR_ASSIGN_OR_RETURN(core::RuntimeValue value, evaluate_option(args[0], params));
  const core::RuntimeMap* map = value.get_if<core::RuntimeMap>();
  if (map == nullptr) {
    return core::Err(procedure_error(
        "algo.label_propagation expects a single map argument, e.g. {max_iterations: 20}"));
  }
  const core::RuntimeValue* v = find_key(*map, "max_iterations");
  if (v == nullptr) return kDefault;
  // Zero is a valid count and is passed on as it is, not replaced by the default.
  std::optional<uint64_t> m = as_count(*v);
  if (!m) return core::Err(procedure_error("algo.label_propagation `max_iterations` must be a non-negative integer"));
  return *m;
}

}  // namespace velkor::query::procedures
