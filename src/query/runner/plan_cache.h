// File: query/runner/plan_cache.h
//
// PlanCache: the optimised plans of the read statements a client ran on one
// manifest version, by statement text, so that a statement run again (the
// same text with other parameters) skips tokenizing, parsing, lowering and
// optimising. A plan depends on nothing else: the passes read the
// statistics of the manifest version and the optimiser switches, never the
// parameters. One cache lives in the session's planning memo beside the
// statistics of its version and goes with them when the version changes.
//
//   auto cache = plan_cache_for(version, *caches.plan_memo);
//   if (auto held = cache->get(*key)) ... run held->plan ...
//   else { ... cache->put(*key, made); }
//
// Only short texts are kept (their tokens are never charged to the memory
// guard, so skipping the parse changes no outcome), and at most kMaxPlans
// of them: a cache that fills is emptied, as a client running ever new
// texts gains nothing from the old ones.
//
// Thread safety: get and put take the cache's own leaf lock (both are
// const: the memo hands the cache out as immutable, and what changes is
// only what it remembers); a plan handed out is immutable and shared.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <optional>

#include "query/exec/walker/plan_facts.h"
#include "query/plan/logical_plan.h"
#include "storage/read/manifest_version_memo.h"

namespace velkor::query {

// A statement's optimised plan and what running it asks of it each time.
struct CachedPlan {
  plan::LogicalPlan plan;
  plan::NameSet used;  // walker::plan_used_variables(plan)
  std::shared_ptr<const walker::PlanFacts> facts;  // walker::plan_facts(plan)
  // The statement's expression nesting, its lowered plan's depth and the
  // stack the plan's walks take: what running it takes of a thread's stack.
  uint32_t nesting = 0;
  size_t depth = 0;
  size_t plan_bytes = 0;
};

class PlanCache {
 public:
  static constexpr size_t kMaxPlans = 256;
  static constexpr size_t kMaxTextBytes = 4096;

  // The key of `text` under the optimiser switches in force now; none for
  // a text too long to keep.
  static std::optional<std::string> key_of(std::string_view text);

  std::shared_ptr<const CachedPlan> get(const std::string& key) const;
  void put(std::string key, std::shared_ptr<const CachedPlan> plan) const;

 private:
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const CachedPlan>> plans_;  // guarded by mutex_
};

// The cache of `version` held by `memo`, made (and held there in place of
// an older version's) when it holds none.
std::shared_ptr<const PlanCache> plan_cache_for(uint64_t version, storage::ManifestVersionMemo& memo);

}  // namespace velkor::query
