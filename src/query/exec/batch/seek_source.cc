// The seek source of a batch pipeline (seek_source.h).
#include "query/exec/batch/seek_source.h"

#include "core/profile.h"

namespace velkor::query::batch {
namespace {

using plan::LogicalPlan;

// Whether a subtree reads the outer row of an Apply: the pipeline runs
// without one.
bool reads_outer_row(const LogicalPlan& node) {
  if (node.kind() == plan::PlanKind::kArgument) return true;
  for (const LogicalPlan* child : node.children()) {
    if (reads_outer_row(*child)) return true;
  }
  return false;
}

std::shared_ptr<SeekSource> source_over(const LogicalPlan& node, const LogicalPlan& input, std::string variable,
                                        std::optional<std::string> label, const char* name) {
  if (reads_outer_row(input)) return nullptr;
  auto source = std::make_shared<SeekSource>();
  source->node = &node;
  source->variable = std::move(variable);
  source->label = std::move(label);
  source->operator_name = name;
  plan::NameSet carried;
  input.bound_variables(carried);
  // A seek that binds a name its input holds matches it instead: left to
  // the row executor, as the label scan's pipelines leave a bound name.
  if (carried.contains(source->variable)) return nullptr;
  source->carried.assign(carried.begin(), carried.end());
  return source;
}

}  // namespace

std::shared_ptr<const SeekSource> seek_source(const LogicalPlan& node) {
  if (const auto* seek = node.as<plan::NodeById>()) {
    return source_over(node, *seek->input, seek->variable, seek->label, "BatchNodeById");
  }
  if (const auto* seek = node.as<plan::NodeByPropertyValue>()) {
    return source_over(node, *seek->input, seek->variable, seek->label, "BatchNodeByPropertyValue");
  }
  return nullptr;
}

void bind_seek_source(const SeekSource& source, Pipeline& pipe, CompileScope& scope) {
  pipe.vars.push_back(PipeVar{std::string(), false, std::nullopt});
  pipe.vars.push_back(PipeVar{source.variable, false, source.label});
  scope.names[source.variable] = SlotRef{true, 1};
  for (const std::string& name : source.carried) scope.names[name] = SlotRef{false, pipe.slot_count++};
}

core::Result<SeekRows, ExecError> SeekRows::read(walker::Walker& w, const SeekSource& source) {
  core::profile::record("batch::seek_source.ran", 0);
  // The walker bounds the rows it makes (memory guard) as for any operator.
  VELKOR_ASSIGN_OR_RETURN(walker::Rows rows, w.run(*source.node, nullptr));
  return SeekRows(source, std::move(rows));
}

void SeekRows::fill(BatchData& batch, size_t first) const {
  const size_t n = batch.size();
  std::vector<core::NodeId> ids(n);
  std::vector<const core::NodeValue*> nodes(n, nullptr);
  for (size_t i = 0; i < n; ++i) {
    const Row& row = rows_[first + i];
    auto it = row.find(source_->variable);
    // The seek binds its node on every row it makes.
    const core::NodeValue* node = it == row.end() ? nullptr : it->second.get_if<core::NodeValue>();
    if (node == nullptr) continue;
    ids[i] = node->id;
    nodes[i] = node;
  }
  batch.bind_nodes(1, ids, nodes);
  Selection all(n);
  for (size_t i = 0; i < n; ++i) all[i] = static_cast<uint32_t>(i);
  for (size_t s = 0; s < source_->carried.size(); ++s) {
    std::vector<core::RuntimeValue> values(n);
    for (size_t i = 0; i < n; ++i) {
      const Row& row = rows_[first + i];
      auto it = row.find(source_->carried[s]);
      if (it != row.end()) values[i] = it->second;
    }
    batch.slot_mut(s) = vec_from_values(std::move(values), all);
  }
}

}  // namespace velkor::query::batch
