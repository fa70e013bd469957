// The relationship scan of a batch pipeline (relationship_scan.h): the
// storage scans of the listed types and directions, the ends' liveness,
// the rows in the row executor's order, and the batches over them.
#include "query/exec/batch/relationship_scan.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/id_index.h"
#include "core/profile.h"
#include "query/exec/limits_held.h"
#include "query/exec/stop_poll.h"
#include "storage/read/edge_type_columns.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/snapshot.h"
#include "storage/read/sst_cache.h"
#include "storage/sst/scan_threads.h"

namespace velkor::query::batch {
namespace {

// One storage scan: one type, one direction; the key is always the scanned
// node, the partner the expansion's target.
struct ScanPart {
  size_t type = 0;  // into the source's types
  bool incoming = false;
  storage::EdgeTypeColumns columns;
  std::vector<uint8_t> key_live;  // per key
};

constexpr size_t kLiveTestChunk = 1 << 16;

// The ids of the live nodes of `label` (every live node without one),
// ascending.
core::Result<std::vector<core::NodeId>, ExecError> live_ids(const storage::Snapshot& snapshot,
                                                           const std::optional<std::string>& label) {
  std::optional<std::string_view> asked;
  if (label) asked = *label;
  auto scanned = storage::scan_label_projected(snapshot, asked, {}, nullptr, {});
  if (!scanned.ok()) return core::Err(walker::from_storage(scanned.error()));
  return std::move(scanned.value().ids);
}

// Marks each key of `part` that is in `live` (both ascending).
void mark_live_keys(ScanPart& part, const std::vector<core::NodeId>& live) {
  const auto& keys = part.columns.keys;
  part.key_live.assign(keys.size(), 0);
  size_t at = 0;
  for (size_t k = 0; k < keys.size(); ++k) {
    at = static_cast<size_t>(std::lower_bound(live.begin() + static_cast<std::ptrdiff_t>(at), live.end(), keys[k]) -
                             live.begin());
    part.key_live[k] = at < live.size() && live[at] == keys[k] ? 1 : 0;
  }
}

// Per edge of `part`, whether its partner is live; the count of those that
// are not.
uint64_t mark_live_partners(const storage::Snapshot& snapshot, const ScanPart& part, const core::IdIndex& live,
                            std::vector<uint8_t>& ok) {
  const auto& partners = part.columns.partners;
  ok.assign(partners.size(), 1);
  std::atomic<uint64_t> dead{0};
  const size_t chunks = (partners.size() + kLiveTestChunk - 1) / kLiveTestChunk;
  storage::run_scan_tasks(
      chunks, [] { return 0; },
      [&](int, size_t c) {
        const size_t from = c * kLiveTestChunk;
        const size_t to = std::min(partners.size(), from + kLiveTestChunk);
        uint64_t missing = 0;
        for (size_t e = from; e < to; ++e) {
          if (e + 8 < to) live.prefetch(partners[e + 8]);
          if (live.find(partners[e]) == core::IdIndex::kMissing) {
            ok[e] = 0;
            ++missing;
          }
        }
        dead += missing;
      },
      snapshot.sst_cache() ? &snapshot.sst_cache()->node_scans().threads() : nullptr);
  return dead.load();
}

// The rows of a run: (part, edge) in the row executor's order, or, when
// `identity`, every edge of the one part in its order.
struct RowOrder {
  bool identity = false;
  std::vector<uint16_t> part;
  std::vector<uint32_t> edge;
  size_t size = 0;
};

// Orders the live edges of the parts: keys ascending, then per key the
// parts in order (types as listed, outgoing before incoming). An incoming
// part of an undirected expansion leaves out self-loops, listed outgoing.
RowOrder order_rows(const std::vector<ScanPart>& parts, const std::vector<std::vector<uint8_t>>& partner_ok,
                    bool undirected) {
  RowOrder order;
  std::vector<size_t> cursor(parts.size(), 0);
  while (true) {
    const core::NodeId* next = nullptr;
    for (size_t p = 0; p < parts.size(); ++p) {
      const auto& keys = parts[p].columns.keys;
      if (cursor[p] < keys.size() && (next == nullptr || keys[cursor[p]] < *next)) next = &keys[cursor[p]];
    }
    if (next == nullptr) break;
    const core::NodeId key = *next;
    for (size_t p = 0; p < parts.size(); ++p) {
      const ScanPart& part = parts[p];
      if (cursor[p] >= part.columns.keys.size() || part.columns.keys[cursor[p]] != key) continue;
      const size_t k = cursor[p]++;
      if (part.key_live[k] == 0) continue;
      const bool skip_self = undirected && part.incoming;
      for (uint64_t e = part.columns.offsets[k]; e < part.columns.offsets[k + 1]; ++e) {
        if (partner_ok[p][e] == 0 || (skip_self && part.columns.partners[e] == key)) continue;
        order.part.push_back(static_cast<uint16_t>(p));
        order.edge.push_back(static_cast<uint32_t>(e));
      }
    }
  }
  order.size = order.edge.size();
  return order;
}

// A batch of a relationship scan's rows.
class RelationshipBatch final : public BatchData {
 public:
  RelationshipBatch(const RelationshipScanSource& source, const std::vector<ScanPart>& parts, const RowOrder& order,
                    const Pipeline& pipe)
      : source_(source), parts_(parts), order_(order), pipe_(pipe), columns_(pipe.properties.size()),
        fetched_(pipe.properties.size(), 0), slots_(pipe.slot_count) {}

  void reset(size_t first, size_t n) {
    first_ = first;
    n_ = n;
    std::fill(fetched_.begin(), fetched_.end(), 0);
    for (Vec& slot : slots_) slot = Vec();
  }
  size_t size() const override { return n_; }
  const Vec& slot(size_t s) const override { return slots_[s]; }
  Vec& slot_mut(size_t s) override { return slots_[s]; }
  void set_scope(const std::map<std::string, SlotRef>* scope) override { scope_ = scope; }

  const Vec& property(size_t column, const Selection& sel) override {
    // The selection only narrows within a batch: a column fetched once
    // holds every row of a later selection.
    if (fetched_[column] == 0) {
      columns_[column] = fetch(column, sel);
      fetched_[column] = 1;
    }
    return columns_[column];
  }

  const core::NodeId& id_at(uint32_t i) const override {
    const auto [p, e] = at(i);
    const storage::EdgeTypeColumns& c = parts_[p].columns;
    const auto k = std::upper_bound(c.offsets.begin(), c.offsets.end(), e) - c.offsets.begin() - 1;
    return c.keys[static_cast<size_t>(k)];
  }

  Row row_at(uint32_t i, const std::vector<std::string>& names) override {
    Row row;
    for (const std::string& name : names) {
      auto it = scope_->find(name);
      if (it != scope_->end()) row.emplace(name, value_of(it->second, i));
    }
    return row;
  }
  Row scope_row(uint32_t i, const std::map<std::string, SlotRef>& scope) override {
    Row row;
    for (const auto& [name, ref] : scope) row.emplace(name, value_of(ref, i));
    return row;
  }

 private:
  std::pair<size_t, uint32_t> at(uint32_t i) const {
    const size_t r = first_ + i;
    if (order_.identity) return {0, static_cast<uint32_t>(r)};
    return {order_.part[r], order_.edge[r]};
  }

  // The kind every part's column shares, kAny when they differ (absent
  // columns join any kind).
  VecKind column_kind(size_t column) const {
    VecKind kind = VecKind::kNull;
    for (const ScanPart& part : parts_) {
      VecKind here = VecKind::kNull;
      switch (part.columns.columns[column].kind) {
        case storage::EdgeColumnKind::kAbsent: continue;
        case storage::EdgeColumnKind::kInts: here = VecKind::kInt; break;
        case storage::EdgeColumnKind::kFloats: here = VecKind::kFloat; break;
        case storage::EdgeColumnKind::kValues: return VecKind::kAny;
      }
      if (kind != VecKind::kNull && kind != here) return VecKind::kAny;
      kind = here;
    }
    return kind;
  }

  Vec fetch(size_t column, const Selection& sel) const {
    const VecKind kind = column_kind(column);
    if (kind == VecKind::kNull) return make_vec(VecKind::kNull, n_);
    if (kind == VecKind::kInt || kind == VecKind::kFloat) {
      Vec v = make_vec(kind, n_);
      for (uint32_t i : sel) {
        const auto [p, e] = at(i);
        const storage::EdgeColumn& c = parts_[p].columns.columns[column];
        if (c.kind == storage::EdgeColumnKind::kAbsent || c.typed->present[e] == 0) continue;
        v.nulls[i] = 0;
        if (kind == VecKind::kInt) {
          v.ints[i] = static_cast<int64_t>(c.typed->words[e]);
        } else {
          std::memcpy(&v.floats[i], &c.typed->words[e], sizeof(double));
        }
      }
      return v;
    }
    std::vector<core::RuntimeValue> values(n_);
    for (uint32_t i : sel) values[i] = property_value(column, i);
    return vec_from_values(std::move(values), sel);
  }

  core::RuntimeValue property_value(size_t column, uint32_t i) const {
    const auto [p, e] = at(i);
    const core::PropertyValue v = parts_[p].columns.columns[column].value_at(e);
    if (v.is_null()) return core::RuntimeValue();
    return walker::runtime_from_property(v);
  }

  core::RuntimeValue value_of(const SlotRef& ref, uint32_t i) const {
    if (!ref.node) return slots_[ref.slot].value_at(i);
    // The relationship, with the properties the pipeline reads.
    const auto [p, e] = at(i);
    const ScanPart& part = parts_[p];
    core::RelValue rel;
    rel.edge_type = source_.types[part.type];
    const core::NodeId& key = id_at(i);
    const core::NodeId& partner = part.columns.partners[e];
    rel.src = part.incoming ? partner : key;
    rel.dst = part.incoming ? key : partner;
    for (size_t c = 0; c < pipe_.properties.size(); ++c) {
      core::RuntimeValue v = property_value(c, i);
      if (!v.is_null()) rel.properties.emplace(pipe_.properties[c], std::move(v));
    }
    return core::RuntimeValue(std::move(rel));
  }

  const RelationshipScanSource& source_;
  const std::vector<ScanPart>& parts_;
  const RowOrder& order_;
  const Pipeline& pipe_;
  size_t first_ = 0;
  size_t n_ = 0;
  std::vector<Vec> columns_;
  std::vector<uint8_t> fetched_;
  std::vector<Vec> slots_;
  const std::map<std::string, SlotRef>* scope_ = nullptr;
};

// What the scans hold, for the statement's memory account.
uint64_t held_bytes(const std::vector<ScanPart>& parts, const RowOrder& order) {
  uint64_t bytes = order.part.size() * sizeof(uint16_t) + order.edge.size() * sizeof(uint32_t);
  for (const ScanPart& part : parts) {
    const storage::EdgeTypeColumns& c = part.columns;
    bytes += (c.keys.size() + c.partners.size()) * sizeof(core::NodeId) + c.offsets.size() * 8 + part.key_live.size();
    for (const storage::EdgeColumn& column : c.columns) {
      if (column.typed) bytes += column.typed->size() * 9;
      bytes += column.values.size() * sizeof(core::PropertyValue);
    }
  }
  return bytes;
}

// The parts, their live keys and the order of their live rows.
std::optional<ExecError> scan_parts(walker::Walker& w, const RelationshipScanSource& source, const Pipeline& pipe,
                                    std::vector<ScanPart>& parts, RowOrder& order) {
  const storage::Snapshot& snapshot = w.snapshot();
  for (size_t t = 0; t < source.types.size(); ++t) {
    for (bool incoming : {false, true}) {
      if (incoming && source.direction == plan::Direction::kOutgoing) continue;
      if (!incoming && source.direction == plan::Direction::kIncoming) continue;
      auto scanned = storage::scan_edge_type_columns(
          snapshot, source.types[t], incoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut,
          pipe.properties);
      if (!scanned.ok()) return walker::from_storage(scanned.error());
      parts.push_back(ScanPart{t, incoming, std::move(scanned).value(), {}});
    }
  }
  auto sources = live_ids(snapshot, source.source_label);
  if (!sources.ok()) return std::move(sources).error();
  std::vector<core::NodeId> other;
  const std::vector<core::NodeId>* targets = &sources.value();
  if (source.target_label != source.source_label) {
    auto read = live_ids(snapshot, source.target_label);
    if (!read.ok()) return std::move(read).error();
    other = std::move(read).value();
    targets = &other;
  }
  core::IdIndex live_targets;
  live_targets.reserve(targets->size());
  for (size_t i = 0; i < targets->size(); ++i) live_targets.insert((*targets)[i], static_cast<uint32_t>(i));
  uint64_t dead = 0;
  bool all_keys_live = true;
  std::vector<std::vector<uint8_t>> partner_ok(parts.size());
  for (size_t p = 0; p < parts.size(); ++p) {
    mark_live_keys(parts[p], sources.value());
    all_keys_live = all_keys_live && std::all_of(parts[p].key_live.begin(), parts[p].key_live.end(),
                                                 [](uint8_t live) { return live != 0; });
    dead += mark_live_partners(snapshot, parts[p], live_targets, partner_ok[p]);
  }
  if (parts.size() == 1 && dead == 0 && all_keys_live) {
    order.identity = true;
    order.size = parts.front().columns.size();
    return std::nullopt;
  }
  order = order_rows(parts, partner_ok, source.direction == plan::Direction::kBoth);
  return std::nullopt;
}

}  // namespace

std::shared_ptr<const RelationshipScanSource> relationship_source(const plan::Expand& expand) {
  const auto* scan = expand.input->as<plan::NodeScan>();
  if (scan == nullptr || !scan->predicates.empty() || scan->variable != expand.source) return nullptr;
  if (!expand.types || expand.types->empty() || expand.types->size() > 256 || expand.range || expand.optional ||
      expand.target_bound || expand.shortest != plan::ShortestMode::kNone || expand.path_variable ||
      !expand.rel_properties.empty() || !expand.target_properties.empty() || expand.target_labels.size() > 1 ||
      expand.target == expand.source) {
    return nullptr;
  }
  auto source = std::make_shared<RelationshipScanSource>();
  source->scan = scan;
  source->expand = &expand;
  source->variable = expand.rel_variable;
  source->types = *expand.types;
  source->direction = expand.direction;
  source->source_label = scan->label;
  if (!expand.target_labels.empty()) source->target_label = expand.target_labels.front();
  return source;
}

bool relationship_sink_fits(const Pipeline& pipe) {
  // Only the top-k hands on the names in scope as they are (the others
  // make their rows of their own items).
  if (pipe.sink != SinkKind::kTopK) return true;
  for (const auto& [name, ref] : pipe.sink_names) {
    if (ref.node) return false;
  }
  return true;
}

std::optional<walker::RowsResult> run_relationship_pipeline(walker::Walker& w, const Pipeline& pipe) {
  core::profile::record("batch::relationship_scan.ran", 0);
  EvalContext& ctx = w.eval();
  PipelineRun run{w, pipe, ctx};
  std::optional<ExecError> failed;
  std::unique_ptr<Sink> sink = make_sink(run, failed);
  if (failed) return walker::RowsResult(core::Err(std::move(*failed)));
  if (sink->done()) return sink->finish();
  const RelationshipScanSource& source = *pipe.relationships;
  std::vector<ScanPart> parts;
  RowOrder order;
  if ((failed = scan_parts(w, source, pipe, parts, order))) return walker::RowsResult(core::Err(std::move(*failed)));
  HeldMemory held("RelationshipScan");
  if ((failed = held.set(held_bytes(parts, order)))) return walker::RowsResult(core::Err(std::move(*failed)));
  RelationshipBatch batch(source, parts, order, pipe);
  Selection sel;
  StopPoll poll;
  static const std::vector<uint8_t> none;
  for (size_t first = 0; first < order.size && !sink->done(); first += kBatchRows) {
    if (auto stop = poll.steps(kBatchRows)) return walker::RowsResult(core::Err(std::move(*stop)));
    const size_t n = std::min(kBatchRows, order.size - first);
    batch.reset(first, n);
    sel.resize(n);
    for (size_t i = 0; i < n; ++i) sel[i] = static_cast<uint32_t>(i);
    if ((failed = run_stages(pipe, batch, sel, none, ctx))) return walker::RowsResult(core::Err(std::move(*failed)));
    if (sel.empty()) continue;
    batch.set_scope(&pipe.sink_names);
    if ((failed = sink->consume(batch, sel))) return walker::RowsResult(core::Err(std::move(*failed)));
  }
  return sink->finish();
}

}  // namespace velkor::query::batch
