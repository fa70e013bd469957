/*
 * Remembers finished plans in a map from a key to a shared plan, with one cache per manifest
 * version. run_cypher builds the key before it plans, looks it up, and on a miss puts the new read
 * plan back under that same key. The key joins the switch settings to the text, so changing a
 * listed switch leads to another entry and not to a stale plan. A text without a key is planned at
 * each run.
 */
#include "query/runner/plan_cache.h"

#include <cstdlib>

#include "query/exec/batch/all_nodes_source.h"
#include "query/exec/batch/chain_orders.h"
#include "query/exec/batch/count_choice.h"
#include "query/exec/batch/distinct_bits.h"
#include "query/exec/batch/expand_reads.h"
#include "query/exec/batch/group_pipes.h"
#include "query/exec/batch/link_binds.h"
#include "query/exec/batch/link_filter.h"
#include "query/exec/batch/physical_plan.h"
#include "query/exec/batch/row_folds.h"
#include "query/exec/batch/rows_laid_steps.h"
#include "query/exec/batch/rows_listing.h"
#include "query/exec/batch/slice_fold.h"
#include "query/exec/batch/physical_plan_fits.h"
#include "query/exec/batch/target_tests.h"
#include "query/exec/batch/tested_columns.h"
#include "query/exec/batch/var_expand_fits.h"
#include "query/exec/batch/var_expand_rows.h"
#include "query/exec/walker/expand_into.h"
#include "query/exec/walker/text_column_tests.h"
#include "query/optimize/optimize.h"
#include "query/optimize/passes.h"
#include "query/plan/lower.h"

namespace velkor::query {

// A new switch that changes the plan needs its character here, or a statement could get a plan
// made under the other setting. Texts match byte for byte, so different spacing makes a different
// key. A text of 4096 bytes still gets a key, one of 4097 does not.
std::optional<std::string> PlanCache::key_of(std::string_view text) {
  if (text.size() > kMaxTextBytes) return std::nullopt;
  // The switches the passes read at each statement: a plan made under
  // others is not this statement's plan.
  std::string key;
  key.reserve(text.size() + 4);
  key += optimizer_enabled() ? '1' : '0';
  // '1' needs both switches on; the other three combinations share '0'.
  key += passes::wcoj_enabled() && passes::factorize_enabled() ? '1' : '0';
  key += batch::batch_enabled() ? '1' : '0';
  key += passes::index_seeks_forced();
  key += batch::degree_counts_enabled() ? '1' : '0';
  key += batch::degrees_less_bound_enabled() ? '1' : '0';
  key += batch::link_tests_enabled() ? '1' : '0';
  key += batch::row_ends_enabled() ? '1' : '0';
  key += batch::walk_counts_enabled() ? '1' : '0';
  key += batch::ends_by_values_enabled() ? '1' : '0';
  key += walker::closing_cycles_on() ? '1' : '0';
  key += batch::bound_links_enabled() ? '1' : '0';
  key += batch::batch_folds_enabled() ? '1' : '0';
  key += batch::range_folds_enabled() ? '1' : '0';
  key += batch::weighted_rows_enabled() ? '1' : '0';
  key += batch::distinct_top_k_enabled() ? '1' : '0';
  key += batch::group_top_k_enabled() ? '1' : '0';
  // Three states need three characters: '0' off, '1' on, '2' on and forced. While the switch is
  // off, forcing is not asked about and does not change the key.
  key += !batch::semi_joins_enabled() ? '0' : batch::semi_joins_forced() ? '2' : '1';
  key += !batch::step_orders_enabled() ? '0' : batch::step_orders_forced() ? '2' : '1';
  key += !batch::middle_starts_enabled() ? '0' : batch::middle_starts_forced() ? '2' : '1';
  key += batch::all_node_scans_enabled() ? '1' : '0';
  key += plan::estimated_starts_enabled() ? '1' : '0';
  key += batch::costed_group_counts_enabled() ? '1' : '0';
  key += batch::count_costs_enabled() ? '1' : '0';
  key += !batch::keyed_folds_enabled() ? '0' : batch::keyed_folds_forced() ? '2' : '1';
  key += batch::node_folds_enabled() ? '1' : '0';
  key += batch::group_pipes_enabled() ? '1' : '0';
  key += batch::target_tests_enabled() ? '1' : '0';
  key += batch::first_hits_enabled() ? '1' : '0';
  key += walker::text_column_tests_enabled() ? '1' : '0';
  key += batch::scanned_target_tests_enabled() ? '1' : '0';
  key += batch::fold_target_tests_enabled() ? '1' : '0';
  key += batch::edge_tests_enabled() ? '1' : '0';
  key += batch::counts_below_enabled() ? '1' : '0';
  key += batch::slice_folds_enabled() ? '1' : '0';
  key += batch::expand_by_rows_enabled() ? '1' : '0';
  key += batch::rows_listings_enabled() ? '1' : '0';
  key += batch::closing_rows_enabled() ? '1' : '0';
  key += batch::late_columns_enabled() ? '1' : '0';
  key += batch::live_ends_enabled() ? '1' : '0';
  key += batch::distinct_bits_enabled() ? '1' : '0';
  key += batch::type_degrees_enabled() ? '1' : '0';
  key += batch::tested_columns_unread_enabled() ? '1' : '0';
  key += batch::optional_expands_enabled() ? '1' : '0';
  // The fused operators the plan may choose (fused_operators.h).
  if (const char* skipped = std::getenv("VELKOR_SKIP_PATHS")) key += skipped;
  // Marks where the environment value ends, as that value cannot hold a NUL. Without it, the value
  // ab before the text c and the value a before bc would give the same key.
  key += '\0';
  key += text;
  return key;
}

std::shared_ptr<const CachedPlan> PlanCache::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = plans_.find(key);
  // The shared pointer is copied under the lock, so the caller's plan lives on even if put()
  // empties the map right after.
  return found == plans_.end() ? nullptr : found->second;
}

void PlanCache::put(std::string key, std::shared_ptr<const CachedPlan> plan) const {
  std::lock_guard lock(mutex_);
  // Tested before the insert, and also when the key is already held: with 256 plans in the map,
  // the next put drops them all and leaves one.
  if (plans_.size() >= kMaxPlans) plans_.clear();
  plans_.insert_or_assign(std::move(key), std::move(plan));
}

std::shared_ptr<const PlanCache> plan_cache_for(uint64_t version, storage::ManifestVersionMemo& memo) {
  // The cast checks nothing, so `memo` must hold PlanCache objects only; run_cypher keeps its
  // statistics in a separate memo.
  if (auto held = memo.get(version)) return std::static_pointer_cast<const PlanCache>(held);
  auto made = std::make_shared<const PlanCache>();
  memo.put(version, made);
  return made;
}

}  // namespace velkor::query
