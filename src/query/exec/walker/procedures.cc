// The procedure seam: VectorSearch and CallProcedure hand their payload to
// the procedures library once it exists; until then they fail with a clear
// error instead of yielding nothing.
#include "query/exec/walker/run.h"

namespace velkor::query::walker {

RowsResult vector_search(Walker&, const plan::VectorSearch&) {
  return core::Err(ExecError::runtime("vector search is not supported yet"));
}

RowsResult call_procedure(Walker&, const plan::CallProcedure& op) {
  std::string name = op.namespace_name ? *op.namespace_name + "." + op.name : op.name;
  return core::Err(ExecError::runtime("procedure `" + name + "` is not supported yet"));
}

}  // namespace velkor::query::walker
