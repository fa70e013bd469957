// The streaming pipeline driver: the chain under a top and the stages that
// pass batches up it into the top (pipeline_sinks.h).
#include "query/exec/walker/pipeline.h"

#include <algorithm>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/profile.h"
#include "query/exec/limits.h"
#include "query/exec/sort_keys.h"
#include "query/exec/unwind_elements.h"
#include "query/exec/value_key.h"
#include "query/exec/value_semantics.h"
#include "query/exec/walker/aggregate_state.h"
#include "query/exec/walker/expand_into.h"
#include "query/exec/walker/pipeline_sinks.h"
#include "query/plan/plan_utils.h"
#include "storage/read/partner_fetch.h"
#include "storage/read/partner_properties.h"

namespace velkor::query::walker {
namespace {

using pipeline_sinks::Sink;
using pipeline_sinks::Held;
using pipeline_sinks::CollectSink;
using pipeline_sinks::LimitSink;
using pipeline_sinks::HeapSink;
using pipeline_sinks::SortSink;
using pipeline_sinks::DistinctSink;
using pipeline_sinks::AggregateSink;

// Rows passed up the chain at a time, at most (fewer when they are wide:
// stream_batch_rows).
constexpr size_t kBatchRows = size_t{1} << 20;
// A LIMIT's input at most this many rows at a time.
constexpr size_t kLimitRows = 8192;
// A LIMIT's input is first taken this many rows at a time, doubling up to
// kLimitRows, so that a few rows cost little work.
constexpr size_t kFirstLimitRows = 64;
// A TopN keeping at most this many rows keeps them in a bounded heap;
// beyond, it holds its input and sorts it.
constexpr uint64_t kHeapRows = 1 << 16;

// The rows of `from` in a vector of their own, `from` left empty with its
// capacity: the operator filling it goes on without growing it again (a
// growing vector frees ever larger blocks, and the allocator then merges
// its small free blocks each time, which costs more than the rows).
Rows take_rows(Rows& from) {
  Rows out;
  out.reserve(from.size());
  std::move(from.begin(), from.end(), std::back_inserter(out));
  from.clear();
  return out;
}

// One operator of the chain. `apart`: an Expand's uniqueness Filter, made
// the expansion's own test. An Apply is two steps around its subplan's
// operators, which run on the Apply's input rows themselves (the rows
// they make hold every binding of their input row, as Apply's merge
// gives): `kApplyOpen` takes the input rows one at a time, `kApplyClose`
// the subplan's rows; `pair` is the other step's index.
enum class StepRole { kOperator, kApplyOpen, kApplyClose };

struct Step {
  const plan::LogicalPlan* node;
  std::optional<std::vector<std::string>> apart;
  StepRole role = StepRole::kOperator;
  size_t pair = 0;
};

struct Chain {
  std::vector<Step> steps;  // the lowest first
  const plan::LogicalPlan* input = nullptr;
};

// Whether every name in `reads` is one of `known`.
bool all_known(const plan::NameSet& reads, const plan::NameSet& known) {
  for (const std::string& name : reads) {
    if (!known.contains(name)) return false;
  }
  return true;
}

// An Apply's subplan as steps of the chain (the lowest first, `multiplying`
// set when one makes rows), or none. Only a chain of Filters, Expands,
// UNWINDs and projections that keep their input's bindings over the
// Argument, reading nothing of the outer row but the Argument's names:
// then each operator reads the same values from the input row itself as
// from the Argument's row, and the rows it makes are the merged rows.
std::optional<std::vector<Step>> apply_steps(const plan::Apply& apply, bool& multiplying) {
  std::vector<Step> steps;  // the highest first
  const plan::LogicalPlan* at = apply.subplan.get();
  while (true) {
    if (const auto* f = at->as<plan::Filter>()) {
      if (const auto* e = f->input->as<plan::Expand>()) {
        if (auto apart = kept_apart_from(*f, *e)) {
          steps.push_back(Step{f->input.get(), std::move(apart)});
          at = e->input.get();
          continue;
        }
      }
      steps.push_back(Step{at, std::nullopt});
      at = f->input.get();
      continue;
    }
    if (const auto* p = at->as<plan::Project>(); p != nullptr && !p->distinct && !p->columns_only) {
      steps.push_back(Step{at, std::nullopt});
      at = p->input.get();
      continue;
    }
    if (const auto* u = at->as<plan::Unwind>()) {
      steps.push_back(Step{at, std::nullopt});
      at = u->input.get();
      continue;
    }
    if (const auto* e = at->as<plan::Expand>()) {
      steps.push_back(Step{at, std::nullopt});
      at = e->input.get();
      continue;
    }
    break;
  }
  const auto* argument = at->as<plan::Argument>();
  if (argument == nullptr || steps.empty()) return std::nullopt;
  std::reverse(steps.begin(), steps.end());
  plan::NameSet known(argument->variables.begin(), argument->variables.end());
  for (const Step& step : steps) {
    plan::NameSet reads;
    bool named = true;
    if (step.apart) reads.insert(step.apart->begin(), step.apart->end());
    if (const auto* f = step.node->as<plan::Filter>()) {
      named = plan::expression_names(f->predicate, reads);
    } else if (const auto* p = step.node->as<plan::Project>()) {
      for (const plan::ProjectItem& item : p->items) named = named && plan::expression_names(item.expression, reads);
    } else if (const auto* u = step.node->as<plan::Unwind>()) {
      named = plan::expression_names(u->list, reads);
    } else if (const auto* e = step.node->as<plan::Expand>()) {
      reads.insert(e->source);
      if (e->target_bound) reads.insert(e->target);
      for (const plan::PropertyEquality& test : e->rel_properties) named = named && plan::expression_names(test.value, reads);
      for (const plan::PropertyEquality& test : e->target_properties) {
        named = named && plan::expression_names(test.value, reads);
      }
    }
    if (!named || !all_known(reads, known)) return std::nullopt;
    if (const auto* p = step.node->as<plan::Project>()) {
      for (const plan::ProjectItem& item : p->items) known.insert(item.alias);
    } else if (const auto* u = step.node->as<plan::Unwind>()) {
      known.insert(u->alias);
      multiplying = true;
    } else if (const auto* e = step.node->as<plan::Expand>()) {
      known.insert(e->target);
      if (e->rel_variable) known.insert(*e->rel_variable);
      if (e->path_variable) known.insert(*e->path_variable);
      multiplying = true;
    }
  }
  return steps;
}

// The chain from `top` down; none when it holds no multiplying operator.
std::optional<Chain> chain_under(const plan::LogicalPlan& top) {
  Chain chain;
  const plan::LogicalPlan* at = &top;
  bool multiplying = false;
  while (true) {
    if (const auto* a = at->as<plan::Apply>()) {
      bool multiplies = false;
      std::optional<std::vector<Step>> inner = apply_steps(*a, multiplies);
      if (!inner || !multiplies) break;
      // Top down here: the close step first, the open one last.
      chain.steps.push_back(Step{at, std::nullopt, StepRole::kApplyClose});
      for (auto it = inner->rbegin(); it != inner->rend(); ++it) chain.steps.push_back(std::move(*it));
      chain.steps.push_back(Step{at, std::nullopt, StepRole::kApplyOpen});
      multiplying = true;
      at = a->input.get();
      continue;
    }
    if (const auto* f = at->as<plan::Filter>()) {
      // A Filter over a scan may be an id seek, which its own dispatch runs.
      if (f->input->as<plan::NodeScan>() != nullptr) break;
      if (const auto* e = f->input->as<plan::Expand>()) {
        if (auto apart = kept_apart_from(*f, *e)) {
          chain.steps.push_back(Step{f->input.get(), std::move(apart)});
          multiplying = true;
          at = e->input.get();
          continue;
        }
      }
      chain.steps.push_back(Step{at, std::nullopt});
      at = f->input.get();
      continue;
    }
    if (const auto* p = at->as<plan::Project>(); p != nullptr && !p->distinct) {
      chain.steps.push_back(Step{at, std::nullopt});
      at = p->input.get();
      continue;
    }
    if (const auto* u = at->as<plan::Unwind>()) {
      chain.steps.push_back(Step{at, std::nullopt});
      multiplying = true;
      at = u->input.get();
      continue;
    }
    if (const auto* e = at->as<plan::Expand>()) {
      chain.steps.push_back(Step{at, std::nullopt});
      multiplying = true;
      at = e->input.get();
      continue;
    }
    // A pattern predicate answered by a lookup per row filters the rows
    // as they pass, and its input is never held whole.
    if (const auto* a = at->as<plan::SemiApply>(); a != nullptr && looks_up_link(*a->subplan)) {
      chain.steps.push_back(Step{at, std::nullopt});
      at = a->input.get();
      continue;
    }
    if (const auto* n = at->as<plan::NodeById>()) {
      chain.steps.push_back(Step{at, std::nullopt});
      at = n->input.get();
      continue;
    }
    if (const auto* n = at->as<plan::NodeByPropertyValue>()) {
      chain.steps.push_back(Step{at, std::nullopt});
      at = n->input.get();
      continue;
    }
    break;
  }
  if (!multiplying) return std::nullopt;
  std::reverse(chain.steps.begin(), chain.steps.end());
  std::vector<size_t> open;
  for (size_t s = 0; s < chain.steps.size(); ++s) {
    if (chain.steps[s].role == StepRole::kApplyOpen) open.push_back(s);
    if (chain.steps[s].role == StepRole::kApplyClose) {
      chain.steps[s].pair = open.back();
      chain.steps[open.back()].pair = s;
      open.pop_back();
    }
  }
  chain.input = at;
  return chain;
}

// Runs a chain into a sink. A failure that is not the statement's to
// report makes run() give none (the caller steps back).
class Pipeline {
 public:
  // `ignores_repeats`: the sink gives the same answer whatever each row's
  // repeats (DISTINCT, or aggregates that are all DISTINCT, min or max).
  Pipeline(Walker& w, Chain chain, Sink& sink, bool stops_early, bool ignores_repeats = false,
           std::optional<plan::NameSet> sink_reads = std::nullopt)
      : w_(w),
        chain_(std::move(chain)),
        sink_(sink),
        stops_early_(stops_early),
        ignores_repeats_(ignores_repeats),
        sink_reads_(std::move(sink_reads)),
        made_(chain_.steps.size(), 0),
        found_(chain_.steps.size(), 0),
        unmatched_(chain_.steps.size()) {}

  std::optional<RowsResult> run(const Row* outer) {
    core::profile::ProfileSpan span("walker::pipeline");
    if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));
    for (size_t s = 0; s < chain_.steps.size(); ++s) {
      const Step& step = chain_.steps[s];
      const auto* expand_op = step.node->as<plan::Expand>();
      if (expand_op == nullptr) {
        expands_.emplace_back();
        continue;
      }
      // A Filter next in the chain may test the partners before rows are made.
      const plan::Filter* above = s + 1 < chain_.steps.size() ? chain_.steps[s + 1].node->as<plan::Filter>() : nullptr;
      // A step above, past Filters and pattern predicates, may close a
      // cycle at a node the rows bind.
      const plan::Expand* expand_above = nullptr;
      for (size_t t = s + 1; t < chain_.steps.size() && chain_.steps[t].role == StepRole::kOperator; ++t) {
        const plan::Expand* closing = closing_link_of(*chain_.steps[t].node);
        if (closing != nullptr && closes_cycle(*expand_op, *closing)) {
          expand_above = closing;
          break;
        }
        if (!only_drops_rows(*chain_.steps[t].node)) break;
      }
      auto opened = ExpandStream::open(w_, *expand_op, step.apart ? &*step.apart : nullptr,
                                       above != nullptr ? &above->predicate : nullptr, expand_above);
      if (!opened.ok()) return std::nullopt;
      if (ignores_repeats_ && repeats_pass_up(s) && !read_above(s, expand_op->rel_variable)) {
        opened.value()->keep_distinct_ends();
      }
      if (ignores_repeats_ && repeats_pass_up(s) && w_.kept_after(*step.node) != nullptr) {
        drops_repeats_.resize(chain_.steps.size());
        drops_repeats_[s] = true;
      }
      expands_.push_back(std::move(opened).value());
    }
    std::optional<ExecError> failed;
    Held held(plan::operator_name(*chain_.input));
    std::optional<std::optional<ExecError>> scanned;
    if (const auto* scan = chain_.input->as<plan::NodeScan>()) {
      plan_late_read(*scan);
      scanned = scan_into_chain(late_ ? late_->lean : *scan);
    }
    if (scanned) {
      failed = std::move(*scanned);
    } else {
      // The chain's input runs first, as the operators would run it: its
      // failure is the statement's.
      auto input = w_.run(*chain_.input, outer);
      if (!input.ok()) return RowsResult(core::Err(std::move(input).error()));
      if (auto refused = held.grow(estimate_rows_bytes(input.value()))) {
        return RowsResult(core::Err(std::move(*refused)));
      }
      failed = feed(std::move(input).value());
    }
    if (failed) {
      if (done_) {
        failed.reset();
      } else if (refused_) {
        return RowsResult(core::Err(std::move(*refused_)));
      } else if (auto stop = deadline_error()) {
        return RowsResult(core::Err(std::move(*stop)));
      } else {
        core::profile::record("walker::pipeline.stepped_back", 0);
        return std::nullopt;
      }
    }
    core::profile::record("walker::pipeline.ran", 0);
    RowsResult out = sink_.finish();
    if (!out.ok() && !deadline_error()) return std::nullopt;
    return out;
  }

 private:
  // The chain's input into its lowest step: whole when that is an
  // expansion (which takes its sources together, as alone), else a batch
  // at a time; a little at a time first when the top may stop early.
  std::optional<ExecError> feed(Rows input) {
    if (!stops_early_ && chain_.steps.front().node->as<plan::Expand>() != nullptr) return push(0, std::move(input));
    if (input.empty()) return std::nullopt;
    const size_t most = stops_early_ ? kLimitRows : stream_batch_rows(input.front(), kBatchRows);
    size_t size = stops_early_ ? kFirstLimitRows : most;
    for (size_t from = 0; from < input.size(); from += size, size = std::min(size * 2, most)) {
      const size_t to = std::min(input.size(), from + size);
      Rows batch(std::make_move_iterator(input.begin() + static_cast<std::ptrdiff_t>(from)),
                 std::make_move_iterator(input.begin() + static_cast<std::ptrdiff_t>(to)));
      if (auto failed = push(0, std::move(batch))) return failed;
    }
    return std::nullopt;
  }

  // A scan at the chain's foot hands its rows up a batch at a time, so
  // that they are never all made (none when the scan is read whole only).
  std::optional<std::optional<ExecError>> scan_into_chain(const plan::NodeScan& scan) {
    size_t next = kFirstLimitRows;
    std::function<size_t(const Row&)> batch_rows = [&](const Row& row) -> size_t {
      if (!stops_early_) return stream_batch_rows(row, kBatchRows);
      const size_t now = next;
      next = std::min(next * 2, kLimitRows);
      return now;
    };
    uint64_t made = 0;
    RowSink into = [&](Rows& rows) -> std::optional<ExecError> {
      made += rows.size();
      if (exceeds_row_cap(made)) return ExecError::row_cap(*current_row_cap());
      return push(0, take_rows(rows));
    };
    return node_scan_streamed(w_, scan, batch_rows, into);
  }

  // The scanned nodes' properties read after the Filter over the chain's
  // first expansion rather than by the scan: when that expansion walks
  // from the scanned node by its id alone and tests the Filter on its
  // partners (all the Filter reads), most scanned nodes end in no row, and
  // those that do are read together, at their rows.
  struct LateRead {
    plan::NodeScan lean;  // the scan with no property
    std::string variable;
    std::vector<std::string> names;  // ascending
    size_t after_step = 0;
  };

  void plan_late_read(const plan::NodeScan& scan) {
    if (!scan.label || !scan.required_properties || scan.required_properties->empty() || !scan.predicates.empty()) {
      return;
    }
    if (chain_.steps.size() < 2 || expands_.empty() || !expands_[0] || !expands_[0]->tests_partners()) return;
    const auto* expand_op = chain_.steps[0].node->as<plan::Expand>();
    if (expand_op == nullptr || expand_op->source != scan.variable || expand_op->path_variable ||
        !expand_op->rel_properties.empty() || !expand_op->target_properties.empty() ||
        expand_op->target == scan.variable) {
      return;
    }
    LateRead late{scan, scan.variable, *scan.required_properties, 1};
    late.lean.required_properties = std::vector<std::string>();
    std::sort(late.names.begin(), late.names.end());
    late.names.erase(std::unique(late.names.begin(), late.names.end()), late.names.end());
    late_ = std::move(late);
    core::profile::record("walker::pipeline.late_source_read", 0);
  }

  // Reads the late properties of the scanned nodes `rows` bind.
  std::optional<ExecError> read_late(Rows& rows) {
    std::vector<core::NodeId> ids;
    ids.reserve(rows.size());
    for (const Row& row : rows) {
      auto it = row.find(late_->variable);
      const auto* node = it == row.end() ? nullptr : it->second.get_if<core::NodeValue>();
      if (node != nullptr) ids.push_back(node->id);
    }
    ids = storage::sorted_unique_ids(ids);
    if (ids.empty()) return std::nullopt;
    auto read = storage::fetch_partner_properties(w_.snapshot(), *late_->lean.label, ids, late_->names,
                                                  &w_.typed_columns());
    if (!read.ok()) return from_storage(read.error());
    const storage::PartnerProperties& values = read.value();
    for (Row& row : rows) {
      auto it = row.find(late_->variable);
      auto* node = it == row.end() ? nullptr : it->second.get_if<core::NodeValue>();
      if (node == nullptr) continue;
      const size_t k = static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), node->id) - ids.begin());
      // One snapshot: the scan's node is held by this read too.
      if (values.held[k] == 0) continue;
      for (size_t i = 0; i < late_->names.size(); ++i) {
        if (const core::PropertyValue* value = values.value(i, k)) {
          node->properties.insert_or_assign(late_->names[i], runtime_from_property(*value));
        }
      }
    }
    return std::nullopt;
  }

  // `rows` into step `s` (the sink past the last step).
  std::optional<ExecError> push(size_t s, Rows rows) {
    if (rows.empty()) return std::nullopt;
    if (auto stop = deadline_error()) return stop;
    if (s == chain_.steps.size()) {
      if (auto failed = sink_.take(rows)) {
        if (is_memory_refusal(*failed)) refused_ = *failed;
        return failed;
      }
      if (sink_.satisfied()) {
        done_ = true;
        return ExecError::runtime("the top has its rows");
      }
      return std::nullopt;
    }
    const plan::LogicalPlan& node = *chain_.steps[s].node;
    if (chain_.steps[s].role == StepRole::kApplyOpen) return apply_open(s, rows);
    if (chain_.steps[s].role == StepRole::kApplyClose) {
      found_[s] += rows.size();
      // The input rows before this one that found nothing come first.
      if (auto failed = pass_unmatched(s)) return failed;
      return pass(s, std::move(rows));
    }
    if (const auto* expand_op = node.as<plan::Expand>()) {
      // Each input row is copied into every row it expands to.
      w_.drop_dead(*expand_op->input, rows);
      // An expansion's sources a few at a time when their rows are wide:
      // each source's relationships are read, and its rows made, together.
      const size_t at_once = stream_batch_rows(rows.front(), kBatchRows);
      if (s > 0 && rows.size() > at_once) {
        for (size_t from = 0; from < rows.size(); from += at_once) {
          const size_t to = std::min(rows.size(), from + at_once);
          Rows part(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(from)),
                    std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(to)));
          if (auto failed = push(s, std::move(part))) return failed;
        }
        return std::nullopt;
      }
      RowSink next = [this, s](Rows& made) -> std::optional<ExecError> { return pass(s, take_rows(made)); };
      return expands_[s]->push(std::move(rows), next);
    }
    if (const auto* op = node.as<plan::Unwind>()) return unwind_step(s, *op, rows);
    RowsResult out = core::Err(ExecError::runtime(""));
    if (const auto* op = node.as<plan::Filter>()) {
      out = filter(w_, *op, std::move(rows));
    } else if (const auto* op = node.as<plan::Project>()) {
      out = project(w_, op->items, op->columns_only, std::move(rows));
    } else if (const auto* op = node.as<plan::NodeById>()) {
      out = node_by_id(w_, *op, std::move(rows));
    } else if (const auto* op = node.as<plan::NodeByPropertyValue>()) {
      out = node_by_property_value(w_, *op, std::move(rows));
    } else if (const auto* op = node.as<plan::SemiApply>()) {
      out = semi_apply(w_, *op, std::move(rows));
    }
    if (!out.ok()) return std::move(out).error();
    return pass(s, std::move(out).value());
  }

  // The rows step `s` made, counted against the row cap, into the next.
  std::optional<ExecError> pass(size_t s, Rows rows) {
    made_[s] += rows.size();
    if (exceeds_row_cap(made_[s])) return ExecError::row_cap(*current_row_cap());
    if (late_ && s == late_->after_step) {
      if (auto failed = read_late(rows)) return failed;
    }
    if (!drops_repeats_.empty() && drops_repeats_[s]) {
      if (auto failed = drop_repeats(s, rows)) return failed;
    }
    return push(s + 1, std::move(rows));
  }

  // Rows of expansion step `s` that repeat an earlier row of the same
  // batch, once the names nothing above reads are dropped, are dropped
  // too: the sink gives the same answer whatever the repeats
  // (ignores_repeats_), and so does every step above (repeats_pass_up). A
  // batch holds the rows of a few sources, so the partners a source meets
  // by many ways (a hub's partners' partners) pass up once; nothing is
  // held across batches.
  std::optional<ExecError> drop_repeats(size_t s, Rows& rows) {
    if (rows.size() < 2) return std::nullopt;
    w_.drop_dead(*chain_.steps[s].node, rows);
    // The keys are fewer and smaller than the batch's rows, which its
    // size already bounds (stream_batch_rows): they are not charged.
    std::unordered_set<std::string> seen;
    seen.reserve(rows.size());
    Rows kept;
    kept.reserve(rows.size());
    StopPoll poll;
    std::string key;
    for (Row& row : rows) {
      if (auto stop = poll.step()) return stop;
      repeat_key(row, key);
      if (!seen.insert(key).second) continue;
      kept.push_back(std::move(row));
    }
    if (kept.size() != rows.size()) core::profile::record("walker::pipeline.repeats_dropped", rows.size() - kept.size());
    rows = std::move(kept);
    return std::nullopt;
  }

  // The key on which two rows of one batch are repeats: the ids of the
  // nodes they bind (the nodes of a batch carry the same properties), or
  // the key text of the row when it binds anything else.
  static void repeat_key(const Row& row, std::string& key) {
    key.clear();
    for (const auto& [name, value] : row) {
      if (const auto* node = value.get_if<core::NodeValue>()) {
        key.push_back('n');
        key.append(reinterpret_cast<const char*>(node->id.data()), core::NodeId::kSize);
      } else if (value.is_null()) {
        key.push_back('0');
      } else {
        key = "*" + row_key(row);
        return;
      }
    }
  }

  std::optional<ExecError> unwind_step(size_t s, const plan::Unwind& op, Rows& rows) {
    // A top right above that folds the rows takes them unmade (not when
    // the scanned nodes' properties are to be read into them first).
    const bool folds = s + 1 == chain_.steps.size() && sink_.folds_unwound() &&
                       !(late_ && late_->after_step == s) && w_.fuses(&op, batch::FusedOperator::kUnwindFold);
    const plan::NameSet* kept = w_.kept_after(*chain_.steps[s].node);
    Rows out;
    size_t at_once = 0;  // from the first row made
    // What the batch being made holds: a wide row (one holding a long
    // list) is copied per element, so the guard is tested as it grows,
    // not only through the batch's row count.
    uint64_t held = 0;
    StopPoll poll;
    for (const Row& row : rows) {
      if (auto stop = poll.step()) return stop;
      auto made = UnwindElements::of(op.list, row, w_.eval());
      if (!made.ok()) return exec_error_from_eval(made.error());
      UnwindElements& elements = made.value();
      if (elements.is_null()) continue;
      if (elements.non_list() != nullptr) return ExecError::runtime("UNWIND requires a list");
      if (folds && elements.size() > 0) {
        // The rows count as made, as if passed up.
        if (exceeds_row_cap(made_[s] + elements.size())) return ExecError::row_cap(*current_row_cap());
        if (auto folded = sink_.fold_unwound(row, op.alias, elements)) {
          if (*folded) return std::move(*folded);
          made_[s] += elements.size();
          core::profile::record("walker::unwind_fold.ran", 0);
          continue;
        }
      }
      // The copies keep only what is read above; the elements may still
      // point into the input row.
      const bool drops = kept != nullptr && has_dead_bindings(row, *kept);
      const Row live = drops ? copy_live_bindings(row, *kept) : Row();
      const Row& base = drops ? live : row;
      const uint64_t row_bytes = estimate_row_bytes(base) + op.alias.size() + kValueBytes;
      const uint64_t input_bytes = estimate_row_bytes(row);
      for (uint64_t i = 0; i < elements.size(); ++i) {
        if (auto stop = poll.step()) return stop;
        held += row_bytes;
        // The input row is held beside its copies.
        if (auto refused = memory_error(held + input_bytes, "Unwind")) return refused;
        Row copy = base;
        row_bind(copy, op.alias, elements.take(i));
        out.push_back(std::move(copy));
        if (at_once == 0) at_once = stream_batch_rows(out.front(), kBatchRows);
        if (out.size() < at_once) continue;
        held = 0;
        if (auto failed = pass(s, take_rows(out))) return failed;
      }
    }
    return pass(s, std::move(out));
  }

  // An Apply's input rows into its subplan's steps, one at a time as the
  // subplan runs once per row: its steps' rows count against the row cap
  // per run, and a row of an optional Apply whose subplan finds nothing is
  // kept with its nulls in its place among the rows.
  std::optional<ExecError> apply_open(size_t s, Rows& rows) {
    const auto& op = *chain_.steps[s].node->as<plan::Apply>();
    const size_t close = chain_.steps[s].pair;
    w_.drop_dead(*op.input, rows);
    for (Row& row : rows) {
      std::fill(made_.begin() + static_cast<std::ptrdiff_t>(s) + 1, made_.begin() + static_cast<std::ptrdiff_t>(close),
                uint64_t{0});
      const uint64_t before = found_[close];
      Rows one;
      if (op.optional) {
        one.push_back(row);
      } else {
        one.push_back(std::move(row));
      }
      if (auto failed = push(s + 1, std::move(one))) return failed;
      if (!op.optional || found_[close] != before) continue;
      for (const std::string& name : op.null_variables) row_bind(row, name, core::RuntimeValue());
      unmatched_[close].push_back(std::move(row));
      if (unmatched_[close].size() >= stream_batch_rows(unmatched_[close].front(), kBatchRows)) {
        if (auto failed = pass_unmatched(close)) return failed;
      }
    }
    return pass_unmatched(close);
  }

  // The rows an optional Apply kept with nulls, passed on from its close
  // step `s`.
  std::optional<ExecError> pass_unmatched(size_t s) {
    if (unmatched_[s].empty()) return std::nullopt;
    return pass(s, take_rows(unmatched_[s]));
  }

  static bool is_memory_refusal(const ExecError& error) {
    return error.text().find("query exceeded its memory guard") != std::string::npos;
  }

  Walker& w_;
  Chain chain_;
  Sink& sink_;
  bool stops_early_;
  bool ignores_repeats_;
  // The names the sink reads of its rows (an aggregate's); none: all.
  std::optional<plan::NameSet> sink_reads_;
  std::vector<uint64_t> made_;  // per step, the rows it made
  // Per Apply close step: the subplan rows that reached it, and the
  // optional Apply's input rows kept with nulls, not yet passed on.
  std::vector<uint64_t> found_;
  std::vector<Rows> unmatched_;
  std::vector<std::unique_ptr<ExpandStream>> expands_;
  std::optional<LateRead> late_;
  // Per step, whether it is an expansion whose repeated rows are dropped
  // (drop_repeats); empty when none is.
  std::vector<bool> drops_repeats_;

  // Whether `name` (when given) may be read above step `s`: by a step's
  // expressions or kept-apart names, or by the sink (an aggregate's keys
  // and arguments; a DISTINCT reads every binding of its rows unless a
  // projection of columns alone made them).
  bool read_above(size_t s, const std::optional<std::string>& name) const {
    if (!name) return false;
    plan::NameSet reads;
    bool named = true;
    for (size_t t = s + 1; t < chain_.steps.size(); ++t) {
      const Step& step = chain_.steps[t];
      if (step.apart) reads.insert(step.apart->begin(), step.apart->end());
      if (const auto* f = step.node->as<plan::Filter>()) {
        named = named && plan::expression_names(f->predicate, reads);
      } else if (const auto* p = step.node->as<plan::Project>()) {
        for (const plan::ProjectItem& item : p->items) named = named && plan::expression_names(item.expression, reads);
      } else if (const auto* e = step.node->as<plan::Expand>()) {
        for (const plan::PropertyEquality& test : e->rel_properties) named = named && plan::expression_names(test.value, reads);
        for (const plan::PropertyEquality& test : e->target_properties) {
          named = named && plan::expression_names(test.value, reads);
        }
      } else if (const auto* a = step.node->as<plan::SemiApply>()) {
        // A lookup's subplan reads the names its Argument takes.
        const auto& argument = *a->subplan->as<plan::Expand>()->input->as<plan::Argument>();
        reads.insert(argument.variables.begin(), argument.variables.end());
      }
    }
    if (!sink_reads_) {
      const auto* last = chain_.steps.back().node->as<plan::Project>();
      if (last == nullptr || !last->columns_only) return true;
    } else {
      reads.insert(sink_reads_->begin(), sink_reads_->end());
    }
    return !named || reads.contains(*name);
  }

  // Whether the steps above step `s` keep a repeated row a repeat of the
  // same rows (Filters, projections, expansions), so that the sink's
  // answer does not depend on the repeats step `s` makes either.
  bool repeats_pass_up(size_t s) const {
    for (size_t t = s + 1; t < chain_.steps.size(); ++t) {
      const Step& step = chain_.steps[t];
      if (step.role != StepRole::kOperator) return false;
      const plan::PlanKind kind = step.node->kind();
      if (kind != plan::PlanKind::kFilter && kind != plan::PlanKind::kProject && kind != plan::PlanKind::kExpand &&
          kind != plan::PlanKind::kSemiApply) {
        return false;
      }
    }
    return true;
  }
  bool done_ = false;
  std::optional<ExecError> refused_;
};

}  // namespace

std::optional<RowsResult> pipeline_aggregate(Walker& w, const plan::Aggregate& op, const Row* outer) {
  std::optional<Chain> chain = chain_under(*op.input);
  if (!chain) return std::nullopt;
  AggregateSink sink(w, op);
  bool ignores_repeats = true;
  plan::NameSet reads;
  for (const plan::AggregateEntry& entry : op.aggregates) {
    ignores_repeats = ignores_repeats && (entry.distinct || entry.function == plan::AggregateFunction::kMin ||
                                          entry.function == plan::AggregateFunction::kMax);
    if (entry.argument) ignores_repeats = ignores_repeats && plan::expression_names(*entry.argument, reads);
  }
  for (const plan::GroupKey& key : op.keys) ignores_repeats = ignores_repeats && plan::expression_names(key.expression, reads);
  return Pipeline(w, std::move(*chain), sink, false, ignores_repeats, std::move(reads)).run(outer);
}

std::optional<RowsResult> pipeline_top_n(Walker& w, const plan::TopN& op, uint64_t skip, uint64_t limit,
                                         const Row* outer) {
  std::optional<Chain> chain = chain_under(*op.input);
  if (!chain) return std::nullopt;
  if (op.sort_items.empty()) {
    if (limit == kNoRowLimit) {
      CollectSink all("TopN");
      auto rows = Pipeline(w, std::move(*chain), all, false).run(outer);
      if (!rows || !rows->ok()) return rows;
      return RowsResult(take_page(std::move(rows->value()), skip, limit));
    }
    LimitSink sink(skip, limit);
    return Pipeline(w, std::move(*chain), sink, true).run(outer);
  }
  if (rows_wanted(skip, limit) <= kHeapRows) {
    HeapSink sink(w, op, skip, limit);
    return Pipeline(w, std::move(*chain), sink, false).run(outer);
  }
  SortSink sink(w, op, skip, limit);
  return Pipeline(w, std::move(*chain), sink, false).run(outer);
}

std::optional<RowsResult> pipeline_distinct(Walker& w, const plan::LogicalPlan& node, const Row* outer) {
  std::optional<Chain> chain;
  if (const auto* op = node.as<plan::Distinct>()) {
    chain = chain_under(*op->input);
  } else if (const auto* op = node.as<plan::Project>(); op != nullptr && op->distinct) {
    // The projection is the chain's last step; the top only de-duplicates.
    chain = chain_under(*op->input);
    if (chain) chain->steps.push_back(Step{&node, std::nullopt});
  }
  if (!chain) return std::nullopt;
  DistinctSink sink(plan::operator_name(node));
  return Pipeline(w, std::move(*chain), sink, false, true).run(outer);
}

std::optional<RowsResult> pipeline_rows(Walker& w, const plan::LogicalPlan& top, const Row* outer) {
  std::optional<Chain> chain = chain_under(top);
  if (!chain) return std::nullopt;
  CollectSink sink(plan::operator_name(top));
  return Pipeline(w, std::move(*chain), sink, false).run(outer);
}

}  // namespace velkor::query::walker
