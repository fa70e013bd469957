#include "query/runner/run_cypher.h"

#include <utility>

#include "core/profile.h"
#include "query/exec/walker/walker.h"
#include "query/optimize/optimize.h"
#include "query/parser/statement_parser.h"
#include "query/plan/lower.h"

namespace velkor::query {
namespace {

StatementError execution_error(const ExecError& error) {
  return StatementError{StatementError::Kind::kExecution, "Cypher execution error: " + error.text()};
}

bool is_schema_command(const Query& query) {
  if (!query.unions.empty() || query.explain || query.first.clauses.size() != 1) return false;
  ClauseKind kind = query.first.clauses.front().kind();
  return kind == ClauseKind::kShow || kind == ClauseKind::kCreateIndex || kind == ClauseKind::kCreateConstraint;
}

// The seam of the schema commands: they read and change the schema in the
// manifest and answer SHOW.
StatementOutcome run_schema_command(storage::WriterSession&, const Query&) {
  return core::Err(execution_error(ExecError::runtime(
      "schema commands (SHOW, CREATE INDEX, CREATE CONSTRAINT) are not supported yet")));
}

// The seam of the write executor: it stages the statement's mutations in
// the session and returns its rows; the runner commits after it.
core::Result<std::vector<Row>, ExecError> run_write_statement(storage::WriterSession&, const plan::LogicalPlan&,
                                                              const Params&) {
  return core::Err(ExecError::runtime(
      "write clauses (CREATE, MERGE, SET, REMOVE, DELETE, FOREACH) are not supported yet"));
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

StatementOutcome run_write(storage::WriterSession& session, const plan::LogicalPlan& plan, const Params& params,
                           const QueryLimits& limits) {
  // Entries staged before the statement stay pending whatever happens.
  const size_t staged_before = session.pending_length();
  core::Result<std::vector<Row>, ExecError> rows = core::Err(ExecError::runtime(""));
  {
    LimitsScope scope(limits);
    rows = run_write_statement(session, plan, params);
    if (rows.ok() && limits.cancelled != nullptr && limits.cancelled->load()) {
      rows = core::Err(ExecError::runtime("statement cancelled"));
    }
  }
  if (!rows.ok()) {
    session.rollback_to(staged_before);
    return core::Err(execution_error(rows.error()));
  }
  auto committed = session.commit_batch();
  if (!committed.ok()) return core::Err(execution_error(ExecError::storage(committed.error())));
  std::vector<std::string> columns = columns_of(plan, rows.value());
  return StatementResult{std::move(columns), std::move(rows).value()};
}

StatementOutcome run_read(storage::WriterSession& session, const storage::SessionCaches& session_caches,
                          const std::shared_ptr<storage::SstCache>& read_cache, const plan::LogicalPlan& plan,
                          const Params& params, const QueryLimits& limits) {
  storage::Snapshot snapshot(session.take_snapshot(), session_caches);
  snapshot.set_sst_cache(read_cache);
  plan::NameSet used = walker::plan_used_variables(plan);
  walker::RowsResult rows = core::Err(ExecError::runtime(""));
  {
    core::profile::ProfileSpan span("walker::execute");
    LimitsScope scope(limits);
    rows = walker::execute(plan, snapshot, params, used);
  }
  if (!rows.ok()) return core::Err(execution_error(rows.error()));
  std::vector<std::string> columns = columns_of(plan, rows.value());
  return StatementResult{std::move(columns), std::move(rows).value()};
}

}  // namespace

StatementOutcome run_cypher(storage::WriterSession& session, const storage::SessionCaches& session_caches,
                            const std::shared_ptr<storage::SstCache>& read_cache, std::string_view text,
                            const Params& params, const QueryLimits& limits) {
  auto parsed = parse_statement(text);
  if (!parsed.ok()) return core::Err(StatementError{StatementError::Kind::kParse, diagnostic_display(parsed.error())});
  const Query& query = parsed.value();
  if (is_schema_command(query)) return run_schema_command(session, query);

  auto lowered = plan::lower_query(query);
  if (!lowered.ok()) {
    return core::Err(StatementError{StatementError::Kind::kLower, "Cypher lower error: " + lowered.error().to_string()});
  }
  // Statistics come from the committed manifest only (unflushed rows are
  // invisible to them), taken under the session lock this call holds.
  plan::LogicalPlan plan =
      optimize(std::move(lowered).value(), cost::build_statistics(session.manifest().manifest));
  if (plan::is_write_plan(plan)) return run_write(session, plan, params, limits);
  return run_read(session, session_caches, read_cache, plan, params, limits);
}

StatementOutcome run_cypher(storage::Database& db, std::string_view text, const Params& params,
                            const QueryLimits& limits) {
  return db.with_session([&](storage::WriterSession& session) {
    return run_cypher(session, db.session_caches(), db.cache(), text, params, limits);
  });
}

}  // namespace velkor::query
