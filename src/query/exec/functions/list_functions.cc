// File: query/exec/functions/list_functions.cc
//
// size (and length), head, last, tail, keys, range, coalesce. range refuses
// a result beyond the context's list bound or the memory guard before it
// allocates anything.
#include "query/exec/functions/function_support.h"
#include "query/exec/functions/functions.h"

namespace velkor::query::functions {

using core::RuntimeValue;

namespace {

// Also serves length. Kinds without a size give Null, not an error. Text is counted in characters,
// so 'héllo' gives 5.
EvalResult fn_size(Call& call) {
  VELKOR_ONE_ARG(call);
  const RuntimeValue& v = call.args[0];
  auto n = [](size_t k) { return RuntimeValue{static_cast<int64_t>(k)}; };
  if (const auto* s = v.get_if<std::string>()) return n(count_chars(*s));
  if (const auto* l = v.get_if<core::RuntimeList>()) return n(l->size());
  if (const auto* m = v.get_if<core::RuntimeMap>()) return n(m->size());
  if (const auto* vec = v.get_if<std::vector<float>>()) return n(vec->size());
  if (const auto* v8 = v.get_if<core::VecI8>()) return n(v8->codes.size());
  if (const auto* p = v.get_if<core::Path>()) {
    // An empty path has to leave here, because the unsigned subtraction below would wrap around.
    if (p->elements.empty()) return RuntimeValue{};
    // Nodes and relationships alternate, starting and ending with a node, so n relationships make
    // 2n + 1 elements: 3 elements give 1.
    return n((p->elements.size() - 1) / 2);
  }
  return RuntimeValue{};
}

// Returns a copy of the element. An empty list gives Null, the same answer as a value that is not
// a list.
EvalResult fn_head(Call& call) {
  VELKOR_ONE_ARG(call);
  const auto* l = call.args[0].get_if<core::RuntimeList>();
  if (l == nullptr || l->empty()) return RuntimeValue{};
  return l->front();
}

EvalResult fn_last(Call& call) {
  VELKOR_ONE_ARG(call);
  const auto* l = call.args[0].get_if<core::RuntimeList>();
  if (l == nullptr || l->empty()) return RuntimeValue{};
  return l->back();
}

EvalResult fn_tail(Call& call) {
  VELKOR_ONE_ARG(call);
  const auto* l = call.args[0].get_if<core::RuntimeList>();
  if (l == nullptr) return RuntimeValue{};
  // Handles the empty list too, for which subspan(1) below would be out of range.
  if (l->size() <= 1) return RuntimeValue{core::RuntimeList{}};
  // The copy can fail, and the name and span let its error point at this call.
  VELKOR_ASSIGN_OR_RETURN(core::RuntimeList rest, copy_elements(std::span(*l).subspan(1), "tail", call.span));
  return RuntimeValue{std::move(rest)};
}

// Keys come out in the map's own iteration order, with no sorting here.
RuntimeValue key_list(const core::RuntimeMap& map) {
  core::RuntimeList out;
  out.reserve(map.size());
  for (const auto& entry : map) out.emplace_back(entry.first);
  return RuntimeValue{std::move(out)};
}

EvalResult fn_keys(Call& call) {
  VELKOR_ONE_ARG(call);
  const RuntimeValue& v = call.args[0];
  if (const auto* m = v.get_if<core::RuntimeMap>()) return key_list(*m);
  if (const auto* n = v.get_if<core::NodeValue>()) return key_list(n->properties);
  if (const auto* r = v.get_if<core::RelValue>()) return key_list(r->properties);
  return RuntimeValue{};
}

// Checks the arguments and works out start, step and count without building a list. An empty
// optional means the result is Null, which differs from a range with count 0, the empty list.
core::Result<std::optional<IntegerRange>, EvalError> range_arguments(const Call& call) {
  if (call.args.size() != 2 && call.args.size() != 3) {
    return call.fail("range(start, end[, step]) expects two or three integers");
  }
  // Both types are checked before either null is acted on, so range(null, 'x') is an error. A null
  // here returns before the step is examined, so range(null, 1, 'x') is Null.
  for (size_t i = 0; i < 2; ++i) {
    const RuntimeValue& v = call.args[i];
    if (!v.is_null() && !v.get_if<int64_t>()) {
      return call.fail(std::string("range() expects an integer, got ") + type_name(v));
    }
  }
  if (call.args[0].is_null() || call.args[1].is_null()) return std::optional<IntegerRange>();
  const int64_t start = *call.args[0].get_if<int64_t>();
  const int64_t end = *call.args[1].get_if<int64_t>();
  int64_t step = 1;
  if (call.args.size() == 3) {
    const RuntimeValue& s = call.args[2];
    if (s.is_null()) return std::optional<IntegerRange>();
    if (!s.get_if<int64_t>()) {
      return call.fail(std::string("range() expects an integer, got ") + type_name(s));
    }
    step = *s.get_if<int64_t>();
    if (step == 0) return call.fail("range(): step must be non-zero");
  }
  // The element count in 128 bits: the values never pass `end`, so none of
  // them overflows.
  __int128 count = 0;
  // A step that leads away from end matches neither branch, and the count stays 0. Otherwise the
  // division rounds down and the start adds one: range(0, 10, 4) gives 10 / 4 + 1 = 3.
  if (step > 0 && start <= end) {
    count = (static_cast<__int128>(end) - start) / step + 1;
  } else if (step < 0 && start >= end) {
    // The step is widened before it is negated, since the smallest 64-bit value has no positive
    // counterpart in 64 bits.
    count = (static_cast<__int128>(start) - end) / -static_cast<__int128>(step) + 1;
  }
  EvalError limit_error;
  const uint64_t n = static_cast<uint64_t>(count);
  // Checked here rather than in fn_range, so that callers who only want the bounds get the same
  // limit.
  if (!within_list_limit(call, n, &limit_error)) return core::Err(limit_error);
  return std::optional<IntegerRange>(IntegerRange{start, step, n});
}

EvalResult fn_range(Call& call) {
  auto range = range_arguments(call);
  if (!range.ok()) return core::Err(std::move(range).error());
  if (!range.value()) return RuntimeValue{};
  const IntegerRange& r = *range.value();
  BuiltMemory built("range", call.span);
  // Charges the memory for the whole list first, so a refusal comes before the allocation below.
  if (auto refused = built.reserve(r.count * kValueBytes)) return core::Err(std::move(*refused));
  core::RuntimeList out;
  out.reserve(r.count);
  StopPoll poll;
  // Runs by index up to the count, so no value past the end is asked for. The poll on each step
  // lets a long range be stopped midway.
  for (uint64_t i = 0; i < r.count; ++i) {
    if (auto stop = poll.step()) return core::Err(eval_stop(std::move(*stop), call.span));
    out.emplace_back(r.at(i));
  }
  return RuntimeValue{std::move(out)};
}

// Moves the first value that is not null out of the arguments, so that argument must not be read
// afterwards. Only null is skipped: 0 and false count as values.
EvalResult fn_coalesce(Call& call) {
  for (auto& v : call.args) {
    if (!v.is_null()) return std::move(v);
  }
  return RuntimeValue{};
}

}  // namespace

std::vector<FunctionEntry> list_functions() {
  return {{"size", fn_size}, {"length", fn_size}, {"head", fn_head},   {"last", fn_last},
          {"tail", fn_tail}, {"keys", fn_keys},   {"range", fn_range}, {"coalesce", fn_coalesce}};
}

}  // namespace velkor::query::functions

namespace velkor::query {

// Gives callers outside the function table the checked bounds of a range without its elements. The
// call is named "range" and shares the checks, so errors read the same as those of the function
// itself.
core::Result<std::optional<IntegerRange>, EvalError> range_arguments(std::vector<core::RuntimeValue>& args,
                                                                     const Span& span, EvalContext& ctx) {
  functions::Call call{"range", args, span, ctx};
  return functions::range_arguments(call);
}

}  // namespace velkor::query
