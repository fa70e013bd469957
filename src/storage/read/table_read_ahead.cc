/*
 * Picks the manifest's node tables of at least min_bytes, keeps those with the highest max_lsn,
 * and hands a pool job its own Snapshot to read them ahead with. The job's results reach later
 * lookups only through the shared byte cache. Each early return gives a future without state,
 * which must be tested with valid() before it is waited on.
 */
#include "storage/read/table_read_ahead.h"

#include <algorithm>
#include <vector>

namespace velkor::storage {

std::future<void> read_ahead_tables(const LoadedManifest& manifest, const NamespaceStore& ns, std::shared_ptr<SstCache> cache,
                       IoPool& pool, uint64_t min_bytes) {
  if (!cache || !ns.store || !ns.store->small_reads_are_cheap()) return {};
  std::vector<const SstDescriptor*> tables;
  for (const SstDescriptor& table : manifest.manifest.ssts) {
    if (table.kind == SstKind::kNodes && table.size_bytes >= min_bytes) tables.push_back(&table);
  }
  if (tables.empty()) return {};
  // Newer tables hold the newer versions every lookup reads first.
  std::sort(tables.begin(), tables.end(),
            [](const SstDescriptor* a, const SstDescriptor* b) { return a->max_lsn > b->max_lsn; });
  if (tables.size() > kReadAheadTables) tables.resize(kReadAheadTables);
  // The pointers lead into the caller's manifest, which may be gone when the job runs, so the
  // descriptors themselves are copied.
  std::vector<SstDescriptor> chosen;
  for (const SstDescriptor* table : tables) chosen.push_back(*table);

  ReadView view{std::make_shared<const LoadedManifest>(manifest),
                std::make_shared<const core::NameInterner>(manifest.manifest.label_dict), ns, nullptr, nullptr,
                false};
  return pool.submit([view = std::move(view), cache = std::move(cache), chosen = std::move(chosen)]() mutable {
    try {
      Snapshot snapshot(std::move(view), SessionCaches{});
      snapshot.set_sst_cache(std::move(cache));
      for (const SstDescriptor& table : chosen) snapshot.read_ahead_node_table(table);
    } catch (const std::exception&) {
      // Allocation failures and the like: the lookups read for themselves.
    }
  });
}

}  // namespace velkor::storage
