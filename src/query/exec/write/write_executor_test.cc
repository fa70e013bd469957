/*
 * Runs Cypher statements against an in-memory database and checks what they leave behind.
 * Statements go through run_cypher, so commit and rollback are exercised along with the writes,
 * and later MATCH queries read the outcome back. Some tests also watch the length of the session's
 * pending batch, which shows whether a statement committed or rolled back.
 */
#include "query/exec/write/write_executor.h"

#include <gtest/gtest.h>

#include "query/runner/run_cypher.h"
#include "query/testing/memory_database.h"
#include "storage/database/database.h"

namespace velkor::query::write {
namespace {

class WriteExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = query::testing::open_memory_database("write-executor-test-");
    ASSERT_NE(db_, nullptr);
  }

  StatementResult run(const std::string& text) {
    auto result = run_cypher(*db_, text, {});
    EXPECT_TRUE(result.ok()) << text << ": " << (result.ok() ? "" : result.error().message);
    return result.ok() ? std::move(result).value() : StatementResult{};
  }
  std::string fail(const std::string& text) {
    auto result = run_cypher(*db_, text, {});
    EXPECT_FALSE(result.ok()) << text;
    return result.ok() ? "" : result.error().message;
  }
  // Reads the first column of the first row, which must be an integer. A statement without rows
  // gives -1, so it cannot pass for a count of 0.
  int64_t count(const std::string& text) {
    StatementResult result = run(text);
    return result.rows.empty() ? -1 : *result.rows.front().begin()->second.get_if<int64_t>();
  }
  size_t pending() {
    return db_->with_session([](storage::WriterSession& s) { return s.pending_length(); });
  }

  std::shared_ptr<storage::Database> db_;
};

TEST_F(WriteExecutorTest, DetachDeleteStagesEveryRelationshipThenTheNode) {
  // Node a has two outgoing R, one incoming S and a self loop; the two B nodes must survive its
  // removal.
  run("CREATE (a:A {k: 1}), (b:B), (a)-[:R]->(b), (a)-[:R]->(:B), (b)-[:S]->(a), (a)-[:S]->(a)");
  run("MATCH (a:A) DETACH DELETE a");
  EXPECT_EQ(count("MATCH ()-[r]->() RETURN count(r) AS c"), 0);
  EXPECT_EQ(count("MATCH (n) RETURN count(n) AS c"), 2);
}

TEST_F(WriteExecutorTest, FailedStatementRollsBackOnlyItsOwnEntries) {
  db_->with_session([](storage::WriterSession& s) {
    ASSERT_TRUE(s.stage_node_upsert(std::vector<std::string>{"P"}, core::NodeId::new_v7(), {}).ok());
  });
  EXPECT_EQ(pending(), 1u);
  // Both nodes are staged before DELETE meets the integer, so the batch must shrink back to the
  // one entry staged by hand, not to empty.
  EXPECT_EQ(fail("CREATE (:P), (:P) WITH 1 AS x DELETE x"),
            "Cypher execution error: runtime: DELETE target must be a Node, Relationship or NULL, got INTEGER");
  EXPECT_EQ(pending(), 1u);
  run("SHOW CONSTRAINTS");
  EXPECT_EQ(pending(), 1u);  // schema commands leave the batch alone
  // The commit takes the hand-staged node along with the new one, so the batch empties and two P
  // nodes are found.
  run("CREATE (:P)");
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(count("MATCH (n:P) RETURN count(n) AS c"), 2);
}

TEST_F(WriteExecutorTest, PlainDeleteOfAConnectedNodeFailsAndStagesNothing) {
  run("CREATE (:A)-[:R]->(:B)");
  std::string message = fail("MATCH (a:A) DELETE a");
  EXPECT_NE(message.find("it still has relationships (use DETACH DELETE)"), std::string::npos) << message;
  EXPECT_EQ(pending(), 0u);
  run("MATCH (a:A)-[r]->() DELETE r, a");
  EXPECT_EQ(count("MATCH (n) RETURN count(n) AS c"), 1);
}

TEST_F(WriteExecutorTest, ReadsAfterAWriteSeeIt) {
  StatementResult result = run("CREATE (:N {v: 1}) WITH 1 AS one MATCH (n:N) RETURN n.v AS v");
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_EQ(result.rows[0].at("v"), core::RuntimeValue(1));
  // LIMIT 1 cuts the returned rows, not the writes: both M nodes must exist afterwards.
  result = run("UNWIND [1, 2] AS x CREATE (m:M {x: x}) RETURN m.x AS x ORDER BY x DESC LIMIT 1");
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_EQ(result.rows[0].at("x"), core::RuntimeValue(2));
  EXPECT_EQ(count("MATCH (m:M) RETURN count(m) AS c"), 2);
}

}  // namespace
}  // namespace velkor::query::write
