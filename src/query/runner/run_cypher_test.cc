// The statement runner end to end on an in-memory database: error texts and
// kinds, the column rule, and what a refused statement leaves staged.
#include "query/runner/run_cypher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_with_stack_test_support.h"
#include "query/testing/memory_database.h"
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"

namespace velkor::query {
namespace {

std::shared_ptr<storage::Database> open_db() {
  return testing::open_memory_database("runner-test-");
}

TEST(RunCypher, ErrorsCarryTheirKindAndFullText) {
  auto db = open_db();
  struct Case {
    const char* text;
    StatementError::Kind kind;
    const char* prefix;
  };
  // Each case fails at a different point. In the first, the error falls on the second RETURN, not
  // on the semicolon before it. The constraint case needs no data: the repeated property is
  // refused while the list is checked, before any node is scanned.
  for (const Case& c : {Case{"RETURN 1 AS a; RETURN 2 AS b", StatementError::Kind::kParse,
                             "Cypher parse error [UnexpectedToken]: expected end of input, found `RETURN`"},
                        Case{"", StatementError::Kind::kParse, "Cypher parse error [UnexpectedEof]"},
                        Case{"RETURN x", StatementError::Kind::kLower, "Cypher lower error: "},
                        Case{"RETURN 1 / 0 AS x", StatementError::Kind::kExecution, "Cypher execution error: "},
                        Case{"CREATE CONSTRAINT FOR (p:P) REQUIRE (p.a, p.a) IS UNIQUE",
                             StatementError::Kind::kStorage, "velkor storage error: precondition failed: property 'a'"}}) {
    auto outcome = run_cypher(*db, c.text, {});
    ASSERT_FALSE(outcome.ok()) << c.text;
    EXPECT_EQ(outcome.error().kind, c.kind) << c.text;
    // rfind with position 0 can match only at the start of the message, so a result of 0 means it
    // begins with the prefix; the rest of the text is left open.
    EXPECT_EQ(outcome.error().message.rfind(c.prefix, 0), 0u) << outcome.error().message;
  }
}

TEST(RunCypher, ColumnsFollowTheFinalProjectionOrTheFirstRow) {
  auto db = open_db();
  // The aliases run against byte order, b before a, so a fallback to sorted binding names would
  // show here.
  auto ordered = run_cypher(*db, "RETURN 1 AS b, 2 AS a", {});
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(ordered.value().columns, (std::vector<std::string>{"b", "a"}));
  // No row is produced, so these names can come only from the plan's projection.
  auto none = run_cypher(*db, "UNWIND [] AS x RETURN x AS b, x AS a", {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value().columns, (std::vector<std::string>{"b", "a"}));
  // Here the projections sit below the union, so the names are taken from the first row in byte
  // order: written b, a, reported a, b.
  auto unioned = run_cypher(*db, "RETURN 1 AS b, 2 AS a UNION RETURN 3 AS b, 4 AS a", {});
  ASSERT_TRUE(unioned.ok());
  EXPECT_EQ(unioned.value().columns, (std::vector<std::string>{"a", "b"}));
  auto explained = run_cypher(*db, "explain raw verbose RETURN 1 AS x", {});
  ASSERT_TRUE(explained.ok());
  EXPECT_EQ(explained.value().columns, (std::vector<std::string>{"operator", "depth", "estimated_rows", "detail"}));
  // Fatal on a wrong count, because the next two lines index rows 0 and 1.
  ASSERT_EQ(explained.value().rows.size(), 2u);
  EXPECT_EQ(explained.value().rows[0].at("operator"), core::RuntimeValue(std::string("Project")));
  EXPECT_EQ(explained.value().rows[1].at("operator"), core::RuntimeValue(std::string("Empty")));
}

TEST(RunCypher, AFailedStatementLeavesEarlierStagedWritesPending) {
  auto db = open_db();
  // Staged straight on the session and never committed, so exactly one entry is pending before the
  // loop. A failed ASSERT inside the lambda leaves only the lambda, not the test.
  db->with_session([](storage::WriterSession& s) {
    ASSERT_TRUE(s.stage_node_upsert(std::string_view("P"), core::NodeId::new_v7(), storage::WriteInput{}).ok());
  });
  // A division by zero with nothing staged, a CREATE followed by a DELETE of the integer 1, and
  // text that does not parse.
  for (const char* text : {"RETURN 1 / 0 AS x", "CREATE (:P) WITH 1 AS x DELETE x", "MATCH (n RETURN n"}) {
    EXPECT_FALSE(run_cypher(*db, text, {}).ok());
  }
  // Both mistakes would show in this count: 2 or more if the failed CREATE left its node behind, 0
  // if the cleanup dropped the whole batch.
  db->with_session([](storage::WriterSession& s) { EXPECT_EQ(s.pending_length(), 1u); });
}

TEST(RunCypher, ACancelledStatementStopsWithAClearError) {
  auto db = open_db();
  // Raised before the statement starts, so the outcome does not depend on timing and no second
  // thread is needed.
  std::atomic<bool> cancelled{true};
  QueryLimits limits;
  limits.cancelled = &cancelled;
  auto outcome = run_cypher(*db, "UNWIND range(1, 10) AS x RETURN x", {}, limits);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, "Cypher execution error: runtime: statement cancelled");
}

// Each statement would run for minutes; the flag is raised while it runs,
// so the test ends only if the statement stops.
TEST(RunCypher, ARunningStatementStopsWhenCancelled) {
  auto db = open_db();
  // These 300 nodes give the MATCH (a:M), (b:M) statement 90,000 pairs, each testing up to 50,000
  // values. The write commits on success, so it adds nothing to the pending count checked at the
  // end.
  ASSERT_TRUE(run_cypher(*db, "UNWIND range(1, 300) AS i CREATE (:M {i: i})", {}).ok());
  for (const char* text : {
           "UNWIND range(1, 2000000) AS x RETURN x ORDER BY size([y IN range(1, 5000) WHERE y < x % 5000]), x",
           "UNWIND range(1, 1000000) AS i RETURN size([x IN range(1, 3000) | replace(toString(x + i), '1', 'one')])",
           "UNWIND range(1, 2000000) AS x RETURN x % 10 AS k, sum(size([y IN range(1, 5000) WHERE y > x]))",
           "MATCH (a:M), (b:M) WITH a, b WHERE all(y IN range(1, 50000) WHERE y <> a.i * b.i) RETURN count(*)",
           "UNWIND range(1, 1000000) AS i CREATE (:Big {i: i, l: [x IN range(1, 2000) | toString(x)]})",
       }) {
    SCOPED_TRACE(text);
    std::atomic<bool> cancelled{false};
    QueryLimits limits;
    limits.cancelled = &cancelled;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancelled.store(true);
    });
    auto outcome = run_cypher(*db, text, {}, limits);
    // The join must come before the ASSERT below: a fatal failure returns from the test, and
    // destroying a thread that is still joinable terminates the process. It also keeps `cancelled`
    // alive until the thread has stored to it, even if the statement returns early.
    canceller.join();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message, "Cypher execution error: runtime: statement cancelled");
  }
  // The cancelled write left nothing behind, and the memtable still holds
  // the nodes written before.
  auto counted = run_cypher(*db, "MATCH (n:Big) RETURN count(n) AS n", {});
  // count(n) gives one row even when no node matches, so row 0 exists and holds 0.
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(counted.value().rows.at(0).at("n"), core::RuntimeValue(int64_t{0}));
  db->with_session([](storage::WriterSession& s) { EXPECT_EQ(s.pending_length(), 0u); });
}

TEST(RunCypher, AWalkOfTheMemtableStopsWhenCancelled) {
  auto db = open_db();
  ASSERT_TRUE(run_cypher(*db, "UNWIND range(1, 5000) AS i CREATE (:M {i: i})", {}).ok());
  db->with_session([&](storage::WriterSession& session) {
    storage::Snapshot snapshot(session.take_snapshot(), db->session_caches());
    // The same scan on the same snapshot first succeeds without the scope, so the failure below
    // can come only from the raised flag.
    ASSERT_EQ(snapshot.scan_label_rows("M").value().nodes.size(), 5000u);
    std::atomic<bool> cancelled{true};
    storage::ReadCancelScope scope(&cancelled);
    auto scanned = snapshot.scan_label_rows("M");
    ASSERT_FALSE(scanned.ok());
    // This calls the storage layer directly, so cancellation appears as a timeout kind and not as
    // the runner's "statement cancelled" text.
    EXPECT_EQ(scanned.error().kind(), storage::StorageError::Kind::kTimeout);
  });
}


// Pieces are joined with nothing between them, so a clause passed here has to end in its own
// space.
std::string repeated(std::string_view piece, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Deep statements on threads of several stack sizes answer, or are refused
// as plans deeper than the thread's stack holds; none may run out of stack.
TEST(RunCypher, DeepPlansFitTheThreadsStackOrAreRefused) {
  auto db = open_db();
  // Three statements chain many clauses and the last nests 127 lists in one expression, so depth
  // is tried both in the plan and within a single value. The database is shared by all runs: nodes
  // from a CREATE run that succeeds are there for later MATCH (a) runs.
  const std::vector<std::string> statements = {
      repeated("WITH 1 AS x ", 1990) + "RETURN x AS v",
      repeated("CREATE (:A) ", 1200) + "RETURN 1 AS v",
      "MATCH (a) " + repeated("OPTIONAL MATCH (a)-->(b) ", 990) + "RETURN count(*) AS v",
      "RETURN " + repeated("[", 127) + "1" + repeated("]", 127) + " AS v",
  };
  for (size_t kib : {256, 2048, 8192}) {
    for (const std::string& statement : statements) {
      SCOPED_TRACE(std::to_string(kib) + " KiB: " + statement.substr(0, 40));
      core::run_on_thread_with_stack(kib * 1024, [&] {
        auto outcome = run_cypher(*db, statement, {});
        // Success is accepted at every stack size, so the test does not fix where refusal begins.
        if (outcome.ok()) return;
        const std::string& message = outcome.error().message;
        // Two wordings count as a refusal, matched without the depth figure; any other error fails
        // the test and prints its message.
        const bool refused = message.find("operators deep, the most this thread's stack holds") != std::string::npos ||
                             message.find("that this thread's stack holds") != std::string::npos;
        EXPECT_TRUE(refused) << message;
      });
    }
  }
  // A shallow statement runs on the smallest of them.
  core::run_on_thread_with_stack(256 * 1024, [&] {
    // Without this check, a runner that refused every statement on a small stack would still pass
    // the loop above.
    EXPECT_TRUE(run_cypher(*db, repeated("WITH 1 AS x ", 10) + "RETURN x AS v", {}).ok());
  });
}

}  // namespace
}  // namespace velkor::query
