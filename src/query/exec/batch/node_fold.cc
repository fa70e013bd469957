// NodeFoldRunner: rows folded into one per node before a counting step
// (node_fold.h, node_fold_runner.h).
#include <algorithm>

#include "query/exec/batch/node_fold_runner.h"
#include "storage/read/snapshot.h"

namespace velkor::query::batch {
namespace {

// A node table's scan much larger than the rows expected keeps its weights
// by id rather than in an array over every place.
constexpr double kPlacesPerRow = 64;
// What a node met costs by id: its id in the index (with the index's
// slack), the id and the weight kept.
constexpr uint64_t kIdBytes = 64;

}  // namespace

NodeFoldRunner::NodeFoldRunner(walker::Walker& w, const Pipeline& pipe, const ExpandStage& step,
                               const storage::ProjectedNodes& nodes, const std::vector<ColumnSource>& sources)
    : w_(w), pipe_(pipe), step_(step), fold_(*step.fold_below), nodes_(nodes), sources_(sources),
      out_(nodes, sources, pipe), like_(nodes, sources, pipe) {
  types_ = step.op->types ? &*step.op->types : &w.all_edge_types();
  none_.type = &none_type_;
  none_.none = true;
  rows_step_ = step;
  rows_step_.fold_below.reset();
  rows_step_.apart.clear();
  rows_step_.by_degrees = fold_.degrees;
  // Each folded row is another node.
  rows_step_.sources_distinct = true;
  rows_runner_ = std::make_unique<ExpandRunner>(w, pipe, rows_step_, nodes, sources);
}

bool NodeFoldRunner::may_meet(const BatchData& in, uint32_t row) const {
  const core::NodeId& node = in.id_at(fold_.node, row);
  const plan::Direction d = step_.op->direction;
  for (size_t var : fold_.apart) {
    const RelRow& rel = in.rel_at(var, row);
    const bool ends_here = (d != plan::Direction::kIncoming && rel.src == node) ||
                           (d != plan::Direction::kOutgoing && rel.dst == node);
    if (ends_here && std::find(types_->begin(), types_->end(), *rel.type) != types_->end()) return true;
  }
  return false;
}

std::optional<ExecError> NodeFoldRunner::collect(BatchData& in, const Selection& sel, const Emit& whole) {
  Selection kept;  // rows kept whole
  const storage::ProjectedNodes* scan = in.scan_of(fold_.node);
  if (!scan_decided_ && scan != nullptr) {
    scan_decided_ = true;
    const double expected = std::max(fold_.estimated_rows, static_cast<double>(kBatchRows));
    // The scanned node has a place in every row (and no id of its own).
    if (fold_.node == 0 || static_cast<double>(scan->size()) <= kPlacesPerRow * expected) {
      scan_ = scan;
      by_place_.assign(scan->size(), 0);
      like_.copy_node_scan(fold_.node, in);
      if (auto refused = held_.grow(scan->size() * sizeof(uint64_t))) return refused;
    }
  }
  const size_t ids_before = ids_.size();
  for (uint32_t row : sel) {
    if (!fold_.apart.empty() && may_meet(in, row)) {
      kept.push_back(row);
      continue;
    }
    const uint64_t weight = in.weight(row);
    if (scan != nullptr && scan == scan_) {
      const uint32_t place = in.scan_place(fold_.node, row);
      if (by_place_[place] == 0) places_.push_back(place);
      by_place_[place] += weight;
      continue;
    }
    const core::NodeId& id = in.id_at(fold_.node, row);
    const uint32_t at = index_.find(id);
    if (at != core::IdIndex::kMissing) {
      id_weights_[at] += weight;
      continue;
    }
    index_.insert(id, static_cast<uint32_t>(ids_.size()));
    ids_.push_back(id);
    id_weights_.push_back(weight);
  }
  if (ids_.size() != ids_before) {
    if (auto refused = held_.grow((ids_.size() - ids_before) * kIdBytes)) return refused;
  }
  if (kept.empty()) return std::nullopt;
  return whole(in, kept);
}

std::optional<ExecError> NodeFoldRunner::hand_on(size_t n, bool scanned, const std::function<void(uint32_t)>& bind,
                                                 const std::vector<uint64_t>& weights, const Emit& emit) {
  // Each row copies the scan's first row, which nothing above reads.
  BatchData parent(nodes_, sources_, pipe_);
  parent.reset(0, 1);
  const std::vector<uint32_t> parents(n, 0);
  const std::vector<uint8_t> no_slots(pipe_.slot_count, 0);
  out_.extend_from(parent, parents, no_slots);
  out_.mark_bound(fold_.node);
  if (fold_.node == 0) {
    // Its properties come from the pipeline's scan, as in every row.
  } else if (scanned) {
    out_.copy_node_scan(fold_.node, like_);
  } else {
    out_.set_node_scan(fold_.node, nullptr, {});
  }
  for (size_t var : fold_.apart) {
    out_.mark_bound(var);
    for (uint32_t i = 0; i < n; ++i) out_.bind_rel(var, i, none_);
  }
  std::vector<uint64_t>& kept = out_.weights_mut();
  for (uint32_t i = 0; i < n; ++i) {
    bind(i);
    kept[i] = weights[i];
  }
  Selection sel(n);
  for (uint32_t i = 0; i < n; ++i) sel[i] = i;
  return emit(out_, sel);
}

std::optional<ExecError> NodeFoldRunner::finish(const Emit& above) {
  const Emit emit = [this, &above](BatchData& batch, Selection& sel) { return rows_runner_->run(batch, sel, above); };
  std::vector<uint64_t> weights;
  if (!places_.empty()) {
    // Places met in scan order: many of them are listed by one pass over
    // the weights, fewer sorted.
    if (places_.size() * 8 >= by_place_.size()) {
      places_.clear();
      for (uint32_t place = 0; place < by_place_.size(); ++place) {
        if (by_place_[place] != 0) places_.push_back(place);
      }
    } else {
      std::sort(places_.begin(), places_.end());
    }
    for (size_t first = 0; first < places_.size(); first += kBatchRows) {
      const size_t n = std::min(kBatchRows, places_.size() - first);
      weights.resize(n);
      for (size_t i = 0; i < n; ++i) weights[i] = by_place_[places_[first + i]];
      auto bind = [&](uint32_t i) {
        const uint32_t place = places_[first + i];
        if (fold_.node == 0) {
          out_.bind_scan_row(i, place);
        } else {
          out_.bind_scanned(fold_.node, i, scan_->ids[place], place);
        }
      };
      if (auto failed = hand_on(n, true, bind, weights, emit)) return failed;
    }
  }
  if (ids_.empty()) return std::nullopt;
  // Nodes met by id: read again with the properties read of them.
  std::vector<uint32_t> order(ids_.size());
  for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) { return ids_[a] < ids_[b]; });
  std::vector<core::NodeId> ascending(order.size());
  for (size_t k = 0; k < order.size(); ++k) ascending[k] = ids_[order[k]];
  std::vector<std::string> names;
  for (const PropertyRef& ref : pipe_.properties) {
    if (ref.var == fold_.node) names.push_back(ref.name);
  }
  std::optional<std::string_view> label;
  if (pipe_.vars[fold_.node].label) label = *pipe_.vars[fold_.node].label;
  if (auto failed = values_.read(w_.snapshot(), label, ascending, names, nullptr, &w_.typed_columns())) return failed;
  for (size_t first = 0; first < ascending.size(); first += kBatchRows) {
    const size_t n = std::min(kBatchRows, ascending.size() - first);
    weights.resize(n);
    for (size_t i = 0; i < n; ++i) weights[i] = id_weights_[order[first + i]];
    auto bind = [&](uint32_t i) {
      const core::NodeId& id = ascending[first + i];
      out_.bind_node(fold_.node, i, id, values_.find(id));
    };
    if (auto failed = hand_on(n, false, bind, weights, emit)) return failed;
  }
  return std::nullopt;
}

}  // namespace velkor::query::batch
