// Text tests moved to the node scan (scan_text_tests.h).
#include "query/exec/batch/scan_text_tests.h"

#include <algorithm>

#include "query/exec/walker/text_column_tests.h"

namespace velkor::query::batch {

void mark_scan_text_tests(Pipeline& pipe) {
  pipe.scan_text_tests = false;
  // The sink of the test is a node scan with a Filter as the pipeline's very first stage; a Filter
  // further up does not count. The flag is cleared first, so every early return leaves it false.
  if (!walker::text_column_tests_enabled() || pipe.scan == nullptr || pipe.seek || pipe.relationships || pipe.groups ||
      pipe.stages.empty() || !pipe.stages.front().filter) {
    return;
  }
  const FilterStage& filter = *pipe.stages.front().filter;
  pipe.scan_text_tests = std::any_of(filter.conjuncts.begin(), filter.conjuncts.end(), [&](const Expr* conjunct) {
    return walker::text_column_test_shape(*conjunct, pipe.scan->variable);
  });
}

}  // namespace velkor::query::batch
