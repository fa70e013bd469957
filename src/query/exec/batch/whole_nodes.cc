// read_whole_nodes: many nodes read whole at once.
#include "query/exec/batch/whole_nodes.h"

#include "query/exec/walker/run.h"
#include "query/optimize/passes.h"
#include "storage/read/adjacency_for_many.h"
#include "storage/read/node_scan_rows.h"
#include "storage/read/partner_fetch.h"

namespace velkor::query::batch {

// Slot k of the result answers `ascending[k]` and stays empty when no node is found; a storage
// error ends the whole read. The ids must be ascending and distinct, because the scan below fills
// at most one slot per scanned node and never steps back.
core::Result<std::vector<std::optional<core::NodeValue>>, ExecError> read_whole_nodes(
    const storage::Snapshot& snapshot, const std::vector<core::NodeId>& ascending,
    const std::optional<std::string>& label) {
  std::vector<std::optional<core::NodeValue>> out(ascending.size());
  // A few nodes are read one by one: a batch read of a large table would
  // decode every row group holding one of them.
  constexpr size_t kFewNodes = 64;
  if (ascending.size() <= kFewNodes) {
    for (size_t k = 0; k < ascending.size(); ++k) {
      auto found = walker::lookup_node_by_id(snapshot, ascending[k]);
      if (!found.ok()) return core::Err(std::move(found).error());
      out[k] = std::move(found).value();
    }
    return out;
  }
  // With a label the lookup returns its records by position, so they are copied across index for
  // index.
  if (label) {
    // The tables holding many of them are decoded whole.
    auto found = snapshot.batch_lookup_nodes(*label, ascending);
    if (!found.ok()) return core::Err(walker::from_storage(found.error()));
    for (size_t k = 0; k < ascending.size(); ++k) {
      if (found.value()[k]) out[k] = walker::node_value(std::move(*found.value()[k]));
    }
    return out;
  }
  // A node read by its id alone costs about what scanning a few hundred
  // nodes does.
  constexpr uint64_t kScannedPerLookup = 256;
  const std::optional<uint64_t> all = storage::label_node_estimate(snapshot, std::nullopt);
  // For 100 ids the product is 25,600, so a scan is taken when the estimate is at most that many
  // nodes. Without an estimate the ids are fetched instead.
  if (all && ascending.size() * kScannedPerLookup >= *all) {
    auto rows = snapshot.scan_label_rows(std::nullopt);
    if (!rows.ok()) return core::Err(walker::from_storage(rows.error()));
    const storage::NodeScanRows& scanned = rows.value();
    // A merge of two ascending lists: `at` is the first id not yet settled, and ids smaller than
    // the scanned one are passed over with their slots left empty. It relies on the scan giving
    // nodes in id order, and stops once every id is settled.
    size_t at = 0;
    for (size_t i = 0; i < scanned.nodes.size() && at < ascending.size(); ++i) {
      const storage::NodeScanRows::Ref& ref = scanned.nodes[i];
      // The id is read from wherever the row lies, a record or a column set, so that the full
      // record is built only for a match.
      const core::NodeId& id = ref.record != nullptr ? ref.record->id : ref.columns->ids[ref.row];
      while (at < ascending.size() && ascending[at] < id) ++at;
      if (at < ascending.size() && ascending[at] == id) out[at++] = walker::node_value(scanned.record(i));
    }
    return out;
  }
  storage::PartnerNodes nodes;
  auto fetched = storage::fetch_partner_nodes(snapshot, std::nullopt, ascending, nodes, storage::NodeLsn::kOmitted);
  if (!fetched.ok()) return core::Err(walker::from_storage(fetched.error()));
  for (size_t k = 0; k < ascending.size(); ++k) {
    const std::optional<storage::NodeRecord>* record = nodes.find(ascending[k]);
    // An id can be absent in two ways, no entry or an entry without a record, and both leave the
    // slot empty.
    if (record != nullptr && record->has_value()) out[k] = walker::node_value(**record);
  }
  return out;
}

// An empty list and no list differ: empty means the variable is needed but none of its properties
// are listed, while nullopt means the properties can't be narrowed, because there is no analysis,
// no entry for the name, or the whole value is needed. Callers must not treat the two alike.
std::optional<std::vector<std::string>> properties_read_alone(const walker::Walker& w, const std::string& name) {
  const passes::RequiredProperties* required = w.required_properties();
  if (required == nullptr) return std::nullopt;
  auto it = required->find(name);
  if (it == required->end() || it->second.needs_all) return std::nullopt;
  return std::vector<std::string>(it->second.properties.begin(), it->second.properties.end());
}

}  // namespace velkor::query::batch
