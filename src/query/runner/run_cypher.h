// File: query/runner/run_cypher.h
//
// run_cypher: one Cypher statement from its text to its result. The stages
// run in a fixed order: parse (tokens, the EXPLAIN [RAW] [VERBOSE] prefix,
// the UNION parts, nothing left over), the schema-command check, lowering,
// optimisation, the choice of executor, execution, and, for a write
// statement, the commit. The column names come from the final plan: below
// any TopN and Distinct, a Project gives its aliases in order; otherwise
// they are the first row's binding names in byte order (none without
// rows).
//
//   auto result = run_cypher(db, "MATCH (n:Person) RETURN n.name AS name", {});
//
// Statements run under `limits` (query/exec/limits.h); without any, the
// memory guard's default still applies. Raising `*limits.cancelled` stops
// the statement at its next deadline test.
//
// Staged writes: a statement that fails or is cancelled after it began to
// stage drops exactly the entries it staged itself; entries that the write
// methods staged before it stay pending.
//
// A read statement whose text already ran on the same manifest version,
// under the same optimiser switches, runs the plan made then
// (query/runner/plan_cache.h): only its parameters differ.
//
// EXPLAIN returns the optimised plan, one row per operator
// (query/runner/explain_plan.h), and runs nothing.
//
// Schema commands (SHOW, CREATE INDEX, CREATE CONSTRAINT as the sole
// clause) run without lowering (query/runner/schema_commands.h); write
// plans run on the write executor (query/exec/write/write_executor.h) and
// commit after success.
//
// Errors (StatementError) carry the full text the binding shows:
//   kParse      "Cypher parse error [{code}]: {message} at [{start}..{end})"
//   kLower      "Cypher lower error: {kind}: {message} at [{start}..{end})"
//   kExecution  "Cypher execution error: {ExecError text}"
//   kStorage    "velkor storage error: {storage error text}"
// The binding raises the first two as ValueError, the others as
// RuntimeError.
//
// Thread safety: needs exclusive use of the session for the whole run (the
// Database form takes the session lock itself).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "query/exec/limits.h"
#include "query/exec/packed_column.h"
#include "query/exec/row.h"
#include "storage/database/database.h"

namespace velkor::query {

struct StatementResult {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  // Asked for with ResultForm::kCells, a read whose rows the executor makes
  // as the columns' values alone gives them here instead, rows left empty:
  // the value of column c in row r is cells[r * columns.size() + c].
  std::vector<core::RuntimeValue> cells{};
  // Or, as the executor made them, the columns packed (cells then empty).
  std::vector<PackedColumn> packed{};
  size_t cell_rows = 0;
  bool has_cells = false;
};

// How the caller takes the rows: always as Rows, or as cells where the
// executor makes them so (a large result then never holds a map per row).
enum class ResultForm : unsigned char { kRows = 0, kCells };

struct StatementError {
  enum class Kind : unsigned char { kParse = 0, kLower, kExecution, kStorage };
  Kind kind = Kind::kExecution;
  std::string message;  // the full text, prefix included
};

using StatementOutcome = core::Result<StatementResult, StatementError>;

// Runs on `session`; the statement's reads go through `read_cache` (the
// client's byte cache) and the session's other caches.
StatementOutcome run_cypher(storage::WriterSession& session, const storage::SessionCaches& session_caches,
                            const std::shared_ptr<storage::SstCache>& read_cache, std::string_view text,
                            const Params& params, const QueryLimits& limits = {},
                            ResultForm form = ResultForm::kRows);

// The same on a database, under its session lock.
StatementOutcome run_cypher(storage::Database& db, std::string_view text, const Params& params,
                            const QueryLimits& limits = {}, ResultForm form = ResultForm::kRows);

}  // namespace velkor::query
