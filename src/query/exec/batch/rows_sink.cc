// The projection sink: a row of the items' values per selected row, in
// scan order, as many times as the row's weight (each copy charged as the
// row executor's would be); for a DISTINCT projection each row once, the
// rows in ascending order of their row key texts as the row executor
// gives them.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "query/exec/batch/pipeline.h"
#include "query/exec/batch/typed_key.h"
#include "query/exec/limits_held.h"
#include "query/exec/value_key.h"

namespace velkor::query::batch {
namespace {

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Whether row i of `v` is a NaN, which is no duplicate of anything.
bool is_nan_at(const Vec& v, uint32_t i) {
  if (v.kind == VecKind::kFloat) return v.nulls[i] == 0 && std::isnan(v.floats[i]);
  if (v.kind != VecKind::kAny) return false;
  const double* d = v.any[i].get_if<double>();
  return d != nullptr && std::isnan(*d);
}

class RowsSinkImpl final : public Sink {
 public:
  explicit RowsSinkImpl(PipelineRun& run)
      : run_(run), spec_(*run.pipe.rows), distinct_(run.pipe.sink == SinkKind::kDistinct), held_("Project") {}

  std::optional<ExecError> consume(BatchData& batch, const Selection& sel) override {
    const auto& items = spec_.op->items;
    values_.resize(items.size());
    for (size_t k = 0; k < items.size(); ++k) {
      if (auto failed = eval_or_rows(spec_.items[k], items[k].expression, batch, sel, run_.pipe.sink_names, run_.ctx,
                                     values_[k])) {
        return failed;
      }
    }
    uint64_t bytes = 0;
    for (uint32_t i : sel) {
      if (distinct_) {
        // The row's key bytes first: a row met before is dropped before
        // its values are made.
        key_.clear();
        bool nan = false;
        for (const Vec& v : values_) {
          append_typed_key(key_, v, i);
          nan = nan || is_nan_at(v, i);
        }
        if (!nan) {
          if (seen_.contains(std::string_view(key_))) continue;
          seen_.emplace(key_);
          bytes += key_.size() + 32;
        }
      }
      Row row;
      for (size_t k = 0; k < items.size(); ++k) row.insert_or_assign(items[k].alias, values_[k].value_at(i));
      const uint64_t weight = distinct_ ? 1 : batch.weight(i);
      bytes += walker::estimate_row_bytes(row) * weight;
      if (auto refused = held_.grow(bytes)) return refused;
      bytes = 0;
      for (uint64_t k = 1; k < weight; ++k) out_.push_back(row);
      out_.push_back(std::move(row));
    }
    if (auto refused = held_.grow(bytes)) return refused;
    return std::nullopt;
  }

  walker::RowsResult finish() override {
    if (!distinct_) return std::move(out_);
    std::vector<std::pair<std::string, size_t>> order;
    order.reserve(out_.size());
    for (size_t r = 0; r < out_.size(); ++r) order.emplace_back(row_key(out_[r]), r);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    walker::Rows sorted;
    sorted.reserve(out_.size());
    for (const auto& [key, r] : order) sorted.push_back(std::move(out_[r]));
    return sorted;
  }

 private:
  PipelineRun& run_;
  const RowsSink& spec_;
  bool distinct_;
  HeldMemory held_;
  std::vector<Vec> values_;
  std::string key_;
  std::unordered_set<std::string, KeyHash, std::equal_to<>> seen_;
  walker::Rows out_;
};

}  // namespace

std::unique_ptr<Sink> make_rows_sink(PipelineRun& run) { return std::make_unique<RowsSinkImpl>(run); }

}  // namespace velkor::query::batch
