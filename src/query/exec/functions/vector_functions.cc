// File: query/exec/functions/vector_functions.cc
//
// vector, dot_product, cosine_similarity, euclidean_distance, and
// vector_from_value, which vector search shares. Elements are 32-bit floats;
// products and sums are doubles accumulated in index order from -0.0.
#include <cmath>

#include "query/exec/functions/function_support.h"
#include "query/exec/functions/functions.h"

namespace velkor::query {
namespace {

// The list's numbers (integers and floats) as 32-bit floats into `out`;
// false, with the element's index in `bad`, at the first other element.
bool list_to_floats(const core::RuntimeList& list, std::vector<float>& out, size_t& bad) {
  // Storing as float rounds: the integer 16777217 becomes 16777216. On failure `out` keeps the
  // elements before the bad one, and both callers drop it.
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& e = list[i];
    if (const auto* n = e.get_if<int64_t>()) {
      out.push_back(static_cast<float>(*n));
    } else if (const auto* d = e.get_if<double>()) {
      out.push_back(static_cast<float>(*d));
    } else {
      bad = i;
      return false;
    }
  }
  return true;
}

}  // namespace

// There are three outcomes: an error for a value that is no vector, an empty optional for null,
// and the floats otherwise. An empty list is not null: it gives a present vector with no elements.
// `context` only names the caller in the error text.
core::Result<std::optional<std::vector<float>>, EvalError> vector_from_value(
    const core::RuntimeValue& value, std::string_view context, const Span& span) {
  using Out = std::optional<std::vector<float>>;
  if (value.is_null()) return Out{};
  if (const auto* list = value.get_if<core::RuntimeList>()) {
    std::vector<float> out;
    if (size_t bad = 0; !list_to_floats(*list, out, bad)) {
      return core::Err(eval_error(std::string(context) + ": vector elements must be numeric; got " +
                                      type_name((*list)[bad]) + " at index " + std::to_string(bad),
                                  span));
    }
    return Out{std::move(out)};
  }
  if (const auto* v = value.get_if<std::vector<float>>()) return Out{*v};
  if (const auto* v8 = value.get_if<core::VecI8>()) {
    std::vector<float> out;
    out.reserve(v8->codes.size());
    // An 8-bit vector is expanded with its one scale: code -3 with scale 0.5 gives -1.5.
    for (int8_t code : v8->codes) out.push_back(static_cast<float>(code) * v8->scale);
    return Out{std::move(out)};
  }
  return core::Err(
      eval_error(std::string(context) + " requires vectors; got " + type_name(value), span));
}

namespace functions {

using core::RuntimeValue;

namespace {

// Builds a vector from a list and passes a float vector through unchanged. Unlike
// vector_from_value it does not expand a VecI8, which ends in the error below. A null argument
// gives null, but a null inside the list is an error.
EvalResult fn_vector(Call& call) {
  VELKOR_ONE_ARG(call);
  const RuntimeValue& v = call.args[0];
  if (v.is_null()) return RuntimeValue{};
  if (const auto* list = v.get_if<core::RuntimeList>()) {
    std::vector<float> out;
    if (size_t bad = 0; !list_to_floats(*list, out, bad)) {
      return call.fail(std::string("vector() requires numeric elements; got ") + type_name((*list)[bad]) +
                       " at index " + std::to_string(bad));
    }
    return RuntimeValue{std::move(out)};
  }
  if (v.get_if<std::vector<float>>()) return v;
  return call.fail(std::string("vector() requires a list of numbers; got ") + type_name(v));
}

// Chosen at compile time, so each metric gets a loop holding only the sums it needs.
enum class Metric { kDot, kCosine, kEuclidean };

template <Metric kMetric>
EvalResult fn_metric(Call& call) {
  if (call.args.size() != 2) {
    return call.fail("`" + std::string(call.name) + "` expects exactly 2 vectors");
  }
  // The arguments are settled in order: when the first is null the result is null and the second
  // is not looked at, so even a second argument of the wrong type raises no error.
  auto a = vector_from_value(call.args[0], call.name, call.span);
  if (!a.ok()) return core::Err(std::move(a).error());
  if (!a.value()) return RuntimeValue{};
  auto b = vector_from_value(call.args[1], call.name, call.span);
  if (!b.ok()) return core::Err(std::move(b).error());
  if (!b.value()) return RuntimeValue{};
  const std::vector<float>& x = *a.value();
  const std::vector<float>& y = *b.value();
  if (x.size() != y.size()) {
    return call.fail(std::string(call.name) + ": vectors must have the same dimension (" +
                     std::to_string(x.size()) + " vs " + std::to_string(y.size()) + ")");
  }
  // Adding to -0.0 leaves every number as it is, whereas a start of 0.0 would turn a sum of
  // nothing but -0.0 into 0.0. Two empty vectors therefore have the dot product -0.0.
  double dot = -0.0, nx = -0.0, ny = -0.0, sq = -0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    // Widening comes before the arithmetic, so the product of two floats is exact in a double and
    // only the additions round.
    const double xi = x[i], yi = y[i];
    if constexpr (kMetric == Metric::kEuclidean) {
      sq += (xi - yi) * (xi - yi);
    } else {
      dot += xi * yi;
      if constexpr (kMetric == Metric::kCosine) {
        nx += xi * xi;
        ny += yi * yi;
      }
    }
  }
  if constexpr (kMetric == Metric::kDot) return RuntimeValue{dot};
  // For (0, 0) and (3, 4) the sum is 9 + 16 = 25 and the distance 5.
  if constexpr (kMetric == Metric::kEuclidean) return RuntimeValue{std::sqrt(sq)};
  // A vector of zeros has no direction, and dividing would give 0/0, so the result is null. Empty
  // vectors end here too, since -0.0 == 0.
  if (nx == 0 || ny == 0) return RuntimeValue{};
  // For (3, 4) and (4, 3) this is 24 / (5 * 5) = 0.96.
  return RuntimeValue{dot / (std::sqrt(nx) * std::sqrt(ny))};
}

}  // namespace

std::vector<FunctionEntry> vector_functions() {
  return {{"vector", fn_vector},
          {"dot_product", fn_metric<Metric::kDot>},
          {"cosine_similarity", fn_metric<Metric::kCosine>},
          {"euclidean_distance", fn_metric<Metric::kEuclidean>}};
}

}  // namespace functions
}  // namespace velkor::query
