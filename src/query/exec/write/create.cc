// CREATE: the elements of one Create operator for one row, in list order;
// each node is checked against the schema before it is staged.
#include "query/exec/value_semantics.h"
#include "query/exec/write/storable.h"
#include "query/exec/write/write_ops.h"

namespace velkor::query::write {
namespace {

// Turns one row's CREATE elements into staged writes and binds each new entity back into the row,
// so a later element can use what an earlier one created. Property entries are evaluated into a
// stored form for the write and a runtime form for the binding. Relationships take their endpoints
// from the row, so both ends must be bound before their element runs. With several rows,
// look_up_create_values can gather the unique values beforehand into run.committed_values, which
// the uniqueness check of each created node is then given.
constexpr std::string_view kIdKey = "_id";

// The same entries in two forms, under the same keys: `stored` is moved into the staged write,
// `runtime` into the value bound in the row. `explicit_id` stays empty unless "_id" was written.
struct BuiltProperties {
  core::PropertyMap stored;
  core::RuntimeMap runtime;
  std::optional<core::NodeId> explicit_id;
};

// The check comes before both inserts, so a refused value changes neither map. A repeated key
// replaces the earlier value in both: a spread giving a = 1 followed by a written a: 2 leaves 2.
CheckResult add_property(BuiltProperties& built, const std::string& key, core::RuntimeValue value, const Expr& expr) {
  auto stored = check_storable_nested(value, expr);
  if (!stored.ok()) return core::Err(ExecError::runtime(stored.error()));
  built.stored.insert_or_assign(key, std::move(stored).value());
  built.runtime.insert_or_assign(key, std::move(value));
  return kDone;
}

// The spread's map and the written entries into both maps; "_id" gives the
// explicit id (refused on a relationship).
core::Result<BuiltProperties, ExecError> build_properties(WriteRun& run, const plan::PropertySpec& spec,
                                                          const Row& row, bool relationship) {
  BuiltProperties built;
  VELKOR_TRY(for_each_spec_entry(run, spec, row,
                                 [&](const std::string& key, core::RuntimeValue value, const Expr& source) -> CheckResult {
                                   // "_id" never enters either map; it only sets the id, so it is
                                   // not among the created node's properties.
                                   if (key != kIdKey) return add_property(built, key, std::move(value), source);
                                   if (relationship) {
                                     return core::Err(ExecError::runtime("_id is not valid on a relationship CREATE"));
                                   }
                                   VELKOR_ASSIGN_OR_RETURN(built.explicit_id, node_id_from_value(value, source.span));
                                   return kDone;
                                 }));
  return built;
}

// An unbound name and a binding of another kind, null included, both fail the row; no endpoint is
// ever created here.
core::Result<core::NodeId, ExecError> resolve_rel_endpoint(const Row& row, const std::string& name) {
  auto it = row.find(name);
  if (it == row.end()) return core::Err(ExecError::runtime("CREATE/MERGE source/target `" + name + "` is not bound"));
  const auto* node = it->second.get_if<core::NodeValue>();
  if (node == nullptr) {
    return core::Err(ExecError::runtime("CREATE/MERGE source/target `" + name + "` must be a Node, got " +
                                        type_name(it->second)));
  }
  return node->id;
}

CheckResult create_node(WriteRun& run, const plan::CreateNode& element, Row& row) {
  // A bound variable is a reuse, as `a` in MATCH (a) CREATE (a)-[:R]->(b): nothing is evaluated,
  // checked or staged for it.
  if (row.find(element.variable) != row.end()) return kDone;
  VELKOR_ASSIGN_OR_RETURN(BuiltProperties built, build_properties(run, element.properties, row, false));
  core::NodeId id = built.explicit_id ? *built.explicit_id : core::NodeId::new_v7();
  // The checks read built.stored, so they must all run before the staging call moves it away.
  VELKOR_TRY(check_unique_properties(run.ws, element.labels, built.stored, std::nullopt, false,
                                     &run.committed_values));
  VELKOR_TRY(check_composite_unique(run.ws, element.labels, built.stored, std::nullopt));
  VELKOR_TRY(check_not_null(run.ws.schema(), element.labels, built.stored));
  VELKOR_TRY(stage_node_write(run.ws, element.labels, id, std::move(built.stored)));
  core::NodeValue node;
  node.id = id;
  node.labels = core::LabelSet(element.labels.begin(), element.labels.end());
  node.properties = std::move(built.runtime);
  row_bind(row, element.variable, std::move(node));
  return kDone;
}

CheckResult create_relationship(WriteRun& run, const plan::CreateRelationship& element, Row& row) {
  VELKOR_ASSIGN_OR_RETURN(core::NodeId left, resolve_rel_endpoint(row, element.left));
  VELKOR_ASSIGN_OR_RETURN(core::NodeId right, resolve_rel_endpoint(row, element.right));
  // Refused before the test below, which takes every direction other than kOutgoing as incoming.
  if (element.direction == plan::Direction::kBoth) {
    return core::Err(ExecError::runtime("CREATE relationship must be directed"));
  }
  // For (a)<-[:R]-(b), left is a and right is b; outgoing is false, so src is b and dst is a.
  bool outgoing = element.direction == plan::Direction::kOutgoing;
  core::NodeId src = outgoing ? left : right;
  core::NodeId dst = outgoing ? right : left;
  VELKOR_ASSIGN_OR_RETURN(BuiltProperties built, build_properties(run, element.properties, row, true));
  VELKOR_TRY(stage_edge_write(run.ws, element.edge_type, src, dst, std::move(built.stored)));
  if (element.variable) {
    row_bind(row, *element.variable, core::RelValue{element.edge_type, src, dst, std::move(built.runtime)});
  }
  return kDone;
}

}  // namespace

// Evaluates each unique-checked node element for all rows without staging anything, then looks the
// values up in one call per element. A lone row gains nothing from batching and is skipped.
CheckResult look_up_create_values(WriteRun& run, const std::vector<plan::CreateElement>& elements, const Rows& rows) {
  if (rows.size() < 2) return kDone;
  for (const plan::CreateElement& element : elements) {
    const auto* node = std::get_if<plan::CreateNode>(&element);
    if (node == nullptr || !has_unique_properties(run.ws.schema(), node->labels)) continue;
    std::vector<core::PropertyMap> written;
    for (const Row& row : rows) {
      if (row.find(node->variable) != row.end()) continue;  // bound: not created
      auto built = build_properties(run, node->properties, row, false);
      // A row whose properties fail to build is left out, not reported: create_node builds them
      // again and returns the error when that row is written.
      if (built.ok()) written.push_back(std::move(built.value().stored));
    }
    VELKOR_TRY(look_up_unique_values(run.ws, node->labels, written, run.committed_values));
  }
  return kDone;
}

// The row is passed by reference from element to element, gathering bindings. An error returns at
// once and leaves what earlier elements staged in place; nothing is undone here.
RowResult write_create(WriteRun& run, const std::vector<plan::CreateElement>& elements, Row row) {
  for (const plan::CreateElement& element : elements) {
    if (const auto* node = std::get_if<plan::CreateNode>(&element)) {
      VELKOR_TRY(create_node(run, *node, row));
    } else {
      VELKOR_TRY(create_relationship(run, std::get<plan::CreateRelationship>(element), row));
    }
  }
  return row;
}

}  // namespace velkor::query::write
