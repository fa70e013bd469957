// Row by row expansion: the walks of a variable-length range level by
// level, each relationship at most once per walk; the distinct ends of
// walks followed node by node; steps between nodes the row binds.
#include "query/exec/walker/expansion.h"

namespace velkor::query::walker::expand_detail {

std::optional<ExecError> Expansion::run_row(const Row& input, Rows& out) {
  auto source_it = input.find(op_.source);
  // A null source (from an OPTIONAL MATCH that found nothing) matches
  // nothing: the row drops, or passes once with nulls when optional.
  if (source_it != input.end() && source_it->second.is_null()) {
    if (op_.optional) out.push_back(null_row(input));
    return std::nullopt;
  }
  const core::NodeValue* source = source_it == input.end() ? nullptr : source_it->second.get_if<core::NodeValue>();
  if (source == nullptr) return ExecError::runtime("Expand source `" + op_.source + "` is not a Node");
  std::optional<core::NodeId> constraint;
  const core::RuntimeValue* bound_target = nullptr;
  if (op_.target_bound) {
    auto it = input.find(op_.target);
    if (it != input.end()) bound_target = &it->second;
    if (bound_target != nullptr && bound_target->get_if<core::NodeValue>() != nullptr) {
      constraint = bound_target->get_if<core::NodeValue>()->id;
    } else if (bound_target == nullptr || !bound_target->is_null()) {
      std::string got = bound_target == nullptr ? "None" : "Some(" + core::runtime_value_debug(*bound_target) + ")";
      return ExecError::runtime("Expand back-reference target `" + op_.target + "` is not a Node (got " + got +
                                ")");
    }
    // A target bound to null (an OPTIONAL MATCH that found nothing) is
    // reached by no relationship, as a null source reaches none.
    if (!constraint) {
      if (op_.optional) out.push_back(null_row(input));
      return std::nullopt;
    }
  }
  EXPAND_ASSIGN_OR_RETURN(rel_tests_, evaluate_tests(w_, op_.rel_properties, input));
  EXPAND_ASSIGN_OR_RETURN(target_tests_, evaluate_tests(w_, op_.target_properties, input));
  if (into_) return run_into(input, source->id, *constraint, out);
  if (ends_only_) return run_ends(input, source->id, out);

  const size_t first_out = out.size();
  bool emitted = false;
  const bool shortest = op_.shortest != plan::ShortestMode::kNone;
  if (limits_.min == 0) {
    bool ends_here = !constraint || *constraint == source->id;
    if (ends_here && has_all_labels(*source, op_.target_labels) && satisfies(source->properties, target_tests_)) {
      Row row = input;
      if (!op_.target_bound) row_bind(row, op_.target, *source);
      if (op_.rel_variable) row_bind(row, *op_.rel_variable, core::RuntimeValue());
      if (op_.path_variable) row_bind(row, *op_.path_variable, core::Path{{*source}});
      out.push_back(std::move(row));
      emitted = true;
    }
  }
  if (!(emitted && shortest)) {
    first_reached_.clear();
    closed_undirected_ = constraint && *constraint == source->id && op_.direction == plan::Direction::kBoth;
    std::vector<Entry> frontier;
    walked_row_ = &input;
    frontier.push_back(Entry{op_.path_variable ? core::RuntimeList{*source} : core::RuntimeList{}, source->id, Row(), {}});
    if (op_.path_variable) frontier.back().path_bytes = estimate_value_bytes(frontier.back().path.front());
    uint64_t frontier_bytes = walk_bytes(frontier.back());
    for (uint32_t depth = 1; depth <= limits_.max && !frontier.empty(); ++depth) {
      std::vector<Entry> next;
      bool level_emitted = false;
      if (auto failed =
              run_level(frontier, frontier_bytes, depth, constraint, bound_target, next, out, level_emitted)) {
        walked_row_ = nullptr;
        return failed;
      }
      emitted = emitted || level_emitted;
      if (shortest && level_emitted) break;
      frontier = std::move(next);
      frontier_bytes = next_bytes_;
    }
    walked_row_ = nullptr;
    // The rows made stay in `out`, which the caller holds.
    held_.release_all();
  }
  if (op_.shortest == plan::ShortestMode::kShortest && out.size() > first_out + 1) out.resize(first_out + 1);
  if (!emitted && op_.optional) out.push_back(null_row(input));
  return std::nullopt;
}

std::optional<ExecError> Expansion::run_into(const Row& input, const core::NodeId& source, const core::NodeId& target,
                                             Rows& out) {
  BoundLinks& links = w_.bound_links();
  if (!into_recorded_) core::profile::record("walker::expand_into", 0);
  into_recorded_ = true;
  const std::vector<RelKey> apart = apart_names_.empty() ? std::vector<RelKey>() : apart_keys(input);
  bool emitted = false;
  for (const std::string& type : types()) {
    for (const bool back : {false, true}) {
      if (!back && op_.direction == plan::Direction::kIncoming) continue;
      if (back && (op_.direction == plan::Direction::kOutgoing || (op_.direction == plan::Direction::kBoth &&
                                                                    source == target))) {
        continue;  // a self-loop matches an undirected step once
      }
      const core::NodeId& src = back ? target : source;
      const core::NodeId& dst = back ? source : target;
      if (std::find(apart.begin(), apart.end(), RelKey{type, src, dst}) != apart.end()) continue;
      EXPAND_ASSIGN_OR_RETURN(const bool linked, links.linked(src, type, dst));
      if (!linked) continue;
      Row row = input;
      if (op_.rel_variable || !rel_tests_.empty()) {
        core::RuntimeMap properties;
        if (with_properties_) {
          auto record = w_.snapshot().edge_between(type, src, dst);
          if (!record.ok()) return from_storage(record.error());
          if (!record.value()) continue;
          properties = runtime_properties(record.value()->properties);
        }
        if (!satisfies(properties, rel_tests_)) continue;
        if (op_.rel_variable) row_bind(row, *op_.rel_variable, core::RelValue{type, src, dst, std::move(properties)});
      }
      out.push_back(std::move(row));
      emitted = true;
    }
  }
  if (!emitted && op_.optional) out.push_back(null_row(input));
  return std::nullopt;
}

std::optional<ExecError> Expansion::run_ends(const Row& input, const core::NodeId& source, Rows& out) {
  core::IdIndex reached;  // listed, or to be listed
  reached.insert(source, 0);
  bool source_ended = false;
  std::vector<core::NodeId> frontier{source};
  for (uint32_t depth = 1; depth <= limits_.max && !frontier.empty(); ++depth) {
    if (auto stop = deadline_error()) return std::move(*stop);
    if (auto failed = prepare_blocks(frontier.size())) return failed;
    LevelLists lists;
    for (const core::NodeId& node : frontier) {
      if (auto failed = append_neighbours(node, lists)) return failed;
    }
    std::vector<core::NodeId> partners;
    for (size_t i = 0; i < frontier.size(); ++i) {
      for (size_t k = lists.starts[i]; k < lists.starts[i + 1]; ++k) {
        const core::NodeId partner = partner_at(lists, k, frontier[i]);
        if (partner == source ? !source_ended : reached.find(partner) == core::IdIndex::kMissing) {
          partners.push_back(partner);
        }
      }
    }
    lists = LevelLists();
    std::vector<core::NodeId> fresh = distinct_ascending(partners);
    partners = {};
    const uint64_t held_bytes = (reached.size() * 2 + fresh.size() * 3) * sizeof(core::NodeId);
    if (auto refused = held_.set(held_bytes + estimate_rows_bytes(out))) return refused;
    if (auto failed = fetch_level(fresh)) return failed;
    std::vector<core::NodeId> next;
    for (const core::NodeId& partner : fresh) {
      if (partner == source) {
        source_ended = true;
      } else {
        reached.insert(partner, 0);
      }
      const core::NodeValue* node = partner_node(partner);
      if (node == nullptr) continue;
      if (partner != source && depth < limits_.max) next.push_back(partner);
      if (!has_all_labels(*node, op_.target_labels) || !satisfies(node->properties, target_tests_)) continue;
      Row row = input;
      row_bind(row, op_.target, *node);
      out.push_back(std::move(row));
    }
    frontier = std::move(next);
  }
  held_.release_all();
  return std::nullopt;
}

void Expansion::test_level_ends(const std::vector<core::NodeId>& distinct) {
  ends_passing_ = core::IdIndex();
  ends_passing_.reserve(distinct.size());
  Row row;
  for (const core::NodeId& id : distinct) {
    const core::NodeValue* node = partner_node(id);
    if (node == nullptr) continue;
    row.insert_or_assign(op_.target, core::RuntimeValue(*node));
    auto value = evaluate(*ends_test_, row, w_.eval());
    const bool* passes = value.ok() ? value.value().get_if<bool>() : nullptr;
    if (!value.ok() || (passes != nullptr && *passes)) ends_passing_.insert(id, 0);
  }
}

std::optional<ExecError> Expansion::run_level(const std::vector<Entry>& frontier, uint64_t frontier_bytes,
                                              uint32_t depth, const std::optional<core::NodeId>& constraint,
                                              const core::RuntimeValue* bound_target, std::vector<Entry>& next,
                                              Rows& out, bool& level_emitted) {
  // Fetch every neighbour list of the level first, then warm the node
  // caches with one batch lookup of the level's distinct partners.
  LevelLists lists;
  lists.starts.reserve(frontier.size() + 1);
  if (auto failed = prepare_blocks(frontier.size())) return failed;
  // The lists of a large frontier grow past the guard before the level
  // is measured below: charged as they grow, with the partner arrays
  // they are about to need.
  auto lists_bytes = [&] {
    return frontier_bytes + lists.hops.capacity() * sizeof(Hop) + lists.records.size() * 128 +
           lists.starts.capacity() * sizeof(size_t) + 2 * (lists.hops.size() + lists.records.size()) * sizeof(core::NodeId);
  };
  for (size_t i = 0; i < frontier.size(); ++i) {
    if (auto stop = deadline_error()) return std::move(*stop);
    const std::vector<core::NodeId>* keep = nullptr;
    if (closing_ != nullptr && !counting_) {
      const Row& entry_row = walked_row_ != nullptr ? *walked_row_ : frontier[i].row;
      EXPAND_ASSIGN_OR_RETURN(keep, closing_partners(entry_row));
    }
    if (auto failed = append_neighbours(frontier[i].current, lists, keep)) return failed;
    if ((i & 1023) == 1023) {
      if (auto refused = held_.set(lists_bytes() + estimate_rows_bytes(out))) return refused;
    }
  }
  // Every partner, repeats included: the fetch reads each once.
  std::vector<core::NodeId> partners;
  partners.reserve(lists.starts.back());
  for (size_t i = 0; i < frontier.size(); ++i) {
    for (size_t k = lists.starts[i]; k < lists.starts[i + 1]; ++k) {
      partners.push_back(partner_at(lists, k, frontier[i].current));
    }
  }
  // What the level holds besides its output: the frontier it started
  // from, the neighbour lists, then the next frontier.
  if (frontier_bytes == 0) {
    const Entry& first = frontier.front();
    frontier_bytes = frontier.size() * (estimate_row_bytes(first.row) + 200 * first.path.size() +
                                        48 * first.walked.size());
  }
  const uint64_t list_bytes = frontier_bytes + lists.hops.capacity() * sizeof(Hop) +
                              lists.records.size() * 128 + lists.starts.capacity() * sizeof(size_t) +
                              2 * partners.size() * sizeof(core::NodeId);
  if (auto refused = held_.set(list_bytes + estimate_rows_bytes(out))) return refused;
  std::vector<core::NodeId> distinct = distinct_ascending(partners);
  partners = {};
  if (auto failed = fetch_level(distinct)) return failed;
  const bool tests_ends = ends_test_ != nullptr && depth >= std::max<uint32_t>(limits_.min, 1);
  if (tests_ends) test_level_ends(distinct);
  const bool keep_frontier = depth < limits_.max;
  // The next frontier's walks, and its array by capacity (half as much
  // again while it grows: the old array is freed only once moved).
  uint64_t next_bytes = 0;
  auto level_bytes = [&] {
    return list_bytes + next_bytes + (next.capacity() - next.size() + next.size() / 2) * sizeof(Entry) +
           estimate_rows_bytes(out);
  };
  // Puts a row made at this level in `out`, handing `out` on to the sink
  // when it holds a batch.
  auto hand_on = [&](Row row) -> std::optional<ExecError> {
    out.push_back(std::move(row));
    if (sink_ != nullptr && stream_rows_ == 0) {
      stream_rows_ = stream_batch_rows(out.back(), walked_row_ != nullptr ? kWalkStreamRows : kStreamRows);
    }
    if (sink_ != nullptr && out.size() >= stream_rows_) {
      if (auto failed = flush(out)) return failed;
      // The rows handed on are the sink's to hold.
      if (auto refused = held_.set(level_bytes())) return refused;
    } else if ((out.size() & 1023) == 0) {
      if (auto refused = held_.set(level_bytes())) return refused;
    }
    return std::nullopt;
  };
  for (size_t i = 0; i < frontier.size(); ++i) {
    const Entry& entry = frontier[i];
    if (auto stop = deadline_error()) return std::move(*stop);
    const Row& entry_row = walked_row_ != nullptr ? *walked_row_ : entry.row;
    const std::vector<RelKey> apart = apart_names_.empty() ? std::vector<RelKey>() : apart_keys(entry_row);
    bool entry_emitted = false;
    for (size_t k = lists.starts[i]; k < lists.starts[i + 1]; ++k) {
      if (!apart.empty() && is_apart(lists, k, entry.current, apart)) continue;
      core::NodeId partner = partner_at(lists, k, entry.current);
      WalkKey key;
      if (tracks_walks_) {
        key = rel_key_at(lists, k, entry.current);
        if (std::find(entry.walked.begin(), entry.walked.end(), key) != entry.walked.end()) continue;
      }
      if (counting_) {
        // Counted rows need only whether the partner ends the walk.
        if (partner_ends_walk(partner)) ++counted_;
        continue;
      }
      const core::NodeValue* node = partner_node(partner);
      if (node == nullptr) continue;  // storage does not hold it: neither yielded nor walked through
      // The relationship's value is made only where it is bound or
      // tested: a walk that only counts or passes through needs its key.
      const bool rel_value_needed = op_.rel_variable || op_.path_variable || !rel_tests_.empty();
      std::optional<core::RelValue> rel;
      if (rel_value_needed) {
        storage::EdgeRecord record = take_record(lists, k, entry.current);
        core::RuntimeMap rel_properties = runtime_properties(record.properties);
        if (!satisfies(rel_properties, rel_tests_)) continue;
        rel = rel_value(std::move(record), std::move(rel_properties));
      }
      if (prunes_by_node() && !reaches_first(partner, depth)) continue;
      bool ends_walk = (!constraint || partner == *constraint) && has_all_labels(*node, op_.target_labels) &&
                       satisfies(node->properties, target_tests_) &&
                       (!tests_ends || ends_passing_.find(partner) != core::IdIndex::kMissing);
      bool emit = depth >= std::max<uint32_t>(limits_.min, 1) && ends_walk;
      if (!emit && !keep_frontier) continue;
      core::RuntimeList path;
      if (op_.path_variable) {
        path.reserve(entry.path.size() + 2);
        path.assign(entry.path.begin(), entry.path.end());
        path.push_back(*rel);
        path.push_back(constraint && partner == *constraint && bound_target != nullptr ? *bound_target
                                                                                      : core::RuntimeValue(*node));
      }
      // The row as this walk leaves it: made for a walk that ends here,
      // and carried by one that goes on only where no input row stands
      // for it (walked_row_).
      auto made_row = [&] {
        Row row = entry_row;
        if (op_.rel_variable) row_bind(row, *op_.rel_variable, *rel);
        if (!op_.target_bound) row_bind(row, op_.target, *node);
        return row;
      };
      if (emit) {
        Row emitted = made_row();
        if (op_.path_variable) row_bind(emitted, *op_.path_variable, core::Path{path});
        if (auto failed = hand_on(std::move(emitted))) return failed;
        entry_emitted = true;
        level_emitted = true;
        if (op_.shortest == plan::ShortestMode::kShortest) return std::nullopt;
      }
      if (keep_frontier) {
        std::vector<WalkKey> walked;
        if (tracks_walks_) {
          // Sized to the walk: a copy grown by one would double.
          walked.reserve(entry.walked.size() + 1);
          walked.assign(entry.walked.begin(), entry.walked.end());
          walked.push_back(std::move(key));
        }
        // The path's bytes grow by its last two values.
        const uint64_t path_bytes =
            path.empty() ? 0
                         : entry.path_bytes + estimate_value_bytes(path[path.size() - 2]) +
                               estimate_value_bytes(path.back());
        next.push_back(Entry{std::move(path), partner, walked_row_ != nullptr ? Row() : made_row(),
                             std::move(walked), path_bytes});
        next_bytes += walk_bytes(next.back());
        if ((next.size() & 1023) == 0) {
          if (auto refused = held_.set(level_bytes())) return refused;
        }
      }
    }
    // Rows taken together (no walked row): an optional hop gives a source
    // that reached no partner its row once with nulls, in its place.
    if (op_.optional && walked_row_ == nullptr && !counting_ && !entry_emitted) {
      if (auto failed = hand_on(null_row(entry_row))) return failed;
    }
  }
  if (auto failed = flush(out)) return failed;
  if (auto refused = held_.set(level_bytes())) return refused;
  next_bytes_ = next_bytes;
  return std::nullopt;
}

core::Result<const std::vector<core::NodeId>*, ExecError> Expansion::closing_partners(const Row& row) {
  auto it = row.find(closing_->target);
  if (it == row.end()) return static_cast<const std::vector<core::NodeId>*>(nullptr);
  if (it->second.is_null()) {
    closing_node_.reset();
    closing_list_.clear();
    return &closing_list_;
  }
  const auto* node = it->second.get_if<core::NodeValue>();
  if (node == nullptr) return static_cast<const std::vector<core::NodeId>*>(nullptr);
  if (closing_node_ != node->id) {
    const std::vector<std::string>& all = closing_->types ? *closing_->types : w_.all_edge_types();
    auto listed = closing_list_of(w_.bound_links(), node->id, all, closing_->direction);
    if (!listed.ok()) return core::Err(std::move(listed).error());
    closing_list_ = std::move(listed).value();
    closing_node_ = node->id;
  }
  return &closing_list_;
}

}  // namespace velkor::query::walker::expand_detail
