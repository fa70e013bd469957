// The partners of a level of sources read together: through the adjacency
// blocks of a type, ranged batches or node by node; counts of rows made
// from the partners without making the rows.
#include "query/exec/walker/expansion.h"

namespace velkor::query::walker::expand_detail {

// Gathers the partners that one level of sources reaches in an expansion, either as numbered lists
// per source or as a count for each distinct partner. Both entry points try the bulk ways first
// and fall back to appending the neighbours of one source after another. The bulk ways over blocks
// depend on prepare_blocks having run, since it fills the block store they look in. Other steps
// then settle which partners may end a row, by presence alone or by fetching their values, and a
// predicate can be turned beforehand into tests which that fetch applies.
void Expansion::test_partners(const Expr& predicate) {
  if (!partner_names_ || counting_ || op_.target_bound || limits_.min != 1 || limits_.max != 1) return;
  std::vector<const Expr*> parts;
  conjuncts(predicate, parts);
  std::vector<storage::PropertyPredicate> predicates;
  for (const Expr* part : parts) {
    // The evaluator evaluates every conjunct of a row (a failure in one
    // fails the statement even where another is false): a row may be
    // left unmade only when each conjunct is such a test.
    std::optional<storage::PropertyPredicate> tested = predicate_of(w_, *part, op_.target);
    if (!tested) return;
    // The partner holds only the names the plan reads: a test of any
    // other would see none.
    if (std::find(partner_names_->begin(), partner_names_->end(), tested->property) == partner_names_->end()) {
      return;
    }
    predicates.push_back(std::move(*tested));
  }
  if (predicates.empty()) return;
  partner_tests_ = std::make_unique<PropertyTestSet>(std::move(predicates));
}

// Totals how often each partner is met, then hands the distinct ones to count_partners with their
// counts in a parallel array. Partners a, b, a give {a, b} with times {2, 1}. A source listed
// twice contributes its partners twice.
std::optional<ExecError> Expansion::count_level(std::span<const core::NodeId> sources) {
  if (auto failed = prepare_blocks(sources.size())) return failed;
  std::vector<core::NodeId> ascending;
  std::vector<uint64_t> times;
  // When this way declines, it does so before writing to ascending or times, so the slower path
  // below starts with both empty.
  if (auto ranked = tally_by_block_ranks(sources, ascending, times)) {
    if (*ranked) return *ranked;
    return count_partners(ascending, times);
  }
  PartnerTally tally(sources.size());
  LevelLists lists;
  std::vector<core::NodeId> met;
  for (size_t i = 0; i < sources.size(); ++i) {
    if ((i & 4095) == 0) {
      if (auto stop = deadline_error()) return stop;
    }
    lists.hops.clear();
    // append_neighbours adds one entry to starts per call; cutting back to one keeps this scratch
    // list from growing with the number of sources.
    lists.starts.resize(1);
    if (auto failed = append_neighbours(sources[i], lists)) return failed;
    for (const Hop& hop : lists.hops) met.push_back(hop.partner);
    // A source's partners go in whole, so a batch can exceed 4096; whatever is below that when the
    // loop ends is added after it.
    if (met.size() < 4096) continue;
    tally.add(met);
    met.clear();
  }
  tally.add(met);
  if (auto refused = memory_error(tally.size() * 96, "Expand")) return refused;
  // The distinct partners ascending, as the storage tests take them.
  std::vector<std::pair<core::NodeId, uint64_t>> entries = tally.entries();
  tally = PartnerTally();
  // Sorts positions instead of the pairs: entries with ids 7, 3, 5 give the order 1, 2, 0, which
  // the loop then follows to fill both arrays in step.
  std::vector<uint32_t> order = ascending_positions(entries.size(), [&](size_t k) { return entries[k].first; });
  times.reserve(order.size());
  ascending.reserve(order.size());
  for (uint32_t at : order) {
    times.push_back(entries[at].second);
    ascending.push_back(entries[at].first);
  }
  order = {};
  entries = {};
  return count_partners(ascending, times);
}

// Source i owns out.partner from starts[i] up to starts[i + 1], and each value there is an index
// into out.distinct. Sources with partners {9, 4} and {4} give distinct {4, 9}, partner {1, 0, 0}
// and starts {0, 2, 3}.
std::optional<ExecError> Expansion::partners_of(std::span<const core::NodeId> sources, ExpansionPartners& out) {
  // This has to precede prepare_blocks: the ranged way declines once a block is decided for the
  // type, so preparing first could rule it out.
  if (auto batched = partners_by_ranged_batch(sources, out)) return *batched;
  if (auto failed = prepare_blocks(sources.size())) return failed;
  if (auto ranked = partners_by_block_ranks(sources, out)) return *ranked;
  LevelLists lists;
  out.starts.assign(1, 0);
  out.starts.reserve(sources.size() + 1);
  PartnerNumbering numbering;
  // The partners of a few thousand sources are numbered together.
  std::vector<core::NodeId> met;
  for (size_t i = 0; i < sources.size(); ++i) {
    // True at 0, 4096, 8192 and so on. The partners held back from the previous sources are
    // numbered first, so that the memory check counts them.
    if ((i & 4095) == 0) {
      numbering.number(met, out.partner);
      met.clear();
      if (auto stop = deadline_error()) return stop;
      const uint64_t bytes = out.partner.size() * sizeof(uint32_t) + out.starts.size() * sizeof(uint64_t) +
                             numbering.distinct() * 3 * sizeof(core::NodeId);
      if (auto refused = memory_error(bytes, "Expand")) return refused;
    }
    lists.hops.clear();
    lists.starts.resize(1);
    if (auto failed = append_neighbours(sources[i], lists)) return failed;
    for (const Hop& hop : lists.hops) met.push_back(hop.partner);
    // Built from its own last value because out.partner lags behind until the waiting partners are
    // numbered; the call after the loop brings the two level.
    out.starts.push_back(out.starts.back() + lists.hops.size());
  }
  numbering.number(met, out.partner);
  // Must follow the last call of number: the final indexes depend on the full set of distinct ids,
  // and out.partner is passed along to be brought into line with it.
  out.distinct = numbering.finish_ascending(out.partner);
  return std::nullopt;
}

// The nested result has three meanings, shared with the two block-rank methods. An empty outer
// optional means this way does not apply and another should be tried; a present one with nothing
// inside means done; one holding an error means the statement fails.
std::optional<std::optional<ExecError>> Expansion::partners_by_ranged_batch(std::span<const core::NodeId> sources,
                                                                            ExpansionPartners& out) {
  if (with_properties_ || types().size() != 1 || op_.direction == plan::Direction::kBoth) return std::nullopt;
  const auto direction =
      op_.direction == plan::Direction::kOutgoing ? storage::EdgeDirection::kOut : storage::EdgeDirection::kIn;
  if (decided_block(types().front(), direction) != nullptr) return std::nullopt;
  // Requires strictly ascending sources, so a duplicate declines too: 3, 5, 5 stops at the third.
  // No source or a single one passes.
  for (size_t i = 1; i < sources.size(); ++i) {
    if (!(sources[i - 1] < sources[i])) return std::nullopt;
  }
  auto read = storage::ranged_partners_of_batch(w_.snapshot(), types().front(), direction, sources);
  if (!read.ok()) return std::optional<ExecError>(from_storage(read.error()));
  if (!read.value()) return std::nullopt;
  const storage::BatchPartners& batch = *read.value();
  // The starts are counted twice since the batch and out hold a copy each while the numbering
  // runs.
  const uint64_t bytes = batch.partners.size() * (sizeof(core::NodeId) + 3 * sizeof(uint32_t)) +
                         batch.starts.size() * 2 * sizeof(uint64_t);
  if (auto refused = memory_error(bytes, "Expand")) return std::optional<ExecError>(std::move(*refused));
  // Numbering yields one entry per partner in the same order, so the batch's offsets fit
  // out.partner unchanged.
  out.starts = batch.starts;
  PartnerNumbering numbering;
  out.partner.reserve(batch.partners.size());
  numbering.number(batch.partners, out.partner);
  out.distinct = numbering.finish_ascending(out.partner);
  // Not nullopt, which would make partners_of gather everything again by another way.
  return std::optional<ExecError>();
}

// Copies ready-made ranks instead of numbering ids. out.distinct becomes the whole block's list,
// so it may hold ids that no source of this level reaches; callers must not take it for the set of
// partners met.
std::optional<std::optional<ExecError>> Expansion::partners_by_block_ranks(std::span<const core::NodeId> sources,
                                                                           ExpansionPartners& out) {
  RankedBlock ranked = ranked_block(sources.size());
  if (ranked.block == nullptr) return std::nullopt;
  const std::vector<uint32_t>& ranks = ranked.ranks->ranks;
  out.starts.assign(1, 0);
  out.starts.reserve(sources.size() + 1);
  // starts gets one entry per call, so it matches the sources only while each of them comes
  // through in order, one without edges as an empty range.
  auto failed = for_each_block_range(sources, *ranked.block, [&](size_t i, uint32_t first, uint32_t end) {
    out.partner.insert(out.partner.end(), ranks.begin() + first, ranks.begin() + end);
    out.starts.push_back(out.partner.size());
    // Memory is checked at 0, 65536, 131072 and so on; an empty result lets the walk go on.
    if ((i & 65535) != 0) return std::optional<ExecError>();
    const uint64_t bytes = out.partner.size() * sizeof(uint32_t) + out.starts.size() * sizeof(uint64_t) +
                           ranked.ranks->distinct.size() * sizeof(core::NodeId);
    return memory_error(bytes, "Expand");
  });
  if (failed) return failed;
  out.distinct = ranked.ranks->distinct;
  return std::optional<ExecError>();
}

// Counts in an array indexed by rank. With three distinct ids and met ranks 2, 0, 2, the counters
// end as {1, 0, 2}, and the output is distinct[0] once and distinct[2] twice.
std::optional<std::optional<ExecError>> Expansion::tally_by_block_ranks(std::span<const core::NodeId> sources,
                                                                        std::vector<core::NodeId>& ascending,
                                                                        std::vector<uint64_t>& times) {
  RankedBlock ranked = ranked_block(sources.size());
  if (ranked.block == nullptr) return std::nullopt;
  const std::vector<core::NodeId>& distinct = ranked.ranks->distinct;
  // Checked before the counters are allocated, as their size follows the block and not the number
  // of sources.
  if (auto refused = memory_error(distinct.size() * 3 * sizeof(uint64_t), "Expand")) return refused;
  const std::vector<uint32_t>& ranks = ranked.ranks->ranks;
  std::vector<uint64_t> met(distinct.size(), 0);
  auto failed = for_each_block_range(sources, *ranked.block, [&](size_t, uint32_t first, uint32_t end) {
    for (uint32_t e = first; e < end; ++e) ++met[ranks[e]];
    return std::optional<ExecError>();
  });
  if (failed) return failed;
  for (size_t r = 0; r < distinct.size(); ++r) {
    // The ranks cover the whole block, so ids this level never met are dropped here.
    if (met[r] == 0) continue;
    ascending.push_back(distinct[r]);
    times.push_back(met[r]);
  }
  return std::optional<ExecError>();
}

// Gives one flag per partner, in the order of the input, which must be ascending for the merge
// below to find its matches.
core::Result<std::vector<bool>, ExecError> Expansion::partners_ending_rows(const std::vector<core::NodeId>& ascending) {
  std::vector<bool> ends(ascending.size());
  if (bound_by_id_) {
    std::optional<std::string_view> label;
    if (!op_.target_labels.empty()) label = op_.target_labels.front();
    // Partners that are a good part of the label's nodes are found
    // faster among the ids a scan of it gives than one by one.
    const std::optional<uint64_t> nodes = storage::label_node_estimate(w_.snapshot(), label);
    // With an estimate of 1000 nodes, 250 partners are enough for the scan, while 249 are looked
    // up by id. Without an estimate the lookup is used.
    if (nodes && ascending.size() * 4 >= *nodes) {
      auto scanned = storage::scan_label_projected(w_.snapshot(), label, {});
      if (!scanned.ok()) return core::Err(from_storage(scanned.error()));
      const std::vector<core::NodeId>& held = scanned.value().ids;  // ascending, as `ascending`
      // The position only moves forward, so each list is walked once. For held {2, 5, 9} and
      // partners {5, 7}, it stops at 5 for a match, then at 9 for none.
      size_t at = 0;
      for (size_t k = 0; k < ascending.size(); ++k) {
        while (at < held.size() && held[at] < ascending[k]) ++at;
        ends[k] = at < held.size() && held[at] == ascending[k];
      }
      return ends;
    }
    auto held = storage::partners_present(w_.snapshot(), ascending, label);
    if (!held.ok()) return core::Err(from_storage(held.error()));
    for (size_t k = 0; k < ascending.size(); ++k) ends[k] = held.value()[k];
    return ends;
  }
  // The level is fetched in one go before partner_ends_walk is asked about its partners one at a
  // time.
  if (auto failed = fetch_level(ascending)) return core::Err(std::move(*failed));
  for (size_t k = 0; k < ascending.size(); ++k) ends[k] = partner_ends_walk(ascending[k]);
  return ends;
}

// Collects the nodes that have a relationship of the wanted types and directions, straight from
// the vertices of the blocks. An empty optional means the blocks cannot answer; an empty list
// means that no such node was found.
core::Result<std::optional<std::vector<core::NodeId>>, ExecError> Expansion::keys_with_relationships(
    std::optional<std::string_view> label, uint64_t scanned) {
  using Keys = std::optional<std::vector<core::NodeId>>;
  if (with_properties_) return Keys();
  if (auto failed = prepare_blocks(scanned)) return core::Err(std::move(*failed));
  std::vector<core::NodeId> keys;
  for (const std::string& type : types()) {
    for (storage::EdgeDirection direction : {storage::EdgeDirection::kOut, storage::EdgeDirection::kIn}) {
      if (direction == storage::EdgeDirection::kOut && op_.direction == plan::Direction::kIncoming) continue;
      if (direction == storage::EdgeDirection::kIn && op_.direction == plan::Direction::kOutgoing) continue;
      const storage::CsrAdjacency* block = whole_block(type, direction);
      // One missing block makes the list incomplete, so the keys gathered so far are given up.
      if (block == nullptr) return Keys();
      keys.insert(keys.end(), block->vertices.begin(), block->vertices.end());
    }
  }
  // A node can stand in several blocks, by type or by direction, and would otherwise be returned
  // more than once.
  keys = distinct_ascending(keys);
  auto held = storage::partners_present(w_.snapshot(), keys, label);
  if (!held.ok()) return core::Err(from_storage(held.error()));
  // Compacts in place: kept never passes i, so no unread key is overwritten. Flags 1, 0, 1 over a,
  // b, c leave a, c.
  size_t kept = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (held.value()[i]) keys[kept++] = keys[i];
  }
  keys.resize(kept);
  return Keys(std::move(keys));
}

// Fills lists.hops when only ids are needed and lists.records when properties are, then closes the
// node's range with one entry in starts. On failure that entry is not added. A non-null keep
// limits the result to the partners it holds.
std::optional<ExecError> Expansion::append_neighbours(const core::NodeId& node, LevelLists& lists,
                                                      const std::vector<core::NodeId>* keep) {
  const std::vector<std::string>& all = types();
  uint8_t direction = op_.direction == plan::Direction::kOutgoing ? 0 : op_.direction == plan::Direction::kIncoming ? 1 : 2;
  if (!with_properties_) {
    // Partner ids alone: the relationship (never read) is bound without
    // properties.
    for (uint32_t t = 0; t < all.size(); ++t) {
      if (direction != 1) {
        if (auto failed = append_partners(node, t, storage::EdgeDirection::kOut, false, lists.hops, keep)) {
          return failed;
        }
      }
      if (direction != 0) {
        // Read both ways, a relationship from a node to itself appears in the outgoing and the
        // incoming list, so the incoming pass skips it. With incoming alone nothing is skipped, or
        // the loop would be lost.
        if (auto failed = append_partners(node, t, storage::EdgeDirection::kIn, direction == 2, lists.hops, keep)) {
          return failed;
        }
      }
    }
    lists.starts.push_back(lists.hops.size());
    return std::nullopt;
  }
  for (const std::string& type : all) {
    // Relationship values show no LSN, which spares reading large edge
    // tables whole.
    auto records = storage::expand_edges_lsn_omitted(w_.snapshot(), node, type, direction);
    if (!records.ok()) return from_storage(records.error());
    for (auto& record : records.value()) {
      if (keep != nullptr && !holds_id(*keep, partner_of(record, node))) continue;
      lists.records.push_back(std::move(record));
    }
  }
  lists.starts.push_back(lists.records.size());
  return std::nullopt;
}

// The type is passed as its index in types(), which each Hop keeps. The listed span only views the
// block, read or kept_, so those must stay unchanged until the loop ends.
std::optional<ExecError> Expansion::append_partners(const core::NodeId& node, uint32_t type,
                                                   storage::EdgeDirection direction, bool skip_self,
                                                   std::vector<Hop>& out, const std::vector<core::NodeId>* keep) {
  const std::string& name = types()[type];
  std::span<const core::NodeId> listed;
  std::vector<core::NodeId> read;
  if (const storage::CsrAdjacency* block = whole_block(name, direction)) {
    // A node not found in a whole block simply has no partners of this type, and the snapshot is
    // not asked again.
    if (auto range = storage::csr_neighbors(*block, node)) listed = range->partners;
  } else {
    auto partners = w_.snapshot().sorted_partners(node, name, direction);
    if (!partners.ok()) return from_storage(partners.error());
    read = std::move(partners).value();
    listed = read;
  }
  if (keep != nullptr) {
    kept_.clear();
    intersect_ids(listed, *keep, kept_);
    listed = kept_;
  }
  const bool incoming = direction == storage::EdgeDirection::kIn;
  for (const core::NodeId& partner : listed) {
    if (skip_self && partner == node) continue;
    out.push_back(Hop{partner, type, incoming});
  }
  return std::nullopt;
}

// Asks storage for a block per wanted type and direction that has none decided yet. Getting none
// is no error: append_partners then reads node by node.
std::optional<ExecError> Expansion::prepare_blocks(size_t sources) {
  if (with_properties_) return std::nullopt;
  for (const std::string& type : types()) {
    for (storage::EdgeDirection direction : {storage::EdgeDirection::kOut, storage::EdgeDirection::kIn}) {
      if (direction == storage::EdgeDirection::kOut && op_.direction == plan::Direction::kIncoming) continue;
      if (direction == storage::EdgeDirection::kIn && op_.direction == plan::Direction::kOutgoing) continue;
      if (decided_block(type, direction) != nullptr) continue;
      // Storage judges by the sum: 300 sources here with sources_before_ at 5000 ask as for 5300.
      auto block = storage::adjacency_for_many(w_.snapshot(), type, direction, sources + sources_before_);
      if (!block.ok()) return from_storage(block.error());
      if (block.value()) blocks_.emplace_back(std::pair(type, direction), std::move(*block.value()));
    }
  }
  return std::nullopt;
}

// Loads what is needed to judge the partners into one of three places: present_ for ids alone,
// partner_values_ for named properties, or nodes_ for whole nodes.
std::optional<ExecError> Expansion::fetch_level(const std::vector<core::NodeId>& partners) {
  std::optional<std::string_view> label;
  // In a longer walk a partner may be a node passed through, which need not carry the target's
  // label, so the label narrows the read only for a single hop.
  if (!op_.target_labels.empty() && limits_.max == 1) label = op_.target_labels.front();
  if (bound_by_id_) {
    // The partners may be unordered or repeated; the flags that come back match ids, not partners.
    std::vector<core::NodeId> ids = storage::sorted_unique_ids(partners);
    auto found = storage::partners_present(w_.snapshot(), ids, label);
    if (!found.ok()) return from_storage(found.error());
    // Started afresh so that ids found for an earlier level do not count as present in this one.
    present_ = core::IdIndex();
    present_.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      if (found.value()[i]) present_.insert(ids[i], 0);
    }
    return std::nullopt;
  }
  if (partner_names_) {
    return partner_values_.read(w_.snapshot(), label, partners, *partner_names_, partner_tests_.get(),
                                &w_.typed_columns());
  }
  // Query results never show a node's LSN.
  auto fetched = storage::fetch_partner_nodes(w_.snapshot(), label, partners, nodes_, storage::NodeLsn::kOmitted);
  if (!fetched.ok()) return from_storage(fetched.error());
  // Cleared first because resize alone would keep the earlier level's values in the leading slots.
  values_.clear();
  values_.resize(nodes_.size());
  return std::nullopt;
}

}  // namespace velkor::query::walker::expand_detail
