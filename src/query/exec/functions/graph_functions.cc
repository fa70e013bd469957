// File: query/exec/functions/graph_functions.cc
//
// id, elementid, labels, type, properties, nodes, relationships, and the two
// functions the planner generates: __path (a path from its elements),
// __label_eq (label alternatives such as :A|B), __distinct_relationships
// (no relationship bound twice by one MATCH clause) and __bound_reference (a
// name bound earlier holds the kind its pattern needs).
#include "core/node_id.h"
#include "query/exec/functions/function_support.h"

namespace velkor::query::functions {

using core::RuntimeValue;

namespace {

EvalResult fn_id(Call& call) {
  VELKOR_ONE_ARG(call);
  const RuntimeValue& v = call.args[0];
  if (const auto* n = v.get_if<core::NodeValue>()) return RuntimeValue{core::format_node_id(n->id)};
  if (const auto* r = v.get_if<core::RelValue>()) {
    std::string out = core::format_node_id(r->src);
    out += ':';
    core::append_node_id(out, r->dst);
    return RuntimeValue{std::move(out)};
  }
  return RuntimeValue{};
}

EvalResult fn_elementid(Call& call) {
  VELKOR_ONE_ARG(call);
  const RuntimeValue& v = call.args[0];
  if (const auto* n = v.get_if<core::NodeValue>()) return RuntimeValue{core::format_node_id(n->id)};
  if (const auto* r = v.get_if<core::RelValue>()) {
    std::string out = r->edge_type;
    out += '-';
    core::append_node_id(out, r->src);
    out += "->";
    core::append_node_id(out, r->dst);
    return RuntimeValue{std::move(out)};
  }
  return RuntimeValue{};
}

EvalResult fn_labels(Call& call) {
  VELKOR_ONE_ARG(call);
  const auto* n = call.args[0].get_if<core::NodeValue>();
  if (n == nullptr) return RuntimeValue{};
  core::RuntimeList out;
  for (const auto& label : n->labels) out.emplace_back(label);
  return RuntimeValue{std::move(out)};
}

EvalResult fn_type(Call& call) {
  VELKOR_ONE_ARG(call);
  const auto* r = call.args[0].get_if<core::RelValue>();
  if (r == nullptr) return RuntimeValue{};
  return RuntimeValue{r->edge_type};
}

EvalResult fn_properties(Call& call) {
  VELKOR_ONE_ARG(call);
  RuntimeValue& v = call.args[0];
  if (auto* m = v.get_if<core::RuntimeMap>()) return RuntimeValue{std::move(*m)};
  if (auto* n = v.get_if<core::NodeValue>()) return RuntimeValue{std::move(n->properties)};
  if (auto* r = v.get_if<core::RelValue>()) return RuntimeValue{std::move(r->properties)};
  return RuntimeValue{};
}

EvalResult fn_nodes(Call& call) {
  VELKOR_ONE_ARG(call);
  const auto* p = call.args[0].get_if<core::Path>();
  if (p == nullptr) return RuntimeValue{};
  core::RuntimeList out;
  for (const auto& e : p->elements) {
    if (e.get_if<core::NodeValue>()) out.push_back(e);
  }
  return RuntimeValue{std::move(out)};
}

EvalResult fn_relationships(Call& call) {
  VELKOR_ONE_ARG(call);
  const auto* p = call.args[0].get_if<core::Path>();
  if (p == nullptr) return RuntimeValue{};
  core::RuntimeList out;
  for (size_t i = 1; i < p->elements.size(); i += 2) {
    if (p->elements[i].get_if<core::RelValue>()) out.push_back(p->elements[i]);
  }
  return RuntimeValue{std::move(out)};
}

// The elements in order; an argument that is itself a path (the walk of a
// variable-length step) continues from the node before it, so its first
// element is not repeated. A null element (an optional part that matched
// nothing) makes the whole path null.
EvalResult fn_path(Call& call) {
  core::Path path;
  for (RuntimeValue& arg : call.args) {
    if (arg.is_null()) return RuntimeValue{};
    if (auto* walk = arg.get_if<core::Path>()) {
      auto from = walk->elements.begin();
      if (!path.elements.empty() && from != walk->elements.end()) ++from;
      path.elements.insert(path.elements.end(), std::make_move_iterator(from),
                           std::make_move_iterator(walk->elements.end()));
      continue;
    }
    path.elements.push_back(std::move(arg));
  }
  call.args.clear();
  return RuntimeValue{std::move(path)};
}

EvalResult fn_label_eq(Call& call) {
  if (call.args.size() != 2 || !call.args[1].get_if<std::string>()) {
    return call.fail("__label_eq expects (node, string)");
  }
  const RuntimeValue& v = call.args[0];
  if (v.is_null()) return RuntimeValue{};
  const auto* n = v.get_if<core::NodeValue>();
  if (n == nullptr) return RuntimeValue{false};
  return RuntimeValue{n->labels.count(*call.args[1].get_if<std::string>()) != 0};
}

// True when no relationship occurs twice among the arguments: relationships,
// and the relationships of paths (the walks of variable-length steps) and
// lists; nulls (an optional part that matched nothing) hold none. A
// relationship is its type and its two ends.
EvalResult fn_distinct_relationships(Call& call) {
  std::vector<const core::RelValue*> seen;
  auto add = [&](const RuntimeValue& value) {
    const auto* rel = value.get_if<core::RelValue>();
    if (rel == nullptr) return true;
    for (const core::RelValue* other : seen) {
      if (other->src == rel->src && other->dst == rel->dst && other->edge_type == rel->edge_type) return false;
    }
    seen.push_back(rel);
    return true;
  };
  for (const RuntimeValue& arg : call.args) {
    const core::RuntimeList* elements = nullptr;
    if (const auto* path = arg.get_if<core::Path>()) elements = &path->elements;
    if (const auto* list = arg.get_if<core::RuntimeList>()) elements = list;
    if (elements == nullptr) {
      if (!add(arg)) return RuntimeValue{false};
      continue;
    }
    for (const RuntimeValue& element : *elements) {
      if (!add(element)) return RuntimeValue{false};
    }
  }
  return RuntimeValue{true};
}

// __bound_reference(value, name, kind, optional): a name of a kind that only
// the rows show, matched again as a node or a relationship ("node" or
// "relationship"). The right kind passes; null matches nothing, but passes
// under OPTIONAL MATCH, whose parts then stay null; any other value is a
// type error.
EvalResult fn_bound_reference(Call& call) {
  if (call.args.size() != 4 || !call.args[1].get_if<std::string>() || !call.args[2].get_if<std::string>() ||
      !call.args[3].get_if<bool>()) {
    return call.fail("__bound_reference expects (value, string, string, boolean)");
  }
  const RuntimeValue& value = call.args[0];
  const std::string& kind = *call.args[2].get_if<std::string>();
  if (value.is_null()) return RuntimeValue{*call.args[3].get_if<bool>()};
  const bool fits = kind == "node" ? value.get_if<core::NodeValue>() != nullptr
                                   : value.get_if<core::RelValue>() != nullptr;
  if (fits) return RuntimeValue{true};
  return call.fail("type error: `" + *call.args[1].get_if<std::string>() + "` is matched as a " + kind +
                   " but holds " + type_name(value));
}

}  // namespace

std::vector<FunctionEntry> graph_functions() {
  return {{"id", fn_id},
          {"elementid", fn_elementid},
          {"labels", fn_labels},
          {"type", fn_type},
          {"properties", fn_properties},
          {"nodes", fn_nodes},
          {"relationships", fn_relationships},
          {"__path", fn_path},
          {"__label_eq", fn_label_eq},
          {"__distinct_relationships", fn_distinct_relationships},
          {"__bound_reference", fn_bound_reference}};
}

}  // namespace velkor::query::functions
