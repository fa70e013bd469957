/*
 * Decides whether a node scan may feed a batch pipeline and names its source for EXPLAIN. A
 * labelled scan qualifies at once; the switch is consulted for unlabelled ones alone.
 */
#include "query/exec/batch/all_nodes_source.h"

#include <cstdlib>
#include <string_view>

#include "core/switches.h"

namespace velkor::query::batch {

bool all_node_scans_enabled() { return core::switch_on("VELKOR_BATCH_ALL_NODES"); }

bool batch_scan_source(const plan::NodeScan& scan) { return scan.label.has_value() || all_node_scans_enabled(); }

const char* scan_source_name(const plan::NodeScan& scan) {
  return scan.label ? "BatchLabelScan" : "BatchAllNodesScan";
}

}  // namespace velkor::query::batch
