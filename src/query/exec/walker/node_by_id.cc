// NodeById: per input row, the node (or, for a list, the nodes) its id
// expression names. The ids of a whole batch of input rows are read
// together once there are more than a few (storage/read/partner_fetch.h):
// under a label in one batch lookup that walks the node tables in key
// order, without one spread over the scan threads; so an UNWIND of a
// thousand ids followed by a MATCH by id reads them in one pass instead of
// a thousand point reads in turn.
#include <algorithm>
#include <map>

#include "core/node_id.h"
#include "query/exec/stop_poll.h"
#include "query/exec/walker/run.h"
#include "storage/read/partner_fetch.h"

namespace velkor::query::walker {
namespace {

// Ids up to which a batch of input rows reads its nodes one by one.
constexpr size_t kPointReads = 64;

// `id(v) = value` holds only for the exact text id() yields for a node:
// any other value (null, a number, another spelling of the same UUID)
// equals no node's id, so it names no lookup.
void add_if_formatted_id(const core::RuntimeValue& value, std::vector<core::NodeId>& ids) {
  const auto* text = value.get_if<std::string>();
  if (text == nullptr || text->size() != core::NodeId::kTextSize) return;
  auto parsed = core::parse_node_id(*text);
  if (!parsed.ok() || core::format_node_id(parsed.value()) != *text) return;
  ids.push_back(parsed.value());
}

// The ids one row's value names under the operator's match, appended to
// `ids` (a list's each once, ascending, as a scan would meet them).
std::optional<ExecError> wanted_ids(const plan::NodeById& op, const core::RuntimeValue& value,
                                    std::vector<core::NodeId>& ids) {
  switch (op.match) {
    case plan::IdMatch::kIdentity: {
      auto id = node_id_from_value(value, op.id.span);
      if (!id.ok()) return std::move(id).error();
      ids.push_back(id.value());
      return std::nullopt;
    }
    case plan::IdMatch::kEqualsText:
      add_if_formatted_id(value, ids);
      return std::nullopt;
    case plan::IdMatch::kInList: {
      const auto* list = value.get_if<core::RuntimeList>();
      if (list == nullptr) return std::nullopt;
      const size_t first = ids.size();
      for (const core::RuntimeValue& item : *list) add_if_formatted_id(item, ids);
      std::sort(ids.begin() + static_cast<std::ptrdiff_t>(first), ids.end());
      ids.erase(std::unique(ids.begin() + static_cast<std::ptrdiff_t>(first), ids.end()), ids.end());
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

RowsResult node_by_id(Walker& w, const plan::NodeById& op, Rows input) {
  // Per input row, the range of `wanted` it asks for.
  std::vector<core::NodeId> wanted;
  std::vector<size_t> ends;
  ends.reserve(input.size());
  StopPoll poll;
  for (const Row& row : input) {
    if (auto stop = poll.step()) return core::Err(std::move(*stop));
    auto value = evaluate(op.id, row, w.eval());
    if (!value.ok()) return core::Err(exec_error_from_eval(value.error()));
    if (auto failed = wanted_ids(op, value.value(), wanted)) return core::Err(std::move(*failed));
    ends.push_back(wanted.size());
  }
  // A node value carries no LSN, so none is read. A few ids are point
  // reads, each through its table's Bloom side-car; more are one batch.
  storage::PartnerNodes batch;
  std::map<core::NodeId, std::optional<storage::NodeRecord>> few;
  const bool batched = wanted.size() > kPointReads;
  if (batched) {
    std::optional<std::string_view> label;
    if (op.label) label = *op.label;
    auto fetched = storage::fetch_partner_nodes(w.snapshot(), label, wanted, batch, storage::NodeLsn::kOmitted);
    if (!fetched.ok()) return core::Err(from_storage(fetched.error()));
  } else {
    for (const core::NodeId& id : wanted) {
      if (few.contains(id)) continue;
      auto one = op.label ? w.snapshot().lookup_node(*op.label, id, storage::NodeLsn::kOmitted)
                          : w.snapshot().lookup_node_any_label(id, storage::NodeLsn::kOmitted);
      if (!one.ok()) return core::Err(from_storage(one.error()));
      few.emplace(id, std::move(one).value());
    }
  }
  auto found_of = [&](const core::NodeId& id) -> const std::optional<storage::NodeRecord>* {
    if (batched) return batch.find(id);
    auto at = few.find(id);
    return at == few.end() ? nullptr : &at->second;
  };
  Rows out;
  size_t begin = 0;
  for (size_t r = 0; r < input.size(); ++r) {
    const size_t end = ends[r];
    // The row's last found node takes the row itself; the others a copy.
    size_t last = end;
    for (size_t k = begin; k < end; ++k) {
      const std::optional<storage::NodeRecord>* found = found_of(wanted[k]);
      if (found != nullptr && found->has_value()) last = k;
    }
    for (size_t k = begin; k < end; ++k) {
      const std::optional<storage::NodeRecord>* found = found_of(wanted[k]);
      if (found == nullptr || !found->has_value()) continue;
      Row made = k == last ? std::move(input[r]) : input[r];
      row_bind(made, op.variable, node_value(**found));
      out.push_back(std::move(made));
      if (k == last) break;
    }
    begin = end;
  }
  return out;
}

}  // namespace velkor::query::walker
