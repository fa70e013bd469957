// File: query/exec/batch/physical_plan.h
//
// The physical plan: which parts of a logical plan run on column batches,
// chosen once when the plan is made (and cached with it), from what the
// plan says: the operators' kinds, the names and properties their
// expressions read, and the estimated cardinalities. A pipeline is
//   a label scan or a scan of every node (all_nodes_source.h), with pushed
//   column tests, or the rows of a node seek by
//   id or property value (seek_source.h) -> Filters, Projections and
//   one-hop Expands and pattern predicates between bound nodes
//   (BatchSemiLinkTest / BatchAntiLinkTest, link_filter.h) and ExpandIntos
//   between them (BatchExpandIntoTest, BatchExpandIntoBind: link_binds.h),
//   in the plan's order, perhaps then one variable-length
//   Expand in its distinct-ends form with Filters and Projections above
//   (BatchVarExpandDistinct, var_expand.h); or a relationship scan (a node
//   scan and one expansion whose ends are read by nothing above,
//   relationship_scan.h) -> Filters and Projections
//   -> a sink: hash aggregation, top-k (ORDER BY / SKIP / LIMIT), distinct
//      projection, or the projected rows themselves,
// each part an operator of its own over the batches. The rows of a
// pipeline bind variables (the scanned node, each Expand's relationship
// and target) and value slots. An Expand whose relationship and target
// nothing above reads, under an aggregation, counts instead of binding:
// it multiplies each row's weight by the number of relationships it would
// have expanded the row over (BatchExpandCount). Every expression of
// the pipeline is compiled (expr.h) with the names resolved to slots; a
// part of the plan whose expressions or operators have no batch form is
// left to the row executor, which runs it as before and calls the
// pipelines for the subtrees they answer (the adapter between the two is
// the sink's rows).
//
// A counting Expand may also hold the conjuncts above it that read only
// its relationship and target (tested per relationship before it counts),
// and carry the aggregates of them (sum, avg, count, min, max, not
// DISTINCT) as partial states per row that the sink merges, each weighed
// by the row's weight before the count (BatchExpandFold); also a
// comparison of them with a value of the row, counted per row by a search
// of each source's sorted values (BatchExpandRangeFold), and guards that a
// part reading the row decides (row_folds.h); under a sink that ignores
// repeated rows it is an existence test that weighs nothing
// (BatchExpandExists), and a DISTINCT projection's chain may be met from
// its far end to make its last step one. A TopN over a DISTINCT
// projection of values is one top-k keeping each row once
// (BatchDistinctTopK), and under these sinks and aggregations a chain's
// Expands may run in the order the estimates favour (chain_orders.h).// Under an aggregation keyed by values of its relationship and target it
// groups them by those keys, a row handed on per group
// (BatchExpandGroupFold). An
// aggregation grouped by the far end of its chain (that node itself) whose
// chain from that end lets the step to the first scan's nodes count runs
// that way round: a scan of the far end's label (of every node where it
// has none) and the Expands reversed
// (Pipeline::reversed), each conjunct above the first that binds its names;
// so does one that reads nothing but that end, when the reversed step to
// the first scan's nodes then folds a conjunct reading its rows
// (row_folds.h). Under a top-k whose rows go to operators that read only
// some of its names, the last Expand counts when none of those reads its
// relationship or target: the top-k takes a row of weight w as w equal rows.
//
// VELKOR_BATCH_EXEC=0 makes no pipeline (every plan runs on rows).
//
// Thread safety: immutable once made; shared by the runs of a cached plan.
// Holds pointers into the logical plan, which must outlive it unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "query/exec/batch/expr.h"
#include "query/exec/batch/fused_operators.h"
#include "query/exec/batch/node_fold.h"
#include "query/exec/batch/partial_aggregate.h"
#include "query/exec/factor/closing_count.h"
#include "query/exec/walker/cycle_count_plan.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::cost {
struct OptimizerStatistics;
}

namespace velkor::query::batch {

struct RelationshipScanSource;
struct SeekSource;

// Whether the batch executor is on (VELKOR_BATCH_EXEC, default on).
bool batch_enabled();

// Whether a counting Expand may test relationship and target conjuncts,
// carry aggregates of them, or stand as an existence test under a sink
// that ignores repeats (VELKOR_BATCH_FOLDS, default on; 0 plans none of
// these, the rows are bound and the general operators fold them).
bool batch_folds_enabled();

// Whether a counting Expand may group its relationships by the
// aggregation's keys that read only them and their targets, handing each
// row on once per key (VELKOR_KEYED_FOLDS, default on; 0: such a key makes
// the Expand bind its rows for the sink).
// With a comparison with the row's value held too, only where the rows
// reaching the step are estimated at a batch or more (so that sources
// repeat and their sorted groups are searched again);
// VELKOR_KEYED_FOLDS=force whatever the estimate.
bool keyed_folds_enabled();
bool keyed_folds_forced();

// Whether a counting Expand from the scan's own nodes grouped by type(r)
// alone may count each type from its degrees (ExpandStage::type_degrees;
// VELKOR_TYPE_DEGREES, default on; 0 binds the relationships for the sink).
bool type_degrees_enabled();

// Whether a top-k hands on only the names the operators above it read,
// so that an Expand none of them reads may count and the top-k weigh its
// rows (VELKOR_WEIGHTED_ROWS, default on; 0 hands on every name).
bool weighted_rows_enabled();

// Whether a sorted top-k may take a DISTINCT projection of columns below
// it into its own sink, keeping each row once and only the rows that may
// still be among the first SKIP + LIMIT (VELKOR_DISTINCT_TOP_K, default
// on; 0 makes every distinct row before the top-k sorts them).
bool distinct_top_k_enabled();

// Whether a hash aggregation right under a sorted TopN whose sort items
// are the aggregation's own columns hands on only the groups that may be
// among the first SKIP + LIMIT, in the TopN's order (AggregateSink::top;
// VELKOR_GROUP_TOP_K, default on; 0 hands on every group).
bool group_top_k_enabled();

// Whether steps whose rows only a sink that ignores repeated rows meets
// may be existence tests where they would otherwise bind (a DISTINCT
// projection's chain met from its far end) and stop at the first
// relationship that passes (VELKOR_SEMI_JOINS, default on; 0 plans none
// of these). VELKOR_SEMI_JOINS=force meets every such DISTINCT chain from
// its far end whatever the estimates say.
bool semi_joins_enabled();
bool semi_joins_forced();

// Whether an existence test over an Expand may stop at the first partner
// that passes (ExpandStage::first_hit; VELKOR_FIRST_HITS, default on).
bool first_hits_enabled();

// Whether a pipeline under an aggregation, a DISTINCT projection or a
// TopN over one may meet its chain's Expands in another order than the
// logical plan's, the one whose rows the estimates say are fewest
// (chain_orders.h; VELKOR_STEP_ORDERS, default on; 0 keeps the logical
// plan's order; "force" takes the fewest of the other orders whatever the
// logical plan's makes).
bool step_orders_enabled();
bool step_orders_forced();

// Whether an OPTIONAL MATCH's one-hop step may count in a pipeline
// (ExpandStage::optional; VELKOR_BATCH_OPTIONAL, default on; 0 leaves it
// to the row executor).
bool optional_expands_enabled();

// A Filter: its predicate as conjuncts, each compiled; the lowest Filter
// over the scan may hand conjuncts to the scan as column tests.
struct FilterStage {
  const plan::Filter* op = nullptr;
  std::vector<const Expr*> conjuncts;
  std::vector<BExpr> compiled;
  bool over_scan = false;
  // Conjuncts a counting Expand below already holds (relationship
  // uniqueness), not evaluated here.
  std::vector<uint8_t> held_below;
  // The WHERE of an OPTIONAL MATCH whose step the Expand right below
  // counts: every conjunct is held there, tested on each relationship
  // before the count (a row is never dropped for it).
  bool optional_where = false;
};

// A projection that is no sink: each item into its value slot (or, for a
// bare node variable, the node under a new name).
struct ProjectStage {
  const plan::Project* op = nullptr;
  std::vector<BExpr> items;
  std::vector<std::optional<size_t>> slots;  // none: the item renames the node
};

// A conjunct held by a counting Expand that compares a value of its
// relationship and target alone (`own`) with a value fixed per input row
// (`row`): `own op row`, the sides turned so (row_folds.h).
struct RangeTest {
  size_t stage = 0;
  size_t conjunct = 0;
  BExpr own;
  BExpr row;
  BinaryOp op = BinaryOp::kLt;
};

// A conjunct held by a counting Expand that holds for every relationship
// of a row where one of `parts`, each reading values fixed per input row
// alone, is `holds_when` (row_folds.h): NOT (x AND ...) when an x is
// false, (y OR ...) when a y is true.
struct RowGuard {
  size_t stage = 0;
  size_t conjunct = 0;
  std::vector<BExpr> parts;
  bool holds_when = false;
};

// A key of the aggregation a counting Expand groups its relationships by
// (a value of the relationship and target alone): the sink's key `key`,
// compiled as `value`, put in value slot `slot` of the rows handed on.
struct KeyedFold {
  size_t key = 0;
  size_t slot = 0;
  BExpr value;
};

// A one-hop Expand: from the node of variable `source`, over the
// relationships of the types (every type when none) in the direction,
// to a target that storage holds (with the labels): binds `rel` and
// `target`, or with `counts_only` multiplies the row's weight by the
// number of such relationships that differ from those of `apart`.
// The most relationships a closed counting step tells apart per row.
inline constexpr size_t kMaxClosedApart = 8;

struct ExpandStage {
  const plan::Expand* op = nullptr;
  size_t source = 0;
  size_t rel = 0;
  size_t target = 0;
  bool counts_only = false;
  std::vector<size_t> apart;   // counts_only: relationship variables bound below
  // counts_only: the degrees may count where they decide it (degree_count.h).
  bool by_degrees = false;
  // by_degrees with `apart` not empty: each row's degree less the
  // relationships of `apart` that leave its source the step's way
  // (VELKOR_DEGREES_LESS_BOUND; EXPLAIN's detail "degrees less bound").
  bool degrees_less_bound = false;
  // counts_only: conjuncts of the Filters above (stage, conjunct) that read
  // only the relationship and target, tested on each relationship before it
  // counts (the Filter skips them); and the sink's aggregates (by index)
  // whose arguments read them, folded per row into partial states the sink
  // merges (fold.h). Either makes the count list and bind the relationships.
  std::vector<std::pair<size_t, size_t>> held;
  std::vector<size_t> carried;
  // Folding: held conjuncts that also read values fixed per input row
  // (row_folds.h), 1 in `held_per_row` beside each. A row whose source's
  // outcome is kept counts its relationships passing the others, of them
  // those whose `range.own` stands to its `range.row` as the test asks
  // (a search of the source's sorted values); a row that no guard's part
  // decides is folded alone, each held conjunct tested on its bound rows.
  std::vector<uint8_t> held_per_row;
  std::optional<RangeTest> range;
  std::vector<RowGuard> guards;
  // counts_only under a sink that ignores repeated rows (a DISTINCT
  // projection, a TopN over one, aggregates all min, max or DISTINCT):
  // only whether a relationship exists matters, the row's weight is left
  // as it is (EXPLAIN's BatchExpandExists).
  bool exists_only = false;
  // exists_only, not folding: each source's partners are listed only until
  // one more passes the target test than `apart` could take back, so a
  // source with many relationships costs about one (EXPLAIN's detail
  // "first hit"; VELKOR_FIRST_HITS=0 lists them whole).
  bool first_hit = false;
  // Each input row's source is another node: the scanned one, with no
  // step below that makes several rows of one scanned row.
  bool sources_distinct = false;
  // counts_only: the sink's keys that read the relationship or target.
  // Each row goes on once per distinct tuple of their values among its
  // relationships (those passing the held conjuncts), weighed by how many
  // have it and carrying their states (EXPLAIN's BatchExpandGroupFold).
  std::vector<KeyedFold> keyed;
  // keyed by type(r) alone, from the scan's own nodes, nothing else held:
  // each row goes on once per type it has relationships of, weighed by
  // its degree in that type, where every type's degrees decide it
  // (degree_count.h; EXPLAIN's detail "type degrees"); else the
  // relationships are listed and grouped.
  bool type_degrees = false;
  // An OPTIONAL MATCH's step, counting (its relationship and target read
  // by nothing but count() of them in the sink): a row whose source has no
  // relationship passing goes on once, with them null; so each row's
  // weight is multiplied by max(count, 1), and its matched weight
  // (BatchData::matched), which count() of them adds, by the count
  // (EXPLAIN's BatchOptionalExpandCount).
  bool optional = false;
  bool folds() const { return counts_only && (!held.empty() || !carried.empty() || !keyed.empty()); }
  double estimated_sources = 0;
  double estimated_rows = 0;  // the rows it makes, over the whole run
  // Per value slot, whether anything above reads it: the rows the Expand
  // makes copy only those.
  std::vector<uint8_t> live_slots;
  // Conjuncts of the Filter above that test the target alone, worked out
  // once per target before rows are made (target_tests.h).
  std::vector<BExpr> target_tests;
  // The literal patterns of that Filter's `=~`: the tests are used only
  // when each compiles (a pattern that does not fails the rows the tests
  // would have dropped, and the Filter must see them).
  std::vector<std::string> target_test_patterns;
  // Every target test is a column test of a plain property (comparisons,
  // IN, IS NULL, text tests): a scan of the targets works them out over
  // its tables' columns, and keeps only the targets that pass.
  bool target_tests_in_scan = false;
  // A binding step's conjuncts of that Filter that test its relationship's
  // plain properties alone (comparisons with a literal or parameter, IN,
  // IS NULL, text tests): where the step lists from the type's columns,
  // each relationship is tested there and one that fails makes no row
  // (target_tests.h; EXPLAIN's detail ", relationship tests").
  std::vector<BExpr> edge_tests;
  // Set where the step opens a cycle that a link test above it (past
  // Filters and other link tests: closing_steps.h) closes between the
  // target and the node of variable `closing_node`, bound below: only the
  // partners that closing step links to that node are listed (its sorted
  // partner list intersected), as the test drops the others anyway; with
  // `closing_anti` (a NOT pattern predicate) only those it does not link.
  // `closing_from_node`: the closing step runs from that node to the
  // target, not from the target back. VELKOR_CLOSE_CYCLES=0 keeps it off.
  const plan::Expand* closing_step = nullptr;
  size_t closing_node = 0;
  bool closing_from_node = false;
  bool closing_anti = false;
  // counts_only: a pattern predicate above reads the target and nothing
  // else does; it closes the step (closing_steps.h), so the count is of
  // the partners it keeps, listed, never from the degrees. At most
  // kMaxClosedApart relationships held apart (one bit each per row).
  bool counts_closing = false;
  // counts_only, right below a counting step from the same source of the
  // same type (physical_plan_fits.h, count_expand_below): each row carries
  // how many of the relationships it counted that step meets again
  // (BatchData::met_again): every one where both leave the source the
  // same way, its self-loops alone (`met_again_loops`: told while folding,
  // else from the type's self-loops) where they leave it opposite ways.
  bool counts_met_again = false;
  bool met_again_loops = false;
  // counts_only: takes each row's met_again off its count of rows, as the
  // uniqueness test against the relationship the step below counted asks
  // (EXPLAIN's detail ", less those met below").
  bool less_met_below = false;
  // counts_only: the rows below folded into one per source node before
  // they reach the step (node_fold.h).
  std::optional<NodeFold> fold_below;
  // Folding: each source's relationships folded straight from its slice of
  // the type's columns (slice_fold.h, EXPLAIN's BatchExpandFold, detail "slices").
  bool slice_fold = false;
  // Binding with the relationship's properties read: each source's
  // relationships listed from the step laid out by the node table's rows,
  // the type's columns read without their ends (rows_listing.h, EXPLAIN's
  // detail "relationships by rows").
  bool rows_listing = false;
  // Folding one by one, or binding without reading the relationship's
  // properties: listed from the step laid out by the node table's rows
  // where the run's store allows (rows_laid_steps.h, detail "by rows").
  bool by_rows = false;
  // Reading its relationship's properties (binding or folding): the
  // type's columns read once the sources listed node by node reach what
  // one read of them costs, whatever the estimates said when the run
  // began (expand_reads.h, EXPLAIN's detail "columns when many").
  bool late_columns = false;
  // Reading no property of its target: every partner present without a
  // look-up where the tables tell that every relationship of the step
  // ends at a live node with the target's label (expand_reads.h, EXPLAIN's
  // detail "ends by tables").
  bool live_ends = false;
};

// A variable-length Expand in its distinct-ends form (var_expand.h): from
// the node of variable `source`, the ends of walks within the range, each
// once, bound to `target`; the rows below go no further. Taken when the
// pattern is directed, its lower bound is 0 or 1 (a literal), nothing
// tests relationship properties or binds a path, nothing above reads a
// binding of the rows below it (nor the relationships walked) and the
// sink ignores repeated rows.
//
// With `per_row` (var_expand_rows.h), the ends of each row's walks, each
// once per row, bound beside the row's own variables and slots: taken
// where something above reads the rows' other bindings, the sink ignores
// repeated rows and nothing reads the relationships walked.
//
// With `counts_walks` as well, each row's end goes on once weighed by the
// number of walks that reach it (the rows carry weights): taken where the
// sink counts repeated rows, or the step is undirected or its lower bound
// above 1, and nothing above reads the relationships walked.
struct VarExpandStage {
  const plan::Expand* op = nullptr;
  size_t source = 0;
  size_t rel = 0;
  size_t target = 0;
  double estimated_sources = 0;
  bool per_row = false;
  bool counts_walks = false;
  // per_row: per value slot, whether anything above reads it.
  std::vector<uint8_t> live_slots;
};

// A test of a link between two nodes the rows bind (link_filter.h): keeps
// the rows whose nodes of `source` and `target` are (with `anti`: are not)
// linked by the step. Either a pattern predicate (`op`: a SemiApply, anti
// or not, over one ExpandInto from the Argument), or an ExpandInto of the
// pattern itself (no `op`), whose uniqueness test against the
// relationships of `apart` it holds (a relationship equal to one of theirs
// does not link). Over one type in one direction such a step has at most
// one relationship per row, so a row passes once or not at all; one that
// may link by more, or whose relationship is read above, makes a row per
// relationship (`binds`, link_binds.h).
struct LinkTestStage {
  const plan::SemiApply* op = nullptr;
  const plan::Expand* step = nullptr;
  size_t source = 0;
  size_t target = 0;
  bool anti = false;
  std::optional<size_t> rel;  // the ExpandInto's relationship variable
  std::vector<size_t> apart;
  // A pattern predicate that an Expand below already answers exactly: it
  // lists only the partners the test keeps (closing_steps.h), so every row
  // passes and the test looks nothing up.
  bool decided_below = false;
  // The ExpandInto's relationships make rows: read above (beyond the
  // uniqueness test), or more than one per row possible (link_binds.h).
  bool binds = false;
};

// Estimated sources from which a variable-length Expand's distinct ends
// are found sooner from all sources at once than source by source, as the
// row executor's walks (and its distinct-end counts) go.
inline constexpr double kManyWalkSources = 32;

struct Stage {
  std::optional<FilterStage> filter;
  std::optional<ProjectStage> project;
  std::optional<ExpandStage> expand;
  std::optional<VarExpandStage> var_expand;
  std::optional<LinkTestStage> link_test;
  std::optional<RowAggregateStage> row_aggregate;  // partial_aggregate.h
  std::map<std::string, SlotRef> names;  // what the stage's expressions see
  double estimated_rows = 0;             // of the logical operator it runs
};

enum class SinkKind : uint8_t { kAggregate, kTopK, kDistinct, kRows };

struct AggregateSink {
  const plan::Aggregate* op = nullptr;
  std::vector<BExpr> keys;
  // Per aggregate: its argument, none for count(*).
  std::vector<std::optional<BExpr>> arguments;
  // Per key that is a variable: set when the operators above read its
  // entity only through these properties (none: its identity alone, read
  // nothing); unset, it is read whole for the group's row.
  std::vector<std::optional<std::vector<std::string>>> key_reads;
  // Per aggregate: its place among the partial states the counting Expand
  // carries (ExpandStage::carried), none when it folds the rows' values.
  std::vector<std::optional<size_t>> carried;
  // Per aggregate (empty: none): 1 where count(DISTINCT node) keeps its
  // nodes as bits by their scan places (distinct_bits.h).
  std::vector<uint8_t> distinct_bits;
  // Per aggregate (empty: none): 1 where it is count() of a variable an
  // optional step binds, which adds each row's matched weight.
  std::vector<uint8_t> counts_matched;
  // Set: the sorted TopN right above, each of whose sort items is one of
  // the groups' columns, `top_columns` (keys first, then aggregates). The
  // sink then finishes every group but hands on only the first SKIP +
  // LIMIT in the TopN's order, equal ones in the order of their key texts
  // (the order the TopN's stable sort would have kept them in).
  const plan::TopN* top = nullptr;
  std::vector<size_t> top_columns;
};

struct TopKSink {
  const plan::TopN* op = nullptr;
  std::vector<BExpr> keys;
  // The variables' names the rows hand on: those the operators above read
  // (none: every name in scope).
  std::optional<std::set<std::string>> handed;
  // Over a DISTINCT projection of values (the pipeline's top stage): each
  // row kept once, equal rows told apart by their row key texts, as the
  // row executor's DISTINCT orders them.
  bool distinct = false;
};

// A projection's rows: its items' values alone (a DISTINCT one keeps each
// row once).
struct RowsSink {
  const plan::Project* op = nullptr;
  std::vector<BExpr> items;
};

struct Pipeline {
  const plan::LogicalPlan* root = nullptr;  // the logical node it answers
  // Set: the chain below the root the pipeline runs, built anew, which the
  // stages point into: the root's own chain met from its other end (an
  // aggregation grouped by that end, a DISTINCT projection whose step to
  // the first scan's nodes then tests existence), or with `reordered` its
  // steps in another order (chain_orders.h).
  std::shared_ptr<const plan::LogicalPlan> reversed;
  bool reordered = false;
  bool middle_start = false;  // reordered from a middle node (middle_started_chains)
  // The node scan (of a label, or of every node); for a relationship scan,
  // the node scan below it.
  const plan::NodeScan* scan = nullptr;
  // Set: the source is this relationship scan, its relationship variable 0
  // and the pipeline's only variable.
  std::shared_ptr<const RelationshipScanSource> relationships;
  // Set: the source is the rows of this seek (no scan), its node variable 1.
  std::shared_ptr<const SeekSource> seek;
  // Set: the rows are the groups of this aggregation pipeline (no scan,
  // group_pipes.h): its key `group_node_key`, a node, bound as variable 0,
  // its other keys then its aggregates in value slots 0, 1, ...; handed
  // on in ascending order of their key texts where `groups_in_key_order`.
  std::shared_ptr<const Pipeline> groups;
  size_t group_node_key = 0;
  bool groups_in_key_order = false;
  std::vector<PipeVar> vars;            // variable 0 is the scanned node
  std::vector<PropertyRef> properties;  // the property columns read
  std::vector<Stage> stages;            // bottom up
  // The scan works out the text tests of the Filter over it (scan_text_tests.h).
  bool scan_text_tests = false;
  // Per property column: how many compiled expressions read it, and
  // whether the scan's tests alone do (tested_columns.h).
  std::vector<uint32_t> property_reads;
  std::vector<uint8_t> tested_only;
  bool weighted = false;                // an Expand counts: rows carry weights
  SinkKind sink = SinkKind::kRows;
  std::optional<AggregateSink> aggregate;
  std::optional<TopKSink> top_k;
  std::optional<RowsSink> rows;
  std::map<std::string, SlotRef> sink_names;  // what the sink sees
  size_t slot_count = 0;
  double estimated_scan_rows = 0;
  double estimated_rows = 0;
  // Whether the row executor runs this pipeline before its special paths:
  // a variable-length Expand from many sources (kManyWalkSources).
  bool runs_first() const;
  // The operators as EXPLAIN shows them, top first, with their estimates
  // and details (a step's pattern, the scanned node).
  struct Explained {
    std::string name;
    double rows = 0;
    std::string detail;
  };
  std::vector<Explained> operators() const;
};

struct PhysicalPlan {
  std::vector<std::unique_ptr<Pipeline>> pipelines;
  // By the payload of the root's plan node (the Aggregate, TopN or
  // Project).
  std::unordered_map<const void*, const Pipeline*> by_root;
  // Counts over a cycle's closing step that the factorised executor
  // answers by intersecting partner lists (closing_count.h), by the
  // Aggregate's payload; made whether or not batches are on.
  std::unordered_map<const void*, walker::ClosingCount> closing_counts;
  // Counts the row executor answers from the cycle view (cycle_count.h):
  // by the Aggregate's payload, and by the payload of a MultiwayJoin under
  // a count.
  std::unordered_map<const void*, walker::CycleCountPlan> cycle_counts;
  std::unordered_map<const void*, walker::CliqueCountPlan> clique_counts;
  const Pipeline* find(const void* op) const {
    auto it = by_root.find(op);
    return it == by_root.end() ? nullptr : it->second;
  }
  // The fused operators chosen (fused_operators.h), chosen whether or not
  // batches are on; none where a pipeline runs the operator.
  FusedChoices fused;
  bool fuses(const void* op, FusedOperator kind) const { return fused_holds(fused, op, kind); }
};

// The pipelines of `plan` (none with the switch off) and its fused
// operators; `statistics`, when given, supplies the estimates.
std::shared_ptr<const PhysicalPlan> physical_plan(const plan::LogicalPlan& plan,
                                                  const cost::OptimizerStatistics* statistics);

// EXPLAIN's rows of the physical operators, after the logical ones: per
// pipeline, its operators top first (depth from 0 at the sink), then each
// fused operator (depth 0), each with the estimate of the logical operator
// it runs.
std::vector<Row> explain_physical(const PhysicalPlan& physical);

}  // namespace velkor::query::batch
