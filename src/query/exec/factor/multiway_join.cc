// File: query/exec/factor/multiway_join.cc
#include "query/exec/factor/multiway_join.h"

namespace velkor::query::walker {

core::Result<FactorizedTable, ExecError> execute_multiway_join_factor(
    const std::vector<plan::MultiwayVar>&, const std::vector<plan::MultiwayRelation>&,
    const std::vector<uint32_t>&, const storage::Snapshot&) {
  return core::Err(ExecError::runtime("the multiway join is not available in this build"));
}

}  // namespace velkor::query::walker
