#include "storage/flush/node_table_flush.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/profile.h"
#include "core/rfc3339.h"
#include "core/write_record.h"
#include "storage/flush/sidecar_index.h"
#include "storage/sst/byte_coding.h"
#include "storage/sst/hll_sketch.h"
#include "storage/sst/equality_seek_index.h"
#include "storage/sst/typed_columns.h"

namespace velkor::storage {
namespace {

constexpr uint8_t kStatsPrecision = 10;

// A text or byte string longer than this takes no part in a label's bounds:
// the manifest holds the bounds of every label a node bears, and every
// commit rewrites the manifest, so one long value on a node of many labels
// would otherwise be copied into it once per label and bound.
constexpr size_t kLongestBound = 256;

struct LabelPropertyState {
  HllSketch sketch = HllSketch::with_precision(kStatsPrecision);
  std::optional<PredicateScalar> min;
  std::optional<PredicateScalar> max;
  uint64_t value_count = 0;
  bool bounded = true;  // false once a value too long to bound was seen: no min or max
};

template <class T>
void hash_le(HllSketch& sketch, T v) {
  uint8_t bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  sketch.update_bytes(bytes, sizeof(T));
}

// The statistics scalar of a value, hashing its bytes into the sketch; no
// scalar for the kinds statistics pass over (Null, vectors, lists, maps).
std::optional<PredicateScalar> observe(const core::PropertyValue& value, HllSketch* sketch) {
  using Kind = core::PropertyValue::Kind;
  switch (value.kind()) {
    case Kind::kBool: {
      bool v = *value.get_if<bool>();
      if (sketch) hash_le<uint8_t>(*sketch, v ? 1 : 0);
      return PredicateScalar::boolean(v);
    }
    case Kind::kI64: {
      int64_t v = *value.get_if<int64_t>();
      if (sketch) hash_le<uint64_t>(*sketch, static_cast<uint64_t>(v));
      return PredicateScalar::int64(v);
    }
    case Kind::kF64: {
      double v = *value.get_if<double>();
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      if (v != v) bits = 0x7ff8000000000000ULL;  // every NaN hashes alike
      if (sketch) hash_le<uint64_t>(*sketch, bits);
      return PredicateScalar::float64(v);
    }
    case Kind::kStr: {
      const std::string& v = *value.get_if<std::string>();
      if (sketch) sketch->update_bytes(v.data(), v.size());
      return PredicateScalar::utf8(v);
    }
    case Kind::kBytes: {
      const auto& v = value.get_if<core::Bytes>()->data;
      if (sketch) sketch->update_bytes(v.data(), v.size());
      return PredicateScalar::bytes(std::string(v.begin(), v.end()));
    }
    case Kind::kDate: {
      int32_t v = value.get_if<core::Date>()->days;
      if (sketch) hash_le<uint32_t>(*sketch, static_cast<uint32_t>(v));
      return PredicateScalar::date(v);
    }
    case Kind::kDateTime: {
      int64_t v = value.get_if<core::DateTime>()->micros;
      if (sketch) hash_le<uint64_t>(*sketch, static_cast<uint64_t>(v));
      return PredicateScalar::timestamp(v);
    }
    default:
      return std::nullopt;
  }
}

bool is_less(const PredicateScalar& a, const PredicateScalar& b) {
  auto order = compare_scalars(a, b);
  return order && *order == std::weak_ordering::less;
}

// The bytes of a Str or Bytes value longer than kLongestBound, else none.
std::optional<std::string_view> unbounded_bytes(const core::PropertyValue& value) {
  std::string_view bytes;
  if (const auto* text = value.get_if<std::string>()) {
    bytes = *text;
  } else if (const auto* data = value.get_if<core::Bytes>()) {
    bytes = std::string_view(reinterpret_cast<const char*>(data->data.data()), data->data.size());
  }
  if (bytes.size() <= kLongestBound) return std::nullopt;
  return bytes;
}

void update_state(LabelPropertyState& state, const core::PropertyValue& value) {
  if (std::optional<std::string_view> bytes = unbounded_bytes(value)) {
    // Counted and sketched as observe() would, without a copy of the value.
    ++state.value_count;
    state.sketch.update_bytes(bytes->data(), bytes->size());
    state.bounded = false;
    state.min.reset();
    state.max.reset();
    return;
  }
  std::optional<PredicateScalar> scalar = observe(value, &state.sketch);
  if (!scalar) return;
  ++state.value_count;
  if (!state.bounded) return;
  if (!state.min || !is_less(*state.min, *scalar)) state.min = *scalar;
  if (!state.max || is_less(*state.max, *scalar)) state.max = *scalar;
}

bool sketch_empty(const HllSketch& sketch) {
  for (uint8_t r : sketch.registers) {
    if (r != 0) return false;
  }
  return true;
}

std::vector<uint8_t> to_vector(const std::string& bytes) { return std::vector<uint8_t>(bytes.begin(), bytes.end()); }

bool carries_unique_label(const std::map<std::string, uint32_t>& unique_label, const std::string& property,
                          const std::vector<uint32_t>& labels) {
  auto only = unique_label.find(property);
  return only == unique_label.end() || std::find(labels.begin(), labels.end(), only->second) != labels.end();
}

// Labels first met within this many rows get postings sized up front.
constexpr size_t kEarlyLabelRows = 1024;
// Ids reserved so at most, over all labels (64 MiB).
constexpr size_t kMostReservedPostings = size_t{4} << 20;

void append_once(std::vector<core::NodeId>& ids, const core::NodeId& id) {
  if (ids.empty() || ids.back() != id) ids.push_back(id);
}

// (key, id) pairs in row order, hence ascending ids, the keys' bytes kept
// in one buffer (no allocation per pair): sorted once when the table is
// packaged rather than put in a tree row by row (a unique property's
// million distinct texts).
class KeyedIds {
 public:
  void reserve(size_t pairs) {
    ends_.reserve(pairs);
    ids_.reserve(pairs);
  }
  void add(std::string_view key, const core::NodeId& id) {
    bytes_.append(key);
    close(id);
  }
  // Ends the key appended to bytes() since the last pair.
  void close(const core::NodeId& id) {
    ends_.push_back(bytes_.size());
    ids_.push_back(id);
  }
  std::string& bytes() { return bytes_; }
  size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  std::string_view key(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }
  const core::NodeId& id(size_t i) const { return ids_[i]; }

  // The pairs' places ordered by key, equal keys in row order (so by id).
  // The keys' first 16 bytes, as two big-endian words, decide most
  // comparisons without reaching the bytes.
  std::vector<uint32_t> sorted() const {
    struct Ranked {
      uint64_t head[2];
      uint32_t at;
    };
    std::vector<Ranked> ranked(size());
    for (size_t i = 0; i < size(); ++i) {
      const std::string_view k = key(i);
      uint8_t padded[16] = {};
      std::memcpy(padded, k.data(), std::min<size_t>(k.size(), sizeof padded));
      uint64_t head[2] = {0, 0};
      for (size_t b = 0; b < sizeof padded; ++b) head[b / 8] = head[b / 8] << 8 | padded[b];
      ranked[i] = Ranked{{head[0], head[1]}, static_cast<uint32_t>(i)};
    }
    std::sort(ranked.begin(), ranked.end(), [this](const Ranked& a, const Ranked& b) {
      if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
      if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
      // Equal heads: the whole keys (zero padding made "a" and "a\0" alike).
      const std::string_view ka = key(a.at), kb = key(b.at);
      if (ka != kb) return ka < kb;
      return a.at < b.at;
    });
    std::vector<uint32_t> out(ranked.size());
    for (size_t i = 0; i < ranked.size(); ++i) out[i] = ranked[i].at;
    return out;
  }

 private:
  std::string bytes_;
  std::vector<size_t> ends_;
  std::vector<core::NodeId> ids_;
};

// Of equal texts, the last row (largest id) wins. `entries` is set to the
// count of distinct texts.
std::string unique_index_bytes(const KeyedIds& pairs, uint64_t& entry_count) {
  std::vector<UniqueEntryView> entries;
  entries.reserve(pairs.size());
  for (uint32_t at : pairs.sorted()) {
    if (!entries.empty() && entries.back().key == pairs.key(at)) {
      entries.back().id = pairs.id(at);  // equal texts lie in row order
    } else {
      entries.push_back(UniqueEntryView{pairs.key(at), pairs.id(at)});
    }
  }
  entry_count = entries.size();
  return encode_unique_property_index_views(std::span<const UniqueEntryView>(entries));
}

// A seek directory's entries: each key once, with its ids ascending and
// without repeats (the ids entry after entry in `ids`, which the views
// borrow).
struct SeekWalk {
  std::vector<core::NodeId> ids;
  std::vector<SeekEntryView> entries;
};

// `order` gives the pairs by key: the one walk of the pairs in that order
// (their places are scattered) that both side-cars of a property read.
SeekWalk walk_seek_keys(const KeyedIds& pairs, const std::vector<uint32_t>& order) {
  SeekWalk out;
  // Sized for every pair: the ids never move, so each entry's view is made
  // as its key is met and grown with its ids.
  out.ids.reserve(order.size());
  for (uint32_t at : order) {
    const std::string_view key = pairs.key(at);
    if (out.entries.empty() || out.entries.back().key != key) {
      out.entries.push_back(SeekEntryView{key, std::span<const core::NodeId>(out.ids.data() + out.ids.size(), 0)});
    } else if (out.ids.back() == pairs.id(at)) {
      continue;
    }
    out.ids.push_back(pairs.id(at));
    SeekEntryView& entry = out.entries.back();
    entry.ids = std::span<const core::NodeId>(entry.ids.data(), entry.ids.size() + 1);
  }
  return out;
}

// The unique side-car of a property unique on `label`, from its seek
// entries: the keys of that label are its texts in byte order (one label
// prefix), and an entry's last id is its last row's, which wins.
std::string unique_index_bytes(const SeekWalk& seek, uint32_t label, uint64_t& entry_count) {
  return encode_unique_property_index_each(
      [&seek, label](const UniqueEntryVisit& visit) {
        for (const SeekEntryView& entry : seek.entries) {
          if (const std::optional<std::string_view> text = seek_key_text(entry.key, label)) {
            visit(*text, entry.ids.back());
          }
        }
      },
      entry_count);
}

// Runs each job, on threads of its own where they can be started (the
// flush may run this on a pool thread, which must not wait on the pool),
// the last one on this thread.
void run_jobs(std::vector<std::function<void()>>& jobs) {
  std::vector<std::thread> started;
  size_t next = 0;
  for (; next + 1 < jobs.size(); ++next) {
    try {
      started.emplace_back(jobs[next]);
    } catch (const std::system_error&) {
      break;  // the rest run here
    }
  }
  for (; next < jobs.size(); ++next) jobs[next]();
  for (std::thread& t : started) t.join();
}


// A label's property statistics as the table's runs are merged into them.
// Runs whose values are all of one kind (no NaN among floats), like the
// runs before them, merge their minimum and maximum as one fold over the
// rows would give them; others are folded again row by row.
struct MergedStat {
  LabelPropertyState state;
  std::optional<PredicateScalar::Kind> kind;  // of every value merged so far
  bool mixed = false;                          // folded row by row from here on
};

// A run's own statistics of one label and property.
struct RunStat {
  LabelPropertyState state;
  std::optional<PredicateScalar::Kind> kind;
  bool uniform = true;  // one kind, no NaN
};

using StatKey = std::pair<uint32_t, std::string>;

// update_state, noting the kinds met.
void update_run_stat(RunStat& stat, const core::PropertyValue& value) {
  if (unbounded_bytes(value)) {
    update_state(stat.state, value);
    return;
  }
  std::optional<PredicateScalar> scalar = observe(value, &stat.state.sketch);
  if (!scalar) return;
  if (!stat.kind) stat.kind = scalar->kind;
  if (*stat.kind != scalar->kind || ((scalar->kind == PredicateScalar::Kind::kFloat64 ||
                                      scalar->kind == PredicateScalar::Kind::kFloat32) && scalar->f != scalar->f)) {
    stat.uniform = false;
  }
  ++stat.state.value_count;
  if (!stat.state.bounded) return;
  if (!stat.state.min || !is_less(*stat.state.min, *scalar)) stat.state.min = *scalar;
  if (!stat.state.max || is_less(*stat.state.max, *scalar)) stat.state.max = *scalar;
}

// The minimum and maximum fold of one label's property over `rows` again,
// from where `state` stands (its count and sketch already merged).
void refold_bounds(LabelPropertyState& state, const StatKey& key,
                   std::span<const core::NodeWriteRecord* const> records) {
  for (const core::NodeWriteRecord* record : records) {
    if (record == nullptr || !state.bounded) continue;
    if (std::find(record->labels.begin(), record->labels.end(), key.first) == record->labels.end()) continue;
    auto it = record->properties.find(key.second);
    if (it == record->properties.end()) continue;
    std::optional<PredicateScalar> scalar = observe(it->second, nullptr);
    if (!scalar) continue;
    if (!state.min || !is_less(*state.min, *scalar)) state.min = *scalar;
    if (!state.max || is_less(*state.max, *scalar)) state.max = *scalar;
  }
}

void merge_stat(MergedStat& total, RunStat& run, const StatKey& key,
                std::span<const core::NodeWriteRecord* const> records) {
  LabelPropertyState& t = total.state;
  t.value_count += run.state.value_count;
  for (size_t i = 0; i < t.sketch.registers.size(); ++i) {
    t.sketch.registers[i] = std::max(t.sketch.registers[i], run.state.sketch.registers[i]);
  }
  if (!run.state.bounded) {
    // A value too long to bound: no bounds from here on, as one fold gives.
    t.bounded = false;
    t.min.reset();
    t.max.reset();
    return;
  }
  if (!t.bounded || !run.kind) return;
  if (total.mixed || !run.uniform || (total.kind && *total.kind != *run.kind)) {
    total.mixed = true;
    refold_bounds(t, key, records);
    return;
  }
  total.kind = run.kind;
  // One kind, totally ordered: the fold keeps the last of the smallest
  // (largest) values, which is the run's when it is at least as small.
  if (!t.min || !is_less(*t.min, *run.state.min)) t.min = std::move(run.state.min);
  if (!t.max || is_less(*t.max, *run.state.max)) t.max = std::move(run.state.max);
}

// Appends the pairs of `run` after those of `total`.
void append_pairs(KeyedIds& total, const KeyedIds& run, size_t reserve) {
  if (total.empty() && reserve > 0) total.reserve(reserve);
  for (size_t i = 0; i < run.size(); ++i) total.add(run.key(i), run.id(i));
}

}  // namespace

// What a run of rows gives the gather that needs no other run: its
// statistics and the keys of its side-cars, in row order.
struct NodeTableGather::RunFacts {
  std::map<StatKey, RunStat> stats;
  std::vector<KeyedIds> seek;    // by property, as Indexes::properties
  std::vector<KeyedIds> unique;  // by property
};

// Everything gathered from the live rows in one pass.
struct NodeTableGather::Indexes {
  std::vector<core::PropertyDefRepr> properties;
  std::map<std::string, uint32_t> unique_label;
  std::map<std::string, KeyedIds> unique;  // property -> (text, id)
  std::map<std::string, std::map<std::string, std::vector<core::NodeId>>> equality;  // property -> text -> ids
  std::map<std::string, KeyedIds> seek;    // every indexed or unique property -> (seek key, id)
  // A seek list's places by key (KeyedIds::sorted), when ordered ahead
  // (order_keys); empty, or of another length, when not.
  std::map<std::string, std::vector<uint32_t>> seek_order;
  std::map<uint32_t, std::vector<core::NodeId>> labels;
  std::map<StatKey, MergedStat> stats;
  std::map<uint32_t, uint64_t> node_counts;
  TypedColumnsBuilder typed;  // every row, tombstones included
  size_t expected_rows = 0;   // of all adds; 0: unknown
  size_t rows_added = 0;
  size_t reserved_postings = 0;  // ids reserved from expected_rows
};

NodeTableGather::NodeTableGather(std::vector<core::PropertyDefRepr> properties,
                                 std::map<std::string, uint32_t> unique_label)
    : indexes_(std::make_unique<Indexes>()) {
  indexes_->properties = std::move(properties);
  indexes_->unique_label = std::move(unique_label);
  for (const core::PropertyDefRepr& def : indexes_->properties) {
    if (def.indexed || def.unique) (void)indexes_->seek[def.name];
  }
}
NodeTableGather::NodeTableGather(NodeTableGather&&) noexcept = default;
NodeTableGather& NodeTableGather::operator=(NodeTableGather&&) noexcept = default;
NodeTableGather::~NodeTableGather() = default;

void NodeTableGather::order_keys() {
  core::profile::ProfileSpan span("flush.node_table.order_keys");
  for (const auto& [property, pairs] : indexes_->seek) indexes_->seek_order[property] = pairs.sorted();
}

void NodeTableGather::expect_rows(size_t rows) {
  indexes_->expected_rows = rows;
  indexes_->typed.expect_rows(rows);
}

void NodeTableGather::RunFactsDelete::operator()(RunFacts* facts) const { delete facts; }

NodeTableGather::RunFactsPtr NodeTableGather::observe_run(
    std::span<const NodeSstRecord> rows, std::span<const core::NodeWriteRecord* const> decoded) const {
  const Indexes& in = *indexes_;
  RunFactsPtr facts(new RunFacts());
  facts->seek.resize(in.properties.size());
  facts->unique.resize(in.properties.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    const core::NodeWriteRecord* given = decoded[r];
    if (!rows[r].record || given == nullptr) continue;
    const core::NodeWriteRecord& record = *given;
    const core::NodeId id(rows[r].id);
    for (size_t p = 0; p < in.properties.size(); ++p) {
      const core::PropertyDefRepr& def = in.properties[p];
      auto it = record.properties.find(def.name);
      if (it == record.properties.end()) continue;
      if (def.indexed || def.unique) {
        KeyedIds& seek = facts->seek[p];
        for (uint32_t label : record.labels) {
          if (append_seek_key(label, it->second, seek.bytes())) seek.close(id);
        }
      }
      const std::string* text = it->second.get_if<std::string>();
      if (text == nullptr) continue;
      // A property unique on one label takes its texts from its seek keys
      // of that label (unique_from_seek), not from a list of its own.
      if (def.unique && !in.unique_label.count(def.name) &&
          carries_unique_label(in.unique_label, def.name, record.labels)) {
        facts->unique[p].add(*text, id);
      }
    }
    for (uint32_t label : record.labels) {
      for (const auto& [name, value] : record.properties) {
        if (!observe(value, nullptr)) continue;
        update_run_stat(facts->stats[{label, name}], value);
      }
    }
  }
  return facts;
}

StorageResult<void> NodeTableGather::add(std::span<const NodeSstRecord> rows,
                                         std::span<const core::NodeWriteRecord* const> decoded,
                                         RunFactsPtr facts) {
  Indexes& out = *indexes_;
  // Rows given undecoded are decoded here, all of them first.
  std::vector<core::NodeWriteRecord> local;
  std::vector<const core::NodeWriteRecord*> local_decoded;
  if (decoded.empty()) {
    local.resize(rows.size());
    local_decoded.assign(rows.size(), nullptr);
    for (size_t r = 0; r < rows.size(); ++r) {
      if (!rows[r].record) continue;
      auto decoded_row = core::decode_node_json(*rows[r].record);
      if (!decoded_row.ok()) {
        return core::Err(StorageError::undecodable_node(core::NodeId::from_bytes(rows[r].id.data()),
                                                        std::move(decoded_row).error()));
      }
      local[r] = std::move(decoded_row).value();
      local_decoded[r] = &local[r];
    }
    decoded = local_decoded;
  }
  if (!facts) facts = observe_run(rows, decoded);
  const size_t still_to_come = out.rows_added < kEarlyLabelRows && out.expected_rows > out.rows_added
                                   ? out.expected_rows - out.rows_added
                                   : 0;
  for (size_t p = 0; p < out.properties.size(); ++p) {
    const std::string& name = out.properties[p].name;
    if (!facts->seek[p].empty()) append_pairs(out.seek[name], facts->seek[p], still_to_come);
    if (!facts->unique[p].empty()) append_pairs(out.unique[name], facts->unique[p], still_to_come);
  }
  for (auto& [key, run] : facts->stats) merge_stat(out.stats[key], run, key, decoded);
  for (size_t r = 0; r < rows.size(); ++r, ++out.rows_added) {
    const NodeSstRecord& row = rows[r];
    if (!row.record) {
      out.typed.add_row(nullptr, &row.id);
      continue;
    }
    const core::NodeWriteRecord& record = *decoded[r];
    out.typed.add_row(&record, &row.id);
    const core::NodeId id(row.id);
    for (const core::PropertyDefRepr& def : out.properties) {
      if (!def.indexed) continue;
      auto it = record.properties.find(def.name);
      if (it == record.properties.end()) continue;
      if (const std::string* text = it->second.get_if<std::string>()) append_once(out.equality[def.name][*text], id);
    }
    for (uint32_t label : record.labels) {
      std::vector<core::NodeId>& postings = out.labels[label];
      // A label first met in the table's first rows is likely on most of
      // them: its postings are sized for the rows still to come.
      if (postings.empty() && out.rows_added < kEarlyLabelRows && out.expected_rows > out.rows_added &&
          out.reserved_postings + (out.expected_rows - out.rows_added) <= kMostReservedPostings) {
        postings.reserve(out.expected_rows - out.rows_added);
        out.reserved_postings += out.expected_rows - out.rows_added;
      }
      append_once(postings, id);
      ++out.node_counts[label];
    }
  }
  return {};
}

namespace {

std::optional<StatScalar> stat_of(const std::optional<PredicateScalar>& scalar) {
  if (!scalar) return std::nullopt;
  return stat_scalar(*scalar);
}

}  // namespace

StatScalar stat_scalar(const PredicateScalar& scalar) {
  using K = PredicateScalar::Kind;
  using T = StatScalar::Type;
  StatScalar out;
  switch (scalar.kind) {
    case K::kBool: out.type = T::kBool; out.flag = scalar.b; break;
    case K::kInt32: out.type = T::kInt32; out.integer = scalar.i; break;
    case K::kInt64: out.type = T::kInt64; out.integer = scalar.i; break;
    case K::kFloat32: out.type = T::kFloat32; out.real = scalar.f; break;
    case K::kFloat64: out.type = T::kFloat64; out.real = scalar.f; break;
    case K::kUtf8: out.type = T::kUtf8; out.text = scalar.s; break;
    case K::kLargeUtf8: out.type = T::kLargeUtf8; out.text = scalar.s; break;
    case K::kBytes: out.type = T::kBinary; out.bytes = to_vector(scalar.s); break;
    case K::kDate: out.type = T::kDate32; out.integer = scalar.i; break;
    case K::kTimestamp: out.type = T::kTimestampMicrosUtc; out.integer = scalar.i; break;
  }
  return out;
}

StorageResult<FlushTable> flush_node_sst(const NamespaceStore& ns, const std::vector<core::PropertyDefRepr>& properties,
                                         std::span<const NodeSstRecord> rows, EncodedNodeSst written,
                                         const std::map<std::string, core::LabelDef>& labels,
                                         const core::NameInterner& label_dict) {
  NodeTableGather gathered(properties);
  VELKOR_TRY(gathered.add(rows));
  return flush_node_sst(ns, std::move(gathered), std::move(written), labels, label_dict);
}

StorageResult<FlushTable> flush_node_sst(const NamespaceStore& ns, NodeTableGather gather, EncodedNodeSst written,
                                         const std::map<std::string, core::LabelDef>& labels,
                                         const core::NameInterner& label_dict, const SendNodeObject* send) {
  const core::Uuid id = core::NodeId::new_v7();
  const std::string id_text = core::format_node_id(id);
  const std::string file = id_text + "-nodes.parquet";
  VELKOR_ASSIGN_OR_RETURN(std::optional<BloomSidecar> bloom,
                          build_bloom_sidecar(ns.location, id, "nodes", "", written.bloom));
  NodeTableGather::Indexes& gathered = *gather.indexes_;

  PendingSst out;
  std::vector<SstObject> sidecars;
  SstDescriptor& d = out.descriptor;
  // Described first: the seek directories are bound to what it says.
  d.path = sst_relative_path(file);
  describe_node_table_bytes(written, d);
  if (send != nullptr) {
    (*send)(SstObject{level0_object(ns.location, file), std::move(written.bytes)});
    if (bloom) {
      (*send)(SstObject{bloom->object_path, make_shared_bytes(std::move(bloom->bytes))});
      bloom->bytes.clear();
    }
  }
  // The side-cars made from sorted lists are built at once, each from its
  // own list; their objects are listed in the order the maps give.
  struct Built {
    std::string name;
    std::string bytes;
    uint64_t entries = 0;
    SharedBytes shared;  // the bytes, once built (none once sent)
    uint64_t size = 0;
    uint64_t hash = 0;
  };
  // A built side-car's bytes become shared; with `send` they go out at once
  // and are kept no longer than their upload. `hashed`: the descriptor
  // lists the bytes' hash.
  auto built = [&](Built& b, bool hashed) {
    b.size = b.bytes.size();
    if (hashed) b.hash = xxh3_64(b.bytes);
    b.shared = make_shared_bytes(std::move(b.bytes));
    if (send != nullptr && !b.name.empty()) {
      (*send)(SstObject{level0_object(ns.location, b.name), std::move(b.shared)});
      b.shared.reset();
    }
  };
  // By property, in name order as the descriptor lists them; made before
  // the jobs run, so that each fills its own.
  std::map<std::string, Built> unique_built;
  for (auto& [property, pairs] : gathered.unique) {
    if (!pairs.empty()) (void)unique_built[property];
  }
  // A property unique on one label: its unique side-car holds the texts of
  // its seek keys of that label, with the ids of the nodes that carry it, so
  // that one list and one sort serve both side-cars.
  for (const core::PropertyDefRepr& def : gathered.properties) {
    if (def.unique && gathered.unique_label.count(def.name) && gathered.seek.count(def.name)) {
      (void)unique_built[def.name];
    }
  }
  std::vector<Built> seek_built(gathered.seek.size());
  std::vector<std::function<void()>> jobs;
  for (auto& [property, pairs] : gathered.unique) {
    if (pairs.empty()) continue;
    jobs.push_back([&, property = &property, list = &pairs, out = &unique_built[property]] {
      out->name = id_text + "-nodes-.idx_" + *property + ".bin";
      out->bytes = unique_index_bytes(*list, out->entries);
      built(*out, true);
      *list = KeyedIds();
    });
  }
  size_t k = 0;
  for (auto& [property, pairs] : gathered.seek) {
    auto only = gathered.unique_label.find(property);
    auto derived = unique_built.find(property);
    const bool from_seek = only != gathered.unique_label.end() && derived != unique_built.end() &&
                           !gathered.unique.count(property);
    Built* unique_out = from_seek ? &derived->second : nullptr;
    const uint32_t unique_label = from_seek ? only->second : 0;
    jobs.push_back([&, property = &property, list = &pairs, out = &seek_built[k++], unique_out, unique_label] {
      std::optional<core::profile::ProfileSpan> step(std::in_place, "flush.node_table.sidecars.seek_sort");
      std::vector<uint32_t> order;
      if (auto ahead = gathered.seek_order.find(*property);
          ahead != gathered.seek_order.end() && ahead->second.size() == list->size()) {
        order = std::move(ahead->second);
      } else {
        order = list->sorted();
      }
      step.emplace("flush.node_table.sidecars.seek_walk");
      const SeekWalk seek = walk_seek_keys(*list, order);
      step.reset();
      // The unique side-car is encoded from the same entries, beside the
      // seek directory.
      auto encode_unique = [&] {
        unique_out->bytes = unique_index_bytes(seek, unique_label, unique_out->entries);
        if (unique_out->entries != 0) unique_out->name = id_text + "-nodes-.idx_" + *property + ".bin";
        built(*unique_out, true);
      };
      std::thread beside;
      if (unique_out != nullptr) {
        try {
          beside = std::thread(encode_unique);
        } catch (const std::system_error&) {
          // encoded after the seek directory, on this thread
        }
      }
      out->name = *seek_index_file_name(file, *property);
      out->bytes = encode_seek_index_views(std::span<const SeekEntryView>(seek.entries), seek_binding_of(d, *property));
      built(*out, false);
      if (beside.joinable()) {
        beside.join();
      } else if (unique_out != nullptr) {
        encode_unique();
      }
      *list = KeyedIds();
    });
  }
  // The typed columns go beside the table under a name made from the
  // table's, unlisted: a reader that misses them reads the table itself.
  Built typed;
  jobs.push_back([&] {
    core::profile::ProfileSpan step("flush.node_table.sidecars.typed");
    std::optional<std::string> bytes = gathered.typed.finish();
    if (!bytes) return;
    typed.name = *typed_columns_file_name(file);
    typed.bytes = std::move(*bytes);
    built(typed, false);
  });
  std::optional<core::profile::ProfileSpan> stage(std::in_place, "flush.node_table.sidecars.jobs");
  run_jobs(jobs);
  stage.emplace("flush.node_table.sidecars.rest");
  // Without `send`, the objects are listed in this order for the upload.
  auto deliver = [&](SstObject object) {
    if (send != nullptr) {
      (*send)(object);
    } else {
      sidecars.push_back(std::move(object));
    }
  };
  for (auto& [property, one] : unique_built) {
    if (one.name.empty()) continue;
    d.unique_property_indices.push_back(
        {property, sst_relative_path(one.name), one.size, one.entries, one.hash});
    if (send == nullptr) sidecars.push_back(SstObject{level0_object(ns.location, one.name), one.shared});
  }
  for (const auto& [property, entries] : gathered.equality) {
    const std::string name = id_text + "-nodes-.eqidx_" + property + ".bin";
    SharedBytes bytes = make_shared_bytes(encode_equality_property_index(entries));
    d.equality_property_indices.push_back(
        {property, sst_relative_path(name), bytes->size(), entries.size(), xxh3_64(*bytes)});
    deliver(SstObject{level0_object(ns.location, name), std::move(bytes)});
  }
  // The seek directories go beside the table unlisted, as derived data: a
  // reader that misses one reads the equality index or the table.
  for (Built& one : seek_built) {
    if (send == nullptr) sidecars.push_back(SstObject{level0_object(ns.location, one.name), one.shared});
  }
  if (!gathered.labels.empty()) {
    const std::string name = id_text + "-nodes.labelidx.bin";
    SharedBytes bytes = make_shared_bytes(encode_label_index(gathered.labels));
    LabelIndexDescriptor index{sst_relative_path(name), bytes->size(), gathered.labels.size(), 0, {}};
    for (const auto& [label, ids] : gathered.labels) {
      index.posting_count += ids.size();
      index.per_label_counts.emplace_back(label, ids.size());
    }
    d.label_index = std::move(index);
    deliver(SstObject{level0_object(ns.location, name), std::move(bytes)});
  }
  if (!typed.name.empty() && send == nullptr) {
    sidecars.push_back(SstObject{level0_object(ns.location, typed.name), typed.shared});
  }

  // Declared properties of a label get an entry even when no node holds them.
  for (const auto& [label, count] : gathered.node_counts) {
    const std::string* name = label_dict.name(label);
    if (name == nullptr) continue;
    auto def = labels.find(*name);
    if (def == labels.end()) continue;
    for (const core::PropertyDefRepr& property : def->second.properties) (void)gathered.stats[{label, property.name}];
  }
  for (const auto& [key, merged] : gathered.stats) {
    const LabelPropertyState& state = merged.state;
    PerLabelPropertyStat stat;
    stat.label_id = key.first;
    stat.property = key.second;
    auto count = gathered.node_counts.find(key.first);
    uint64_t nodes = count == gathered.node_counts.end() ? 0 : count->second;
    stat.null_count = nodes > state.value_count ? nodes - state.value_count : 0;
    stat.min = stat_of(state.min);
    stat.max = stat_of(state.max);
    if (!sketch_empty(state.sketch)) stat.ndv_estimate = to_vector(hll_encode(state.sketch));
    d.per_label_property_stats.push_back(std::move(stat));
  }

  d.id = id;
  d.kind = SstKind::kNodes;
  d.level = kFlushLevel;
  d.created_at = core::utc_now();
  d.property_stats = std::move(written.property_stats);
  d.kind_specific = NodesStats{written.tombstone_count};
  if (bloom) d.bloom = bloom->descriptor;
  out.object_path = level0_object(ns.location, file);
  if (send == nullptr) {
    out.bloom = std::move(bloom);
    out.table_bytes = std::move(written.bytes);
  }
  return make_flush_table(std::move(out), std::move(sidecars));
}

}  // namespace velkor::storage
