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
#include "query/exec/walker/special_paths.h"
#include "storage/read/edge_type_columns.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/memory_view_name.h"
#include "storage/read/row_aligned_degrees.h"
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
  std::vector<uint64_t> loops;    // self-loops left out (skips_self_loops), ascending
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

// The part's self-loops, their flags cleared.
void mark_self_loops(ScanPart& part, std::vector<uint8_t>& ok) {
  const storage::EdgeTypeColumns& c = part.columns;
  for (size_t k = 0; k < c.keys.size(); ++k) {
    for (uint64_t e = c.offsets[k]; e < c.offsets[k + 1]; ++e) {
      if (c.partners[e] != c.keys[k]) continue;
      ok[e] = 0;
      part.loops.push_back(e);
    }
  }
}

// The rows of a run: (part, edge) in the row executor's order, or, when
// `identity`, every edge of the one part in its order.
struct RowOrder {
  bool identity = false;
  // Or: runs of one part's consecutive edges, run i's rows from
  // run_starts[i] on (an order-free sink's rows, every end live).
  std::vector<size_t> run_starts;
  std::vector<std::pair<uint16_t, uint64_t>> runs;  // part, first edge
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

// A batch of a relationship scan's rows: the relationship is the
// pipeline's variable 0, read from the scanned columns when asked for.
class RelationshipBatch final : public BatchData {
 public:
  RelationshipBatch(const storage::Snapshot& snapshot, const RelationshipScanSource& source,
                    std::vector<ScanPart>& parts, const RowOrder& order, const Pipeline& pipe)
      : BatchData(no_nodes(), no_sources(), pipe), snapshot_(snapshot), source_(source), parts_(&parts),
        order_(order), pipe_(pipe), columns_(pipe.properties.size()), fetched_(pipe.properties.size(), 0) {
    mark_bound(0);
  }

  void reset(size_t first, size_t n) {
    first_ = first;
    n_ = n;
    std::fill(fetched_.begin(), fetched_.end(), 0);
    for (Vec& slot : slots_) slot = Vec();
  }

  const Vec& property(size_t column, const Selection& sel) override {
    // The selection only narrows within a batch: a column fetched once
    // holds every row of a later selection.
    if (fetched_[column] == 0) {
      columns_[column] = fetch(column, sel);
      fetched_[column] = 1;
    }
    return columns_[column];
  }

  std::span<const core::PropertyValue* const> property_values(size_t column) const override {
    (void)column;
    return {};
  }

  // Row i's relationship, its stored properties not among it.
  const RelRow& rel_at(size_t var, uint32_t i) const override {
    (void)var;
    const auto [p, e] = at(i);
    const ScanPart& part = with_ends(p);
    const core::NodeId& key = key_at(i);
    const core::NodeId partner = part.columns.ends ? part.columns.partners[e] : core::NodeId{};
    scratch_.type = &source_.types[part.type];
    scratch_.src = part.incoming ? partner : key;
    scratch_.dst = part.incoming ? key : partner;
    scratch_.properties = nullptr;
    return scratch_;
  }

  // The relationship, with the properties the pipeline reads.
  core::RuntimeValue entity_at(size_t var, uint32_t i) const override {
    const RelRow& r = rel_at(var, i);
    core::RelValue rel;
    rel.edge_type = *r.type;
    rel.src = r.src;
    rel.dst = r.dst;
    for (size_t c = 0; c < pipe_.properties.size(); ++c) {
      core::RuntimeValue v = property_value(c, i);
      if (!v.is_null()) rel.properties.emplace(pipe_.properties[c].name, std::move(v));
    }
    return core::RuntimeValue(std::move(rel));
  }

 private:
  // Part p with its keys and partners, read again when its scan left
  // them out (the same edges in the same order). A row's relationship
  // itself is rarely read (row-by-row evaluation): the scan reads them then.
  const ScanPart& with_ends(size_t p) const {
    ScanPart& part = (*parts_)[p];
    if (!part.columns.ends) {
      auto again = storage::scan_edge_type_columns(
          snapshot_, source_.types[part.type], part.incoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut,
          {}, true);
      // The snapshot's tables read once already: a failure here is one of
      // the store, and the row keeps the key the scan cannot give.
      if (again.ok() && again.value().size() == part.columns.size()) {
        part.columns.keys = std::move(again.value().keys);
        part.columns.offsets = std::move(again.value().offsets);
        part.columns.partners = std::move(again.value().partners);
        part.columns.ends = true;
      }
    }
    return part;
  }

  std::pair<size_t, uint32_t> at(uint32_t i) const {
    const size_t r = first_ + i;
    if (order_.identity) return {0, static_cast<uint32_t>(r)};
    if (!order_.run_starts.empty()) {
      const auto run = static_cast<size_t>(
          std::upper_bound(order_.run_starts.begin(), order_.run_starts.end(), r) - order_.run_starts.begin() - 1);
      return {order_.runs[run].first, static_cast<uint32_t>(order_.runs[run].second + (r - order_.run_starts[run]))};
    }
    return {order_.part[r], order_.edge[r]};
  }

  // The kind every part's column shares, kAny when they differ (absent
  // columns join any kind).
  VecKind column_kind(size_t column) const {
    VecKind kind = VecKind::kNull;
    for (const ScanPart& part : *parts_) {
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
        const storage::EdgeColumn& c = (*parts_)[p].columns.columns[column];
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
    const core::PropertyValue v = (*parts_)[p].columns.columns[column].value_at(e);
    if (v.is_null()) return core::RuntimeValue();
    return walker::runtime_from_property(v);
  }

  const core::NodeId& key_at(uint32_t i) const {
    const auto [p, e] = at(i);
    const storage::EdgeTypeColumns& c = with_ends(p).columns;
    static const core::NodeId kUnknown{};
    if (!c.ends) return kUnknown;
    const auto k = std::upper_bound(c.offsets.begin(), c.offsets.end(), e) - c.offsets.begin() - 1;
    return c.keys[static_cast<size_t>(k)];
  }

  static const storage::ProjectedNodes& no_nodes() {
    static const storage::ProjectedNodes none;
    return none;
  }
  static const std::vector<ColumnSource>& no_sources() {
    static const std::vector<ColumnSource> none;
    return none;
  }

  const storage::Snapshot& snapshot_;
  const RelationshipScanSource& source_;
  std::vector<ScanPart>* parts_;
  const RowOrder& order_;
  const Pipeline& pipe_;
  size_t first_ = 0;
  std::vector<Vec> columns_;
  std::vector<uint8_t> fetched_;
  mutable RelRow scratch_;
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

// The live ends' ids, read once when a part needs them.
class LiveEnds {
 public:
  LiveEnds(const storage::Snapshot& snapshot, const RelationshipScanSource& source)
      : snapshot_(snapshot), source_(source) {}

  std::optional<ExecError> load() {
    if (loaded_) return std::nullopt;
    loaded_ = true;
    auto sources = live_ids(snapshot_, source_.source_label);
    if (!sources.ok()) return std::move(sources).error();
    sources_ = std::move(sources).value();
    const std::vector<core::NodeId>* targets = &sources_;
    std::vector<core::NodeId> other;
    if (source_.target_label != source_.source_label) {
      auto read = live_ids(snapshot_, source_.target_label);
      if (!read.ok()) return std::move(read).error();
      other = std::move(read).value();
      targets = &other;
    }
    targets_.reserve(targets->size());
    for (size_t i = 0; i < targets->size(); ++i) targets_.insert((*targets)[i], static_cast<uint32_t>(i));
    return std::nullopt;
  }
  const std::vector<core::NodeId>& sources() const { return sources_; }
  const core::IdIndex& targets() const { return targets_; }

 private:
  const storage::Snapshot& snapshot_;
  const RelationshipScanSource& source_;
  bool loaded_ = false;
  std::vector<core::NodeId> sources_;
  core::IdIndex targets_;
};

// Whether a part leaves its self-loops out: the incoming part of an
// undirected step, whose outgoing part lists them.
bool skips_self_loops(const RelationshipScanSource& source, const ScanPart& part) {
  return part.incoming && source.direction == plan::Direction::kBoth;
}

// Which keys and partners of a part are live nodes (with their labels),
// kept in the byte cache's edge arrays while they cannot change: the node
// tables, the part's edge tables and the committed memtable map decide
// them, and the key names them all (memory_view_name.h). None while
// staged writes are read.
std::optional<std::string> verdict_key(const storage::Snapshot& snapshot, const RelationshipScanSource& source,
                                       const ScanPart& part) {
  if (!snapshot.sst_cache()) return std::nullopt;
  const std::optional<std::string> memory = storage::memory_view_name(snapshot);
  if (!memory) return std::nullopt;
  // '\x03' starts no key of the tables' own arrays.
  std::string key = "\x03live\n" + *memory + source.source_label.value_or("\x01") + "\n" + source.target_label.value_or("\x01") +
                    "\n" + source.types[part.type] + (part.incoming ? "\nin" : "\nout") +
                    (skips_self_loops(source, part) ? "\nboth" : "");
  const storage::SstKind edges = part.incoming ? storage::SstKind::kEdgesInv : storage::SstKind::kEdgesFwd;
  for (const storage::SstDescriptor& table : snapshot.ssts()) {
    if (table.kind == storage::SstKind::kNodes || (table.kind == edges && table.scope == source.types[part.type])) {
      key += "\n" + table.path;
    }
  }
  return key;
}

// A verdict as kept: present[] holds the keys' flags then the edges';
// words[] the count of keys, of dead partners and of dead keys, then the
// self-loops left out.
constexpr size_t kVerdictWords = 3;

std::shared_ptr<const storage::TypedScanArray> kept_verdict(const storage::Snapshot& snapshot, const std::string& key) {
  auto held = snapshot.sst_cache()->edge_arrays().get(key);
  if (held && held->words.size() >= kVerdictWords && held->present.size() >= held->words[0]) return held;
  return nullptr;
}

// Whether the stored degrees of both directions and the node table's label
// counts show every key and partner of the part live with its labels, so
// that no end's id need be read; never for a part that leaves self-loops
// out (it must see them). VELKOR_SKIP_PATHS=live_ends_stored turns it off.
core::Result<bool, ExecError> ends_live_as_stored(const storage::Snapshot& snapshot,
                                                  const RelationshipScanSource& source, const ScanPart& part) {
  if (skips_self_loops(source, part) || !walker::special_path_on("live_ends_stored")) return false;
  std::vector<std::string> keys;
  std::vector<std::string> partners;
  if (source.source_label) keys.push_back(*source.source_label);
  if (source.target_label) partners.push_back(*source.target_label);
  auto live = storage::step_ends_all_live(snapshot, source.types[part.type],
                                          part.incoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut,
                                          keys, partners);
  if (!live.ok()) return core::Err(walker::from_storage(live.error()));
  if (live.value()) core::profile::record("batch::relationship_scan.ends_live_as_stored", 0);
  return live.value();
}

// Whether a kept verdict says every key and partner is live.
bool all_live(const storage::TypedScanArray& verdict) { return verdict.words[1] == 0 && verdict.words[2] == 0; }

void keep_verdict(const storage::Snapshot& snapshot, const std::string& key, const ScanPart& part,
                  const std::vector<uint8_t>& partner_ok, uint64_t dead) {
  auto array = std::make_shared<storage::TypedScanArray>();
  const auto dead_keys = static_cast<uint64_t>(std::count(part.key_live.begin(), part.key_live.end(), 0));
  array->words.assign({part.key_live.size(), dead, dead_keys});
  array->words.insert(array->words.end(), part.loops.begin(), part.loops.end());
  array->present.reserve(part.key_live.size() + partner_ok.size());
  array->present.insert(array->present.end(), part.key_live.begin(), part.key_live.end());
  array->present.insert(array->present.end(), partner_ok.begin(), partner_ok.end());
  const uint64_t weight = sizeof(storage::TypedScanArray) + array->present.capacity() + array->words.capacity() * 8;
  auto& arrays = snapshot.sst_cache()->edge_arrays();
  if (arrays.fits(key.size() + weight)) arrays.insert(key, std::move(array), weight);
}

// Whether the pipeline's answer is the same whatever order its rows come
// in: an aggregation whose aggregates are counts, sums and averages
// (which add exactly or with compensation), or extremes (checked against
// the columns below); its groups come out ordered by their keys.
bool rows_order_free(const Pipeline& pipe) {
  if (!pipe.aggregate) return false;
  for (const plan::AggregateEntry& entry : pipe.aggregate->op->aggregates) {
    if (entry.function == plan::AggregateFunction::kCollect) return false;
  }
  return true;
}

// min keeps the first of equal values and max the last: equal values of
// different kinds (1 and 1.0) would depend on the order. An extreme is
// order-free over one property whose column is of one kind of number in
// every part.
bool extremes_order_free(const Pipeline& pipe, const std::vector<ScanPart>& parts) {
  const auto& entries = pipe.aggregate->op->aggregates;
  for (size_t a = 0; a < entries.size(); ++a) {
    if (entries[a].function != plan::AggregateFunction::kMin && entries[a].function != plan::AggregateFunction::kMax) {
      continue;
    }
    const auto& argument = pipe.aggregate->arguments[a];
    if (!argument || argument->kind != BKind::kProperty) return false;
    std::optional<storage::EdgeColumnKind> kind;
    for (const ScanPart& part : parts) {
      const storage::EdgeColumn& column = part.columns.columns[argument->index];
      if (column.kind == storage::EdgeColumnKind::kAbsent) continue;
      if (column.kind == storage::EdgeColumnKind::kValues || (kind && *kind != column.kind)) return false;
      kind = column.kind;
    }
  }
  return true;
}

// Part `t`, `incoming` scanned; with `ends` false the keys and partners
// may be left out.
core::Result<ScanPart, ExecError> scan_part(const storage::Snapshot& snapshot, const RelationshipScanSource& source,
                                           const Pipeline& pipe, size_t t, bool incoming, bool ends) {
  std::vector<std::string> names;
  for (const PropertyRef& ref : pipe.properties) names.push_back(ref.name);
  auto scanned = storage::scan_edge_type_columns(snapshot, source.types[t],
                                                 incoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut,
                                                 names, ends);
  if (!scanned.ok()) return core::Err(walker::from_storage(scanned.error()));
  return ScanPart{t, incoming, std::move(scanned).value(), {}, {}};
}

// The parts, their live keys and the order of their live rows. A lone
// part whose kept verdict finds every end live needs no keys or partners,
// nor do several such parts whose rows' order the sink ignores: their
// rows are then handed on part after part.
std::optional<ExecError> scan_parts(walker::Walker& w, const RelationshipScanSource& source, const Pipeline& pipe,
                                    std::vector<ScanPart>& parts, RowOrder& order) {
  const storage::Snapshot& snapshot = w.snapshot();
  std::vector<std::pair<size_t, bool>> wanted;
  for (size_t t = 0; t < source.types.size(); ++t) {
    for (bool incoming : {false, true}) {
      if (incoming && source.direction == plan::Direction::kOutgoing) continue;
      if (!incoming && source.direction == plan::Direction::kIncoming) continue;
      wanted.emplace_back(t, incoming);
    }
  }
  const bool order_free = wanted.size() > 1 && rows_order_free(pipe);
  LiveEnds live(snapshot, source);
  uint64_t dead = 0;
  bool all_keys_live = true;
  std::vector<std::vector<uint8_t>> partner_ok(wanted.size());
  for (size_t p = 0; p < wanted.size(); ++p) {
    ScanPart probe{wanted[p].first, wanted[p].second, {}, {}, {}};
    const std::optional<std::string> key = verdict_key(snapshot, source, probe);
    std::shared_ptr<const storage::TypedScanArray> held = key ? kept_verdict(snapshot, *key) : nullptr;
    bool stored_live = false;
    if (!held) {
      auto stored = ends_live_as_stored(snapshot, source, probe);
      if (!stored.ok()) return std::move(stored).error();
      stored_live = stored.value();
    }
    const bool skip_ends = (wanted.size() == 1 || order_free) && ((held && all_live(*held)) || stored_live);
    auto scanned = scan_part(snapshot, source, pipe, wanted[p].first, wanted[p].second, !skip_ends);
    if (!scanned.ok()) return std::move(scanned).error();
    parts.push_back(std::move(scanned).value());
    ScanPart& part = parts.back();
    const storage::EdgeTypeColumns& c = part.columns;
    if (held && held->present.size() != held->words[0] + c.size()) held = nullptr;
    if (held) part.loops.assign(held->words.begin() + kVerdictWords, held->words.end());
    if (held && !c.ends && all_live(*held)) continue;  // every key and partner live
    if (stored_live && !c.ends) continue;
    if (!c.ends) {
      // The verdict did not match: the ends after all.
      auto again = scan_part(snapshot, source, pipe, wanted[p].first, wanted[p].second, true);
      if (!again.ok()) return std::move(again).error();
      part = std::move(again).value();
      held = nullptr;
    }
    if (!held) part.loops.clear();
    if (stored_live) {
      part.key_live.assign(part.columns.keys.size(), 1);
      partner_ok[p].assign(part.columns.size(), 1);
    } else if (held && held->words[0] == part.columns.keys.size()) {
      const auto keys = static_cast<std::ptrdiff_t>(held->words[0]);
      part.key_live.assign(held->present.begin(), held->present.begin() + keys);
      partner_ok[p].assign(held->present.begin() + keys, held->present.end());
      dead += held->words[1];
    } else {
      if (auto failed = live.load()) return failed;
      mark_live_keys(part, live.sources());
      const uint64_t dead_here = mark_live_partners(snapshot, part, live.targets(), partner_ok[p]);
      if (skips_self_loops(source, part)) mark_self_loops(part, partner_ok[p]);
      dead += dead_here;
      if (key) keep_verdict(snapshot, *key, part, partner_ok[p], dead_here);
    }
    all_keys_live = all_keys_live && std::all_of(part.key_live.begin(), part.key_live.end(),
                                                 [](uint8_t alive) { return alive != 0; });
  }
  if (parts.size() == 1 && dead == 0 && all_keys_live && parts.front().loops.empty()) {
    order.identity = true;
    order.size = parts.front().columns.size();
    return std::nullopt;
  }
  if (order_free && dead == 0 && all_keys_live && extremes_order_free(pipe, parts)) {
    core::profile::record("batch::relationship_scan.parts_in_turn", 0);
    for (size_t p = 0; p < parts.size(); ++p) {
      // The part's edges between its self-loops.
      uint64_t from = 0;
      auto run_to = [&](uint64_t end) {
        if (end > from) {
          order.run_starts.push_back(order.size);
          order.runs.emplace_back(static_cast<uint16_t>(p), from);
          order.size += end - from;
        }
      };
      for (uint64_t loop : parts[p].loops) {
        run_to(loop);
        from = loop + 1;
      }
      run_to(parts[p].columns.size());
    }
    return std::nullopt;
  }
  // The merged order needs every part's keys and partners.
  for (size_t p = 0; p < parts.size(); ++p) {
    if (parts[p].columns.ends) continue;
    auto again = scan_part(snapshot, source, pipe, parts[p].type, parts[p].incoming, true);
    if (!again.ok()) return std::move(again).error();
    parts[p] = std::move(again).value();
    parts[p].key_live.assign(parts[p].columns.keys.size(), 1);
    partner_ok[p].assign(parts[p].columns.size(), 1);
    for (uint64_t loop : parts[p].loops) partner_ok[p][loop] = 0;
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
  if (pipe.aggregate) {
    // The sink counts the scanned entity per row, as a node scan's rows
    // are distinct; an undirected step lists a relationship twice.
    for (size_t a = 0; a < pipe.aggregate->arguments.size(); ++a) {
      const auto& argument = pipe.aggregate->arguments[a];
      if (argument && argument->kind == BKind::kNodePresent && pipe.aggregate->op->aggregates[a].distinct) return false;
    }
  }
  // Only the top-k hands on the names in scope as they are (the others
  // make their rows of their own items).
  if (pipe.sink != SinkKind::kTopK) return true;
  for (const auto& [name, ref] : pipe.sink_names) {
    if (ref.entity) return false;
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
  RelationshipBatch batch(w.snapshot(), source, parts, order, pipe);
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
