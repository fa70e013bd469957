// The partner nodes of one expansion level as values holding only the
// properties the plan reads of them (with every label), read together from
// the nodes' scan columns or records (storage/read/partner_properties.h).
// A plan that reads a partner only as `q.name` then never builds, nor
// decodes, the rest of each node. When a Filter above the expansion tests
// the partner's properties against parameters or literals, those tests are
// made first, on the tested properties alone, once per distinct partner,
// and the other properties are read only for the partners that pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/id_index.h"
#include "query/exec/walker/property_predicates.h"
#include "query/exec/walker/run.h"

namespace velkor::query::walker {

// The properties the rows of `op` need of its target, when the plan reads
// the target only through plain properties: a one-hop expansion whose
// target is neither bound already, tested inside the expansion, nor part
// of a path. None when whole values are needed (or the run did not say).
std::optional<std::vector<std::string>> partner_property_names(const Walker& w, const plan::Expand& op);

class PartnerValues {
 public:
  // Reads the nodes of `ascending` (distinct ids, ascending) under `label`
  // (any node when absent), replacing what was held. With `tests` (whose
  // names are among `names`), a node that fails them is held as absent.
  std::optional<ExecError> read(const storage::Snapshot& snapshot, std::optional<std::string_view> label,
                                const std::vector<core::NodeId>& ascending, const std::vector<std::string>& names,
                                const PropertyTestSet* tests = nullptr,
                                storage::TypedColumnMemo* memo = nullptr);
  // The node `id` as read, or null when storage does not hold it (or it
  // was not asked for).
  const core::NodeValue* find(const core::NodeId& id) const;

 private:
  std::optional<ExecError> read_tested(const storage::Snapshot& snapshot, std::optional<std::string_view> label,
                                       const std::vector<core::NodeId>& ascending,
                                       const std::vector<std::string>& names, const PropertyTestSet& tests,
                                       storage::TypedColumnMemo* memo);

  // The nodes read, and per position of the asked ids 1 + the index of
  // its node, or 0: a level's many partners that fail its tests take a
  // word each, and are passed over without touching a node.
  std::vector<core::NodeValue> values_;
  std::vector<uint32_t> slot_;
  core::IdIndex positions_;
};

}  // namespace velkor::query::walker
