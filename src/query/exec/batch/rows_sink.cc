// The projection sink: a row of the items' values per selected row, in
// scan order, as many times as the row's weight (each copy charged as the
// row executor's would be); for a DISTINCT projection each row once, the
// rows in ascending order of their row key texts as the row executor
// gives them.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "query/exec/batch/pipeline.h"
#include "query/exec/limits_held.h"
#include "query/exec/value_key.h"

namespace velkor::query::batch {
namespace {

// Whether the value is a NaN, which is no duplicate of anything.
bool is_nan(const core::RuntimeValue& v) {
  const double* d = v.get_if<double>();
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
      Row row;
      bool nan = false;
      for (size_t k = 0; k < items.size(); ++k) {
        core::RuntimeValue v = values_[k].value_at(i);
        nan = nan || is_nan(v);
        row.insert_or_assign(items[k].alias, std::move(v));
      }
      if (distinct_) {
        std::string key = row_key(row);
        if (!nan && !seen_.insert(key).second) continue;
        bytes += key.size() + 32;
      }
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
  std::unordered_set<std::string> seen_;
  walker::Rows out_;
};

}  // namespace

std::unique_ptr<Sink> make_rows_sink(PipelineRun& run) { return std::make_unique<RowsSinkImpl>(run); }

}  // namespace velkor::query::batch
