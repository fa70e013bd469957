// The top-k sink of ORDER BY / SKIP / LIMIT: keeps the rows that may still
// be among the first SKIP + LIMIT, in ORDER BY's total order (sort_keys.h)
// with earlier rows first among equals (a stable sort's order), pruning to
// that many whenever twice as many are held; a row that does not beat the
// last one kept at the latest pruning is dropped before its other values
// are made. Without sort keys it takes the first rows and stops the scan.
// Its rows bind what the TopN's input rows bind (or the names the
// operators above read, TopKSink::handed): the node (read whole by id when
// the plan reads it whole, else from the pipeline's columns) and the
// values of the projections. A row of weight w (an Expand below counted)
// stands for w equal rows: it counts w times towards SKIP + LIMIT, and is
// handed on once per copy in the page. Over a DISTINCT projection
// (TopKSink::distinct) each row is kept once, whatever its weight, and
// equal keys are ordered by the rows' key texts, as the row executor's
// DISTINCT hands its rows to its TopN.
#include <unordered_set>

#include <algorithm>
#include <cmath>

#include "core/profile.h"
#include "query/exec/batch/pipeline.h"
#include "query/exec/batch/whole_nodes.h"
#include "query/exec/paging.h"
#include "query/exec/limits_held.h"
#include "query/exec/sort_keys.h"
#include "query/exec/table_sort.h"
#include "query/exec/value_bytes.h"
#include "query/exec/value_key.h"

namespace velkor::query::batch {
namespace {

// A relationship's identity, to read it again by.
struct RelKey {
  const std::string* type = nullptr;
  core::NodeId src;
  core::NodeId dst;
};

struct Candidate {
  std::vector<core::RuntimeValue> keys;
  uint64_t seq = 0;
  uint64_t weight = 1;
  // The values of the slots handed on (TopKSinkImpl::values_), in that
  // order; made into a row, with the variables bound, only for the page.
  std::vector<core::RuntimeValue> values;
  std::vector<core::NodeId> ids;  // per entity name: its node
  std::vector<RelKey> rels;       // per entity name: its relationship
  std::string text;               // distinct: the row's key text
};

// Whether a value of the row is a NaN, which is no duplicate of anything.
bool holds_nan(const std::vector<core::RuntimeValue>& values) {
  return std::any_of(values.begin(), values.end(), [](const core::RuntimeValue& value) {
    const double* d = value.get_if<double>();
    return d != nullptr && std::isnan(*d);
  });
}

class TopKSinkImpl final : public Sink {
 public:
  TopKSinkImpl(PipelineRun& run, uint64_t skip, uint64_t limit)
      : run_(run), spec_(*run.pipe.top_k), op_(*spec_.op), skip_(skip), limit_(limit), held_("TopN") {
    wanted_ = rows_wanted(skip, limit);
    for (const auto& [name, ref] : run.pipe.sink_names) {
      if (ref.entity && (!spec_.handed || spec_.handed->contains(name))) entities_.emplace_back(name, ref.slot);
      if (!ref.entity) values_.emplace_back(name, ref.slot);
    }
  }

  bool done() const override { return spec_.keys.empty() && held_rows_ >= wanted_; }

  std::optional<ExecError> consume(BatchData& batch, const Selection& sel) override {
    const auto& scope = run_.pipe.sink_names;
    // The sort keys are worked out, and fail, only when two rows or more
    // are sorted (LIMIT 0 included); a lone row is never ranked.
    for (uint32_t i : sel) rows_ += batch.weight(i);
    keys_.resize(spec_.keys.size());
    for (size_t k = 0; k < spec_.keys.size() && !deferred_; ++k) {
      deferred_ = eval_or_rows(spec_.keys[k], op_.sort_items[k].expression, batch, sel, scope, run_.ctx, keys_[k]);
    }
    if (deferred_ && spec_.distinct) {
      // Ranked only when two distinct rows are sorted.
      for (uint32_t i : sel) {
        Candidate c = candidate(batch, i, {}, seq_++);
        c.text = key_text(c);
        c.weight = 1;
        if (holds_nan(c.values) || held_texts_.insert(c.text).second) candidates_.push_back(std::move(c));
      }
      return candidates_.size() >= 2 ? deferred_ : std::nullopt;
    }
    if (deferred_) {
      if (rows_ >= 2) return deferred_;
      for (uint32_t i : sel) candidates_.push_back(candidate(batch, i, {}, seq_++));
      return std::nullopt;
    }
    std::vector<core::RuntimeValue> row_keys;
    for (uint32_t i : sel) {
      if (wanted_ == 0 || done()) break;
      const uint64_t seq = seq_++;
      const int quick = cutoff_ ? against_cutoff(i) : -1;
      if (quick > 0) continue;
      row_keys.clear();
      for (const Vec& key : keys_) row_keys.push_back(key.value_at(i));
      const int order = quick == 0 ? compare_sort_keys(row_keys, *cutoff_, op_.sort_items) : -1;
      if (order > 0 || (order == 0 && !spec_.distinct)) continue;
      if (spec_.distinct) {
        Candidate c = candidate(batch, i, std::move(row_keys), seq);
        row_keys = {};
        c.text = key_text(c);
        c.weight = 1;
        // Among equal keys, a row after the last kept one (or that one).
        if (order == 0 && c.text >= cutoff_text_) continue;
        if (!holds_nan(c.values) && !held_texts_.insert(c.text).second) continue;
        candidates_.push_back(std::move(c));
        held_rows_ += 1;
        if (wanted_ != kNoRowLimit && candidates_.size() >= 2 * wanted_ + 1024) prune();
        continue;
      }
      candidates_.push_back(candidate(batch, i, std::move(row_keys), seq));
      held_rows_ += candidates_.back().weight;
      row_keys = {};
      if (wanted_ != kNoRowLimit && !spec_.keys.empty() && candidates_.size() >= 2 * wanted_ + 1024) prune();
    }
    // What the kept rows hold: the rows added since the last call, on top
    // of what was held (a pruning counts its kept rows again).
    for (; counted_ < candidates_.size(); ++counted_) held_bytes_ += bytes_of(candidates_[counted_]);
    if (auto refused = held_.set(held_bytes_)) return refused;
    return std::nullopt;
  }

  walker::RowsResult finish() override {
    if (!spec_.keys.empty() && !deferred_) {
      if (auto stop = sort_candidates()) return core::Err(std::move(*stop));
    }
    walker::Rows out;
    // The candidates [from, to) that hold the page's rows, and how many
    // copies of each the page takes.
    uint64_t total = 0;
    for (const Candidate& c : candidates_) total += c.weight;
    const Page page = page_of(total, skip_, limit_);
    if (page.empty()) return out;
    std::vector<uint64_t> copies;
    size_t from = 0;
    uint64_t at = 0;  // rows before candidate `from`
    while (at + candidates_[from].weight <= page.first) at += candidates_[from++].weight;
    size_t to = from;
    for (uint64_t taken = 0; taken < page.count; ++to) {
      const uint64_t first = std::max(at, page.first);
      const uint64_t end = std::min(at + candidates_[to].weight, page.end());
      copies.push_back(end - first);
      taken += end - first;
      at += candidates_[to].weight;
    }
    std::vector<std::vector<core::RuntimeValue>> bound(entities_.size());
    for (size_t e = 0; e < entities_.size(); ++e) {
      auto values = entity_values(e, from, to);
      if (!values.ok()) return core::Err(std::move(values).error());
      bound[e] = std::move(values).value();
    }
    out.reserve(static_cast<size_t>(page.count));
    for (size_t c = from; c < to; ++c) {
      Row row;
      for (size_t v = 0; v < values_.size(); ++v) row.emplace(values_[v].first, std::move(candidates_[c].values[v]));
      for (size_t e = 0; e < entities_.size(); ++e) {
        if (!bound[e][c - from].is_null()) row.emplace(entities_[e].first, std::move(bound[e][c - from]));
      }
      for (uint64_t k = 1; k < copies[c - from]; ++k) out.push_back(row);
      out.push_back(std::move(row));
    }
    return out;
  }

 private:
  Candidate candidate(BatchData& batch, uint32_t i, std::vector<core::RuntimeValue> keys, uint64_t seq) const {
    Candidate c;
    c.keys = std::move(keys);
    c.seq = seq;
    c.weight = batch.weight(i);
    for (const auto& [name, var] : entities_) {
      if (run_.pipe.vars[var].relationship) {
        const RelRow& rel = batch.rel_at(var, i);
        c.rels.push_back(RelKey{rel.type, rel.src, rel.dst});
        c.ids.emplace_back();
      } else {
        c.ids.push_back(batch.id_at(var, i));
        c.rels.emplace_back();
      }
    }
    c.values.reserve(values_.size());
    for (const auto& [name, slot] : values_) c.values.push_back(batch.slot(slot).value_at(i));
    return c;
  }

  // The values of entity name `e` for candidates [from, to), read whole
  // again (Null where storage no longer holds one).
  core::Result<std::vector<core::RuntimeValue>, ExecError> entity_values(size_t e, size_t from, size_t to) {
    const size_t var = entities_[e].second;
    const storage::Snapshot& snapshot = run_.w.snapshot();
    std::vector<core::RuntimeValue> out(to - from);
    if (run_.pipe.vars[var].relationship) {
      for (size_t c = from; c < to; ++c) {
        const RelKey& key = candidates_[c].rels[e];
        auto found = snapshot.edge_between(*key.type, key.src, key.dst);
        if (!found.ok()) return core::Err(walker::from_storage(found.error()));
        if (!found.value()) continue;
        storage::EdgeRecord& record = *found.value();
        out[c - from] = core::RuntimeValue(core::RelValue{record.edge_type, record.src, record.dst,
                                                          walker::runtime_properties(record.properties)});
      }
      return out;
    }
    // Each node once, many at a time (a row-by-row read would decode a
    // page per row).
    const std::optional<std::string>& label =
        var == 0 && run_.pipe.scan != nullptr ? run_.pipe.scan->label : run_.pipe.vars[var].label;
    std::vector<core::NodeId> ascending;
    ascending.reserve(to - from);
    for (size_t c = from; c < to; ++c) ascending.push_back(candidates_[c].ids[e]);
    std::sort(ascending.begin(), ascending.end());
    ascending.erase(std::unique(ascending.begin(), ascending.end()), ascending.end());
    core::profile::record("batch::top_k.nodes_whole", 0);
    auto read = read_whole_nodes(snapshot, ascending, label);
    if (!read.ok()) return core::Err(std::move(read).error());
    const std::vector<std::optional<core::NodeValue>>& values = read.value();
    for (size_t c = from; c < to; ++c) {
      const auto at = std::lower_bound(ascending.begin(), ascending.end(), candidates_[c].ids[e]) - ascending.begin();
      if (values[static_cast<size_t>(at)]) out[c - from] = core::RuntimeValue(*values[static_cast<size_t>(at)]);
    }
    return out;
  }

  // Sorts the candidates as less() orders them, through a table of their
  // keys (each string column ranked once, each key's lead held beside its
  // candidate's place), so that most comparisons read no value; the keys
  // are moved into the table. Stops when the statement must stop.
  std::optional<ExecError> sort_candidates() {
    SortKeyTable table(op_.sort_items, candidates_.size());
    for (Candidate& c : candidates_) table.append_row(c.keys);
    if (auto stop = table.seal()) return stop;
    auto order = sorted_table_positions(table, [&](size_t a, size_t b) {
      const Candidate& x = candidates_[a];
      const Candidate& y = candidates_[b];
      if (spec_.distinct && x.text != y.text) return x.text < y.text;
      return x.seq < y.seq;
    });
    if (!order.ok()) return std::move(order).error();
    std::vector<Candidate> sorted;
    sorted.reserve(candidates_.size());
    for (size_t at : order.value()) sorted.push_back(std::move(candidates_[at]));
    candidates_ = std::move(sorted);
    return std::nullopt;
  }

  // A DISTINCT row's key text: that of its values by name.
  std::string key_text(const Candidate& c) const {
    Row row;
    for (size_t v = 0; v < values_.size(); ++v) row.emplace(values_[v].first, c.values[v]);
    return row_key(row);
  }

  static uint64_t bytes_of(const Candidate& c) {
    uint64_t bytes = 48 + 64 * (c.keys.size() + 1) + 2 * c.text.size();
    for (const core::RuntimeValue& value : c.values) bytes += kValueEntryBytes + estimate_value_bytes(value);
    return bytes;
  }

  bool less(const Candidate& a, const Candidate& b) const {
    const int order = compare_sort_keys(a.keys, b.keys, op_.sort_items);
    if (order != 0) return order < 0;
    if (spec_.distinct && a.text != b.text) return a.text < b.text;
    return a.seq < b.seq;
  }

  // Row i's first key against the cutoff's, from the typed key alone: 1
  // when the row sorts after it, -1 before, 0 when the full keys decide.
  int against_cutoff(uint32_t i) const {
    const Vec& k = keys_[0];
    const core::RuntimeValue& c = cutoff_->front();
    if (k.kind != VecKind::kInt && k.kind != VecKind::kFloat) return 0;
    if (k.nulls[i] != 0) return c.is_null() ? 0 : 1;  // null sorts last either way
    int order = 0;
    if (k.kind == VecKind::kInt) {
      const int64_t* held = c.get_if<int64_t>();
      if (held == nullptr) return 0;
      order = k.ints[i] < *held ? -1 : (*held < k.ints[i] ? 1 : 0);
    } else {
      const double* held = c.get_if<double>();
      if (held == nullptr || std::isnan(*held) || std::isnan(k.floats[i])) return 0;
      order = k.floats[i] < *held ? -1 : (*held < k.floats[i] ? 1 : 0);
    }
    return op_.sort_items[0].descending ? -order : order;
  }

  // Keeps the first candidates that hold `wanted_` rows (each holds one
  // at least, so they are among the first `wanted_`).
  void prune() {
    auto by_order = [&](const Candidate& a, const Candidate& b) { return less(a, b); };
    auto nth = candidates_.begin() + static_cast<std::ptrdiff_t>(wanted_);
    std::nth_element(candidates_.begin(), nth - 1, candidates_.end(), by_order);
    std::sort(candidates_.begin(), nth, by_order);
    size_t kept = 0;
    held_rows_ = 0;
    while (held_rows_ < wanted_ && kept < candidates_.size()) held_rows_ += candidates_[kept++].weight;
    candidates_.resize(kept);
    held_bytes_ = 0;
    for (const Candidate& c : candidates_) held_bytes_ += bytes_of(c);
    counted_ = candidates_.size();
    // Every later row comes after the last kept among equals.
    cutoff_ = candidates_.back().keys;
    if (spec_.distinct) {
      cutoff_text_ = candidates_.back().text;
      held_texts_.clear();
      for (const Candidate& c : candidates_) {
        if (!holds_nan(c.values)) held_texts_.insert(c.text);
      }
    }
  }

  PipelineRun& run_;
  const TopKSink& spec_;
  const plan::TopN& op_;
  uint64_t skip_;
  uint64_t limit_;
  uint64_t wanted_;
  HeldMemory held_;
  std::vector<std::pair<std::string, size_t>> entities_;  // name, variable
  std::vector<std::pair<std::string, size_t>> values_;    // name, value slot
  std::vector<Candidate> candidates_;
  std::optional<std::vector<core::RuntimeValue>> cutoff_;
  // Distinct: the last kept row's key text at the latest pruning, and the
  // key texts of the rows held.
  std::string cutoff_text_;
  std::unordered_set<std::string> held_texts_;
  std::vector<Vec> keys_;
  uint64_t seq_ = 0;
  uint64_t held_rows_ = 0;
  uint64_t rows_ = 0;
  // The bytes of candidates_[0, counted_).
  uint64_t held_bytes_ = 0;
  size_t counted_ = 0;
  std::optional<ExecError> deferred_;
};

}  // namespace

std::unique_ptr<Sink> make_top_k_sink(PipelineRun& run, std::optional<ExecError>& failed) {
  const plan::TopN& op = *run.pipe.top_k->op;
  auto skip = walker::eval_skip_limit(op.skip, run.w.params(), "SKIP");
  if (!skip.ok()) {
    failed = std::move(skip).error();
    return nullptr;
  }
  auto limit = walker::eval_skip_limit(op.limit, run.w.params(), "LIMIT");
  if (!limit.ok()) {
    failed = std::move(limit).error();
    return nullptr;
  }
  if (run.pipe.top_k->distinct) core::profile::record("batch::top_k.distinct", 0);
  return std::make_unique<TopKSinkImpl>(run, skip.value(), limit.value());
}

}  // namespace velkor::query::batch
