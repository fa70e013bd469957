// File: query/plan/logical_plan.h
//
// LogicalPlan: the operator tree that lowering builds from one parsed query,
// that the optimiser rewrites and that the executors run. A node is exactly
// one operator kind (the index of `node`, in the fixed order of PlanKind)
// with its payload; children are owned through Box, so copying a plan copies
// the whole tree (clone_plan says so at call sites) and a plan never shares
// nodes with another.
//
// Plans are plain immutable data: names are strings resolved against the
// snapshot when the plan runs, expressions are owned copies of the parser's
// Expr evaluated against the current row, and nothing in a plan holds
// per-run state (executors keep their own).
//
// The write operators (Create ... Foreach) carry the payload records
// declared at the end of this header; a plan holding any of them is a write
// plan (is_write_plan).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "query/parser/ast.h"
#include "storage/sst/property_predicate.h"

namespace velkor::query::plan {

struct LogicalPlan;
using PlanBox = Box<LogicalPlan>;

// The set of binding names, ordered bytewise ascending.
using NameSet = std::set<std::string>;

// A count written as a signed 64-bit literal or as a query parameter
// (name without `$`), resolved when the plan runs.
struct Operand {
  int64_t literal = 0;
  std::optional<std::string> parameter;

  static Operand of(int64_t value) { return Operand{value, std::nullopt}; }
  static Operand param(std::string name) { return Operand{0, std::move(name)}; }
  bool is_parameter() const { return parameter.has_value(); }
  friend bool operator==(const Operand&, const Operand&) = default;
};

// Expand's direction, also the direction of a created relationship (where
// kBoth never occurs).
enum class Direction : uint8_t { kOutgoing = 0, kIncoming = 1, kBoth = 2 };

enum class ShortestMode : uint8_t { kNone = 0, kShortest = 1, kAllShortest = 2 };

// Hop bounds of a variable-length Expand. A bound written as a parameter has
// its name in min_parameter / max_parameter (the literal is then unused);
// `max` == kOpenUpperBound means the query gave no upper bound.
struct HopRange {
  uint32_t min = 1;
  uint32_t max = kOpenUpperBound;
  std::optional<std::string> min_parameter;
  std::optional<std::string> max_parameter;
  friend bool operator==(const HopRange&, const HopRange&) = default;
};

// key = value, the value evaluated against the input row of the operator.
struct PropertyEquality {
  std::string key;
  Expr value;
};

// --- Read operators -----------------------------------------------------------

// Every node of `label` (every node when absent), bound to `variable`.
struct NodeScan {
  std::string variable;
  std::optional<std::string> label;
  std::vector<storage::PropertyPredicate> predicates;  // filled by pushdown
  std::optional<std::vector<std::string>> required_properties;  // absent: all
};

// How NodeById reads the value of `id`.
enum class IdMatch : uint8_t {
  // A node identity as `{_id: e}` gives it: a node, or a UUID in any of
  // its text forms; any other value is an error.
  kIdentity = 0,
  // As `id(v) = e` compares: only the exact text id() yields for a node
  // finds it; any other value (null, another kind or spelling) finds none.
  kEqualsText,
  // As `id(v) IN e` tests: each element of the list as kEqualsText, each
  // node once; a value that is no list finds none.
  kInList,
};

// Per input row, the node whose id `id` evaluates to (a UUID string or a
// node), or the nodes of a list of ids (`match`).
struct NodeById {
  PlanBox input;
  Expr id;
  std::optional<std::string> label;
  std::string variable;
  IdMatch match = IdMatch::kIdentity;
};

// Per input row, the nodes of `label` whose `property` equals `value` (or,
// `in_list`, equals an element of the list `value`, each node once, as
// `v.property IN value` tests; a value that is no list finds none).
struct NodeByPropertyValue {
  PlanBox input;
  std::string label;
  std::string property;
  Expr value;
  std::string variable;
  bool equality_lookup = false;  // equality index; else the unique lookup
  bool in_list = false;
};

struct Expand {
  PlanBox input;
  std::string source;
  std::optional<std::string> rel_variable;
  std::string target;
  std::optional<std::vector<std::string>> types;  // absent: every edge type
  Direction direction = Direction::kOutgoing;
  std::optional<HopRange> range;                  // absent: exactly one hop
  std::vector<std::string> target_labels;
  bool optional = false;
  bool target_bound = false;
  ShortestMode shortest = ShortestMode::kNone;
  std::optional<std::string> path_variable;
  // Tested inside the expansion, values evaluated on the input row. Every
  // relationship walked (each hop of a variable-length walk) must carry
  // these properties with equal values.
  std::vector<PropertyEquality> rel_properties;
  // Every target node reached must carry these properties with equal
  // values. Lowering fills it only for an optional expansion, where a Filter
  // above would drop the row that keeps optional semantics.
  std::vector<PropertyEquality> target_properties;
};

struct Filter {
  PlanBox input;
  Expr predicate;
};

struct ProjectItem {
  std::string alias;
  Expr expression;
};

struct Project {
  PlanBox input;
  std::vector<ProjectItem> items;
  bool distinct = false;
  bool columns_only = false;  // clear: items are added to the input bindings
};

struct GroupKey {
  Expr expression;
  std::string alias;
};

enum class AggregateFunction : uint8_t { kCount = 0, kSum, kAvg, kMin, kMax, kCollect };

struct AggregateEntry {
  std::string alias;
  AggregateFunction function = AggregateFunction::kCount;
  bool distinct = false;
  std::optional<Expr> argument;  // absent only for count(*) / count()
};

struct Aggregate {
  PlanBox input;
  std::vector<GroupKey> keys;
  std::vector<AggregateEntry> aggregates;
};

struct SortItem {
  Expr expression;
  bool descending = false;
};

// Ordering and paging; `limit` -1 means no limit.
struct TopN {
  PlanBox input;
  std::vector<SortItem> sort_items;
  Operand skip = Operand::of(0);
  Operand limit = Operand::of(-1);
};

struct Distinct {
  PlanBox input;
};

struct Union {
  PlanBox left;
  PlanBox right;
  bool all = false;
};

struct Unwind {
  PlanBox input;
  Expr list;
  std::string alias;
};

// One row without bindings.
struct Empty {};

struct CrossProduct {
  PlanBox left;
  PlanBox right;
};

struct JoinKey {
  Expr build;  // HashJoin: on left rows; HashSemiJoin: on right rows
  Expr probe;  // HashJoin: on right rows; HashSemiJoin: on left rows
};

struct HashJoin {
  PlanBox left;   // build side
  PlanBox right;  // probe side
  std::vector<JoinKey> keys;
  std::optional<Expr> residual;
};

struct HashSemiJoin {
  PlanBox left;   // the rows kept or dropped (probe side)
  PlanBox right;  // build side
  std::vector<JoinKey> keys;
  std::optional<Expr> residual;
  bool anti = false;
};

// The leaf of a subplan: the outer row's bindings of exactly `variables`.
struct Argument {
  std::vector<std::string> variables;
};

struct SemiApply {
  PlanBox input;
  PlanBox subplan;
  bool anti = false;
};

// Per input row, the subplan's rows merged into a copy of it (the subplan's
// value wins on a shared name). With `optional` set, an input row for which
// the subplan yields nothing passes once, with every name of
// `null_variables` bound to null: the row form of OPTIONAL MATCH where it
// cannot be an optional expansion.
struct Apply {
  PlanBox input;
  PlanBox subplan;
  bool optional = false;
  std::vector<std::string> null_variables;
};

struct PatternList {
  PlanBox input;
  PlanBox subplan;
  Expr projection;
  std::string alias;
};

// --- Write payload records ------------------------------------------------------

// The properties written on a created element: a written map gives
// `entries`, a `$parameter` in its place gives `spread`, none gives neither.
struct PropertySpec {
  std::vector<PropertyEquality> entries;
  std::optional<Expr> spread;
};

struct CreateNode {
  std::string variable;              // a "__anon{}" name when none was written
  std::vector<std::string> labels;   // at least one, written order
  PropertySpec properties;
};

struct CreateRelationship {
  std::optional<std::string> variable;
  std::string edge_type;
  std::string left;   // node written left of the relationship
  std::string right;  // node written right of it
  Direction direction = Direction::kOutgoing;  // never kBoth
  PropertySpec properties;
};

using CreateElement = std::variant<CreateNode, CreateRelationship>;

struct SetProperty { std::string variable; std::string key; Expr value; };
struct ReplaceProperties { std::string variable; Expr value; };
struct MergeProperties { std::string variable; Expr value; };
struct SetLabels { std::string variable; std::vector<std::string> labels; };
using SetItem = std::variant<SetProperty, ReplaceProperties, MergeProperties, SetLabels>;

struct RemoveProperty { std::string variable; std::string key; };
struct RemoveLabels { std::string variable; std::vector<std::string> labels; };
using RemoveItem = std::variant<RemoveProperty, RemoveLabels>;

// --- Write operators --------------------------------------------------------------

struct Create {
  PlanBox input;
  std::vector<CreateElement> elements;
};

struct Merge {
  PlanBox input;
  std::vector<CreateElement> pattern;
  std::vector<SetItem> on_create;
  std::vector<SetItem> on_match;
};

struct Set {
  PlanBox input;
  std::vector<SetItem> items;
};

struct Remove {
  PlanBox input;
  std::vector<RemoveItem> items;
};

struct Delete {
  PlanBox input;
  bool detach = false;
  std::vector<Expr> targets;
};

struct Foreach {
  PlanBox input;
  std::string variable;
  Expr list;
  PlanBox body;  // write chain over an Argument
};

// --- Operators built only by the optimiser and procedures ----------------------------

struct MultiwayVar {
  std::string name;
  std::optional<std::string> label;
  std::vector<storage::PropertyPredicate> predicates;
};

struct MultiwayRelation {
  std::optional<std::vector<std::string>> types;  // absent: every edge type
  uint32_t from = 0;  // position in `vars` of the pattern's left variable
  uint32_t to = 0;    // position of the right variable
  Direction direction = Direction::kOutgoing;
  friend bool operator==(const MultiwayRelation&, const MultiwayRelation&) = default;
};

struct MultiwayJoin {
  std::vector<MultiwayVar> vars;
  std::vector<MultiwayRelation> relations;
  std::vector<uint32_t> ordering;
  bool factorize_required = false;
  // Groups of positions in `relations` whose relationships are pairwise
  // different (those of one MATCH clause).
  std::vector<std::vector<uint32_t>> distinct_relations;
};

struct EdgeTypeCount {
  std::vector<std::string> types;
  std::string alias;
};

struct VectorSearch {
  Expr query;
  std::optional<std::string> label;
  std::string property;
  Operand k = Operand::of(10);
  VectorMetric metric = VectorMetric::kCosine;
  std::string node_alias;
  std::string score_alias;
};

struct ProcedureYield {
  std::string column;
  std::string alias;
  friend bool operator==(const ProcedureYield&, const ProcedureYield&) = default;
};

struct CallProcedure {
  std::optional<std::string> namespace_name;  // "algo", "search"; absent acts as algo
  std::string name;
  std::vector<Expr> arguments;
  std::vector<ProcedureYield> yields;
};

// --- The plan node -------------------------------------------------------------------

enum class PlanKind : uint8_t {
  kNodeScan = 0, kNodeById, kNodeByPropertyValue, kExpand, kFilter, kProject, kAggregate,
  kTopN, kDistinct, kUnion, kUnwind, kEmpty, kCrossProduct, kHashJoin, kHashSemiJoin,
  kArgument, kSemiApply, kApply, kPatternList, kCreate, kMerge, kSet, kRemove, kDelete,
  kForeach, kMultiwayJoin, kEdgeTypeCount, kVectorSearch, kCallProcedure = 28,
};

using PlanNode =
    std::variant<NodeScan, NodeById, NodeByPropertyValue, Expand, Filter, Project, Aggregate,
                 TopN, Distinct, Union, Unwind, Empty, CrossProduct, HashJoin, HashSemiJoin,
                 Argument, SemiApply, Apply, PatternList, Create, Merge, Set, Remove, Delete,
                 Foreach, MultiwayJoin, EdgeTypeCount, VectorSearch, CallProcedure>;

struct LogicalPlan {
  PlanNode node;

  LogicalPlan() = default;
  LogicalPlan(const LogicalPlan&) = default;
  LogicalPlan(LogicalPlan&&) noexcept = default;
  LogicalPlan& operator=(const LogicalPlan&) = default;
  LogicalPlan& operator=(LogicalPlan&&) noexcept = default;
  // Frees the subtree with a worklist instead of recursion, so dropping a
  // plan of any depth cannot exhaust the stack.
  ~LogicalPlan();

  template <class T,
            std::enable_if_t<std::is_constructible_v<PlanNode, T&&> &&
                                 !std::is_same_v<std::decay_t<T>, LogicalPlan>,
                             int> = 0>
  LogicalPlan(T&& payload) : node(std::forward<T>(payload)) {}

  PlanKind kind() const { return static_cast<PlanKind>(node.index()); }
  template <class T> T* as() { return std::get_if<T>(&node); }
  template <class T> const T* as() const { return std::get_if<T>(&node); }

  // The child operators in their fixed order: `input` before `subplan` or
  // `body`, `left` before `right`; none for the leaves. Defined in
  // plan_children.cc.
  std::vector<const LogicalPlan*> children() const;
  std::vector<LogicalPlan*> children();

  // Inserts into `names` every binding that the rows of this subtree carry.
  // Defined in bound_variables.cc.
  void bound_variables(NameSet& names) const;
};

// The most operators on one root-to-leaf path of a plan that lowering
// builds; deeper plans are refused, so every recursive walk over a plan
// (cloning, equality, the optimiser, the executors) stays shallow.
inline constexpr size_t kMaxPlanDepth = 2000;

// The number of operators on the longest root-to-leaf path (iterative).
size_t plan_depth(const LogicalPlan& plan);

// The stack the walks over the plan take: the largest sum, over its
// root-to-leaf paths, of each operator's level (query/stack_budget.h);
// iterative.
size_t plan_stack_bytes(const LogicalPlan& plan);

// Whether a one-hop Expand runs as ExpandInto: its input binds both ends,
// and its relationships are looked up between them (the target in the
// source's sorted partners, or the other way round) instead of listing
// the source's relationships and keeping those that reach the target. A
// target tested for labels or properties inside the step, a path or a
// shortest search keeps the listing form.
bool expands_into(const Expand& op);

// Whether an Expand runs as the shortest-path search (shortestPath or
// allShortestPaths): a breadth-first search from both ends over node ids
// (walker/shortest_path.h), whichever executor runs the plan.
bool searches_shortest(const Expand& op);

// The one-hop step of a semi join's build side when the join can test each
// probe row's node for a partner instead of listing the build side: the
// build is one plain hop (no range, shortest search, path, bound target
// or tested properties) from the nodes of a label scan without
// predicates, both keys are that node's identity, and no residual test
// remains. Null otherwise.
const Expand* semi_join_partner_step(const HashSemiJoin& join);

// The operator's display name ("Expand", or "OptionalExpand" when flagged,
// "ExpandInto" when expands_into, "ShortestPath" or "AllShortestPaths" when
// searches_shortest, ...), static text.
std::string_view operator_name(const LogicalPlan& plan);

// The kind's name without its flag ("Expand" for OptionalExpand).
std::string_view plan_kind_name(PlanKind kind);

// A deep copy of the tree.
LogicalPlan clone_plan(const LogicalPlan& plan);

// Structural equality, every field included (flags, names, expressions
// with their spans). Defined in plan_equals.cc.
bool plan_equals(const LogicalPlan& a, const LogicalPlan& b);

// True when the tree holds a write operator (Create ... Foreach).
bool is_write_plan(const LogicalPlan& plan);

}  // namespace velkor::query::plan
