// File: query/exec/batch/physical_plan_fits.h
//
// The checks the physical plan makes once a pipeline's stages and sink are
// compiled: whether a variable-length Expand may hand on distinct ends (all
// rows' or each row's), whether an ExpandInto may run as a link test,
// whether the last one-hop Expand may count (holding the conjuncts and
// carrying the aggregates above it), and whether a row aggregation's rows
// are groups. Some also mark what they decide in the pipeline's stages.
//
// Internal to physical_plan.cc.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "query/exec/batch/physical_plan.h"

namespace velkor::query::batch {

// Marks the value slots `expr` reads (in scope `names`).
void slots_read(const BExpr& expr, const std::map<std::string, SlotRef>& names, std::vector<uint8_t>& out);

// Whether the variable-length Expand of stage `at` may hand on only its
// distinct ends: the sink ignores repeated rows, and nothing above reads a
// variable but the Expand's target, nor a value slot filled below it
// (`slots_below` of them). `reads` and `sink_reads` as for
// count_last_expand.
bool distinct_ends_fit(const Pipeline& pipe, size_t at, size_t slots_below,
                       const std::vector<std::vector<uint8_t>>& reads, const std::vector<uint8_t>& sink_reads);

// Whether the variable-length Expand of stage `at` may hand on each row's
// distinct ends (var_expand_rows.h): the sink ignores repeated rows and
// nothing above reads the relationships walked. `reads` and `sink_reads`
// as for count_last_expand.
bool row_ends_fit(const Pipeline& pipe, size_t at, const std::vector<std::vector<uint8_t>>& reads,
                  const std::vector<uint8_t>& sink_reads);

// Whether each ExpandInto may run as a link test: its uniqueness tests
// are held by it (their other relationships become the stage's `apart`);
// one whose relationship is read otherwise, or that may link by more than
// one relationship, binds its relationships (LinkTestStage::binds) where
// VELKOR_BIND_LINKS lets it and, for the latter, no Expand below counts.
// `reads` and `sink_reads` as for count_last_expand.
bool expand_into_fits(Pipeline& pipe, const std::vector<std::vector<uint8_t>>& reads,
                      const std::vector<uint8_t>& sink_reads);

// Turns the topmost Expand into a count when nothing above it reads its
// relationship or target but its own uniqueness test (then held by the
// count) and count() of either (never null). With `may_fold` (and the
// switch on) it also holds the conjuncts above that read only the two, and
// carries the sink's aggregates of them (ExpandStage::held, carried).
// `reads[s]` holds, per stage, the variables its expressions read;
// `sink_reads` the sink's, where a bare variable counted by count() is not
// a read. Only the stages in [from, end) are looked at, `end` standing for
// the sink (a row aggregation's stage, whose reads are then `sink_reads`).
void count_last_expand(Pipeline& pipe, const std::vector<std::vector<uint8_t>>& reads,
                       const std::vector<uint8_t>& sink_reads, size_t from, size_t end, bool may_fold);

// Whether the Expand below a counting one may count too
// (VELKOR_COUNTS_BELOW, default on). The plan cache keys on it.
bool counts_below_enabled();

// Once the topmost Expand counts (from its degrees or by listing, one type
// one way), turns the Expand right below it (Filters between them alone)
// from the same source into a count as well, when nothing above reads its
// relationship or target but its own tests (it then folds) and the
// uniqueness tests: the step above's against it is answered by the count
// of its relationships that step meets again (ExpandStage::counts_met_again,
// less_met_below). Two steps from a middle node then make no row. Only the
// stages below `end` are looked at, `end` standing for the sink (as for
// count_last_expand).
void count_expand_below(Pipeline& pipe, const std::vector<std::vector<uint8_t>>& reads,
                        const std::vector<uint8_t>& sink_reads, size_t end);

// Whether each row that reaches the row aggregation at stage `at` is a
// scanned node's alone: below it, no Expand but one that counts, or two
// from the scanned node (made so here when nothing up to the aggregation
// reads their relationships or targets), so no scanned row is made into
// several.
bool rows_are_groups(Pipeline& pipe, size_t at, const std::vector<std::vector<uint8_t>>& reads);

// Marks the folding Expands that may fold each source's slice of their
// type's columns straight (slice_fold.h).
void mark_slice_folds(Pipeline& pipe);

// Marks the aggregates that keep their distinct nodes as bits
// (distinct_bits.h).
void mark_distinct_bits(Pipeline& pipe);

}  // namespace velkor::query::batch
