// The procedure seam: VectorSearch and CallProcedure are leaves that hand
// their payload, the snapshot and the parameters to the procedures library.
#include "query/exec/walker/run.h"
#include "query/procedures/call_procedure.h"
#include "query/procedures/vector_search.h"

namespace velkor::query::walker {

RowsResult vector_search(Walker& w, const plan::VectorSearch& op) {
  return procedures::execute_vector_search(op, w.snapshot(), w.params());
}

RowsResult call_procedure(Walker& w, const plan::CallProcedure& op) {
  return procedures::execute_call_procedure(op, w.snapshot(), w.params());
}

}  // namespace velkor::query::walker
