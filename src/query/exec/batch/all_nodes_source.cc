#include "query/exec/batch/all_nodes_source.h"

#include <cstdlib>
#include <string_view>

namespace velkor::query::batch {

bool all_node_scans_enabled() {
  const char* raw = std::getenv("VELKOR_BATCH_ALL_NODES");
  return raw == nullptr || std::string_view(raw) != "0";
}

bool batch_scan_source(const plan::NodeScan& scan) { return scan.label.has_value() || all_node_scans_enabled(); }

const char* scan_source_name(const plan::NodeScan& scan) {
  return scan.label ? "BatchLabelScan" : "BatchAllNodesScan";
}

}  // namespace velkor::query::batch
