#include "query/runner/run_cypher.h"

#include <algorithm>
#include <new>
#include <optional>
#include <utility>

#include "core/profile.h"
#include "core/stack_room.h"
#include "query/cost/statistics.h"
#include "query/exec/factor/execute_factor.h"
#include "query/exec/batch/physical_plan.h"
#include "query/exec/walker/plan_facts.h"
#include "query/exec/walker/walker.h"
#include "query/optimize/optimize.h"
#include "query/exec/limits_held.h"
#include "query/optimize/passes.h"
#include "query/parser/lexer.h"
#include "query/parser/statement_parser.h"
#include "query/plan/lower.h"
#include "query/exec/stop_poll.h"
#include "query/exec/write/write_executor.h"
#include "query/runner/explain_plan.h"
#include "query/runner/plan_cache.h"
#include "query/runner/schema_commands.h"
#include "query/stack_budget.h"

namespace velkor::query {
namespace {

// A statement whose walks would take more stack than the running thread has
// left is refused as a plan too deep, before any of them starts: the fixed
// depth limit holds on an ordinary thread's stack, a thread made with a
// smaller one holds less.
std::optional<StatementError> refuse_beyond_stack(uint32_t nesting, size_t depth, size_t plan_bytes, Span span) {
  const size_t room = core::stack_room();
  if (room >= statement_stack_bytes(nesting, plan_bytes)) return std::nullopt;
  const size_t fixed = statement_stack_bytes(nesting, 0);
  // In levels of this plan's own mix of operators.
  const size_t per_level = std::max<size_t>(1, plan_bytes / std::max<size_t>(1, depth));
  const size_t most = room > fixed ? (room - fixed) / per_level : 0;
  const plan::LowerError error = plan::LowerError::make(
      plan::LowerErrorKind::kUnsupportedFeature,
      "the query is too large to plan: its plan would be more than " + std::to_string(most) +
          " operators deep, the most this thread's stack holds",
      span);
  return StatementError{StatementError::Kind::kLower, "Cypher lower error: " + error.to_string()};
}

StatementError execution_error(const ExecError& error) {
  return StatementError{StatementError::Kind::kExecution, "Cypher execution error: " + error.text()};
}

// What one token of a statement comes to once parsed, lowered, optimised
// and planned: the token itself, its share of the syntax tree and the
// copies the plan keeps of it (a long list literal costs a few hundred
// bytes an element, all told).
constexpr uint64_t kStatementBytesPerToken = 320;
// The tokens of a statement of ordinary length are not charged: they hold
// too little to matter, and a small guard is for the statement's rows.
constexpr uint64_t kUnchargedTokens = 4096;

// The statement's text parsed, its tokens and syntax charged to the
// statement's account through `parsed` (for as long as it holds them); a
// text with more tokens than the memory guard leaves room for is refused
// with the guard's error before its tree is built.
core::Result<Query, StatementError> parse_within_guard(std::string_view text, HeldMemory& parsed) {
  const uint64_t guard = current_memory_guard();
  const uint64_t room = guard > accounted_memory() ? guard - accounted_memory() : 0;
  const uint64_t most_tokens = kUnchargedTokens + room / kStatementBytesPerToken;
  auto tokens = lexer::tokenize_at_most(text, most_tokens);
  if (!tokens.ok()) {
    return core::Err(StatementError{StatementError::Kind::kParse, diagnostic_display(tokens.error())});
  }
  if (!tokens.value()) {
    return core::Err(execution_error(memory_guard_error("parse", room + kStatementBytesPerToken)));
  }
  const uint64_t charged = std::max<uint64_t>(tokens.value()->size(), kUnchargedTokens) - kUnchargedTokens;
  const uint64_t bytes = charged * kStatementBytesPerToken;
  if (auto refused = parsed.grow(bytes)) return core::Err(execution_error(*refused));
  auto query = parse_statement_tokens(std::move(*tokens.value()), text.size());
  if (!query.ok()) return core::Err(StatementError{StatementError::Kind::kParse, diagnostic_display(query.error())});
  return std::move(query).value();
}

bool is_schema_command(const Query& query) {
  if (!query.unions.empty() || query.explain || query.first.clauses.size() != 1) return false;
  ClauseKind kind = query.first.clauses.front().kind();
  return kind == ClauseKind::kShow || kind == ClauseKind::kCreateIndex || kind == ClauseKind::kCreateConstraint;
}

// A lone schema command: changes publish a manifest version; SHOW reads a
// fresh snapshot's schema.
StatementOutcome run_schema_command(const write::WriteSession& ws, const Query& query) {
  const Clause& clause = query.first.clauses.front();
  storage::StorageResult<void> done;
  if (const auto* show = clause.as<ShowClause>()) {
    auto snapshot = ws.staged_snapshot();
    std::vector<Row> rows =
        show->indexes ? show_index_rows(snapshot->manifest()) : show_constraint_rows(snapshot->schema());
    return StatementResult{schema_columns(), std::move(rows)};
  }
  if (const auto* index = clause.as<CreateIndexClause>()) {
    done = create_index(ws, index->label.text, index->property.text, index->if_not_exists);
  } else {
    const auto& constraint = *clause.as<CreateConstraintClause>();
    std::optional<std::string> name;
    if (constraint.name) name = constraint.name->text;
    std::vector<std::string> properties;
    for (const Ident& p : constraint.properties) properties.push_back(p.text);
    done = create_unique_constraint(ws, name, constraint.label.text, properties, constraint.if_not_exists);
  }
  if (!done.ok()) {
    return core::Err(StatementError{StatementError::Kind::kStorage, "velkor storage error: " + done.error().message()});
  }
  return StatementResult{};
}

// The Project whose aliases name the columns, below any TopN and Distinct.
const plan::Project* column_project(const plan::LogicalPlan& root) {
  const plan::LogicalPlan* node = &root;
  while (true) {
    if (const auto* top = node->as<plan::TopN>()) {
      node = &*top->input;
    } else if (const auto* distinct = node->as<plan::Distinct>()) {
      node = &*distinct->input;
    } else {
      return node->as<plan::Project>();
    }
  }
}

std::vector<std::string> columns_of(const plan::LogicalPlan& root, const std::vector<Row>& rows) {
  std::vector<std::string> columns;
  if (const plan::Project* project = column_project(root)) {
    for (const plan::ProjectItem& item : project->items) columns.push_back(item.alias);
  } else if (!rows.empty()) {
    for (const auto& binding : rows.front()) columns.push_back(binding.first);
  }
  return columns;
}

bool is_write_operator(const plan::LogicalPlan& node) {
  switch (node.kind()) {
    case plan::PlanKind::kCreate:
    case plan::PlanKind::kMerge:
    case plan::PlanKind::kSet:
    case plan::PlanKind::kRemove:
    case plan::PlanKind::kDelete:
    case plan::PlanKind::kForeach:
      return true;
    default:
      return false;
  }
}

StatementOutcome run_write(const write::WriteSession& ws, const plan::LogicalPlan& plan, const Params& params,
                           const QueryLimits& limits) {
  storage::WriterSession& session = ws.session;
  // Entries staged before the statement stay pending whatever happens.
  const size_t staged_before = session.pending_length();
  core::Result<std::vector<Row>, ExecError> rows = core::Err(ExecError::runtime(""));
  {
    LimitsScope scope(limits);
    rows = write::execute_write(plan, ws, params);
    if (rows.ok()) {
      if (auto stop = stop_error()) rows = core::Err(std::move(*stop));
    }
  }
  if (!rows.ok()) {
    session.rollback_to(staged_before);
    return core::Err(execution_error(rows.error()));
  }
  auto committed = session.commit_batch();
  if (!committed.ok()) {
    // A statement whose commit failed leaves nothing of itself pending.
    session.rollback_to(staged_before);
    return core::Err(execution_error(ExecError::storage(committed.error())));
  }
  // A statement that ends in a write clause returns nothing: its rows carry
  // only the clause's working bindings (generated names included).
  if (plan::is_write_plan(plan) && is_write_operator(plan)) return StatementResult{};
  std::vector<std::string> columns = columns_of(plan, rows.value());
  return StatementResult{std::move(columns), std::move(rows).value()};
}

StatementOutcome run_read(storage::WriterSession& session, const storage::SessionCaches& session_caches,
                          const std::shared_ptr<storage::SstCache>& read_cache, const CachedPlan& made,
                          const Params& params, const QueryLimits& limits, bool factorize, ResultForm form) {
  storage::Snapshot snapshot(session.take_snapshot(), session_caches);
  snapshot.set_sst_cache(read_cache);
  const plan::LogicalPlan& plan = made.plan;
  const plan::NameSet& used = made.used;
  if (form == ResultForm::kCells && !factorize) {
    std::optional<walker::CellsResult> cells;
    {
      core::profile::ProfileSpan span("walker::execute");
      LimitsScope scope(limits);
      cells = walker::execute_cells(plan, snapshot, params, used, made.facts);
      if (cells && cells->ok()) {
        if (auto stop = stop_error()) cells = walker::CellsResult(core::Err(std::move(*stop)));
      }
    }
    if (cells) {
      if (!cells->ok()) return core::Err(execution_error(cells->error()));
      StatementResult result;
      result.columns = columns_of(plan, {});
      result.cell_rows = cells->value().rows;
      result.cells = std::move(cells->value().cells);
      result.packed = std::move(cells->value().packed);
      result.has_cells = true;
      return result;
    }
  }
  walker::RowsResult rows = core::Err(ExecError::runtime(""));
  {
    core::profile::ProfileSpan span("walker::execute");
    LimitsScope scope(limits);
    rows = factorize ? walker::execute_factor_rows(plan, snapshot, params, used,
                                                   made.facts ? made.facts->physical.get() : nullptr)
                     : walker::execute(plan, snapshot, params, used, made.facts);
    // An operator that had no error to give may have cut its work short
    // when the statement had to stop; the stop stays in force, so it shows
    // here.
    if (rows.ok()) {
      if (auto stop = stop_error()) rows = core::Err(std::move(*stop));
    }
  }
  if (!rows.ok()) return core::Err(execution_error(rows.error()));
  std::vector<std::string> columns = columns_of(plan, rows.value());
  return StatementResult{std::move(columns), std::move(rows).value()};
}

}  // namespace

StatementOutcome run_cypher(storage::WriterSession& session, const storage::SessionCaches& session_caches,
                            const std::shared_ptr<storage::SstCache>& read_cache, std::string_view text,
                            const Params& params, const QueryLimits& limits, ResultForm form) {
  // Read once per statement, before planning: the executor of its reads.
  const bool factorize = passes::factorize_enabled();
  // One account for the whole statement: what its text makes (tokens,
  // syntax tree, plan) and what its execution holds.
  LimitsScope statement_scope(limits);
  // A read statement already run on this manifest version: its plan as
  // made then, the text neither parsed nor planned again.
  std::optional<std::string> key = PlanCache::key_of(text);
  std::shared_ptr<const PlanCache> plans;
  // Plans and statistics read the manifest's schema, tables and
  // dictionaries alone: a commit that leaves those as they are keeps them.
  const storage::Manifest& manifest = session.manifest().manifest;
  const uint64_t planned = session_caches.planning_version
                               ? session_caches.planning_version->version_for(manifest)
                               : manifest.version;
  if (key && session_caches.plan_memo) {
    plans = plan_cache_for(planned, *session_caches.plan_memo);
    if (std::shared_ptr<const CachedPlan> held = plans->get(*key)) {
      core::profile::record("query::plan_cache.hit", 0);
      const Span whole{0, text.size()};
      if (auto refused = refuse_beyond_stack(held->nesting, held->depth, held->plan_bytes, whole)) {
        return core::Err(std::move(*refused));
      }
      return run_read(session, session_caches, read_cache, *held, params, limits, factorize, form);
    }
  }
  // Parsing and planning, up to the plan the cache keeps (a first
  // statement pays it; the benchmarks' breakdown reads the span).
  std::optional<core::profile::ProfileSpan> planning(std::in_place, "statement::plan");
  HeldMemory parse_charge("parse");
  auto parsed = parse_within_guard(text, parse_charge);
  if (!parsed.ok()) return core::Err(std::move(parsed).error());
  const Query& query = parsed.value();
  write::WriteSession ws{session, session_caches, read_cache};
  if (is_schema_command(query)) return run_schema_command(ws, query);

  // Statistics come from the committed manifest only (unflushed rows are
  // invisible to them), taken under the session lock this call holds; the
  // statements of versions with the same tables share them. A pattern of several
  // steps also wants the tables' degree products, read once per version.
  std::optional<storage::Snapshot> walk_snapshot;
  if (plan::walks_through_nodes(query)) {
    walk_snapshot.emplace(session.take_snapshot(), session_caches);
    walk_snapshot->set_sst_cache(read_cache);
  }
  auto statistics = cost::memoised_statistics(manifest, session_caches.planning_memo.get(),
                                              walk_snapshot ? &*walk_snapshot : nullptr, planned);
  auto lowered = plan::lower_statement(query, plan::estimated_starts_enabled() ? &*statistics : nullptr);
  if (!lowered.ok()) {
    return core::Err(StatementError{StatementError::Kind::kLower, "Cypher lower error: " + lowered.error().to_string()});
  }
  const size_t depth = plan::plan_depth(lowered.value());
  const size_t plan_bytes = plan::plan_stack_bytes(lowered.value());
  if (auto refused = refuse_beyond_stack(query.nesting, depth, plan_bytes, query.span)) {
    return core::Err(std::move(*refused));
  }
  plan::LogicalPlan plan = optimize(std::move(lowered).value(), *statistics);
  // EXPLAIN asks for the plan only: running it, a write above all, would
  // do what the user only wanted to look at.
  if (query.explain) {
    std::vector<Row> rows = explain_rows(plan, *statistics);
    for (Row& row : batch::explain_physical(*batch::physical_plan(plan, &*statistics))) rows.push_back(std::move(row));
    return StatementResult{explain_columns(), std::move(rows)};
  }
  if (plan::is_write_plan(plan)) return run_write(ws, plan, params, limits);
  auto made = std::make_shared<CachedPlan>();
  made->used = walker::plan_used_variables(plan);
  made->plan = std::move(plan);
  made->facts = walker::plan_facts(made->plan, batch::physical_plan(made->plan, &*statistics));
  made->nesting = query.nesting;
  made->depth = depth;
  made->plan_bytes = plan_bytes;
  if (plans) plans->put(std::move(*key), made);
  planning.reset();
  return run_read(session, session_caches, read_cache, *made, params, limits, factorize, form);
}

StatementOutcome run_cypher(storage::Database& db, std::string_view text, const Params& params,
                            const QueryLimits& limits, ResultForm form) {
  return db.with_session([&](storage::WriterSession& session) -> StatementOutcome {
    // Memory the machine cannot give (an address-space or cgroup limit
    // below the memory guard) ends the statement like any other failure:
    // what it staged is dropped and the client stays usable.
    const size_t staged_before = session.pending_length();
    try {
      return run_cypher(session, db.session_caches(), db.cache(), text, params, limits, form);
    } catch (const std::bad_alloc&) {
      session.rollback_to(staged_before);
      return core::Err(execution_error(ExecError::runtime("the statement ran out of memory")));
    }
  });
}

}  // namespace velkor::query
