// CALL dispatch over a real in-memory database: the graph copy under the
// statement's memory guard and the YIELD projection.
#include "query/procedures/call_procedure.h"

#include <gtest/gtest.h>

#include "query/exec/limits.h"
#include "query/testing/memory_database.h"
#include "storage/database/database.h"

namespace velkor::query::procedures {
namespace {

// Only the last byte is set, so small numbers give distinct ids that are easy to compare.
core::NodeId id_of(uint8_t n) {
  std::array<uint8_t, 16> bytes{};
  bytes[15] = n;
  return core::NodeId(bytes);
}

class CallProcedureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = query::testing::open_memory_database("callprocedure");
    ASSERT_NE(db_, nullptr);
    db_->with_session([&](storage::WriterSession& s) {
      for (uint8_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(s.stage_node_upsert(std::vector<std::string>{"N"}, id_of(n), storage::WriteInput{}).ok());
      }
      // The single edge 1 -> 2 leaves node 3 isolated, so the total degrees are 1, 1 and 0.
      ASSERT_TRUE(s.stage_edge_upsert("E", id_of(1), id_of(2), storage::WriteInput{}).ok());
      ASSERT_TRUE(s.commit_batch().ok());
    });
  }
  core::Result<std::vector<Row>, ExecError> call(const plan::CallProcedure& op) {
    // The whole call runs inside the callback, while the snapshot is lent to it.
    return db_->with_committed_snapshot(
        [&](const storage::Snapshot& snapshot) { return execute_call_procedure(op, snapshot, Params()); });
  }
  std::shared_ptr<storage::Database> db_;
};

TEST_F(CallProcedureTest, YieldProjectsAndRenamesColumns) {
  // `degree` is yielded twice under different names, and the items stand in another order than the
  // procedure's own columns.
  plan::CallProcedure op{"algo", "degree", {}, {{"degree", "d"}, {"node_id", "n"}, {"degree", "again"}}};
  auto rows = call(op);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows.value().size(), 3u);
  // Nodes 1 and 2 tie at degree 1 and the smaller id wins, so node 1 comes first.
  const Row& first = rows.value()[0];
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(first.at("d"), core::RuntimeValue(int64_t{1}));
  EXPECT_EQ(first.at("again"), core::RuntimeValue(int64_t{1}));
  EXPECT_EQ(first.at("n").get_if<core::NodeValue>()->id, id_of(1));
}

TEST_F(CallProcedureTest, TheMemoryGuardCoversTheGraphCopy) {
  QueryLimits limits;
  // 64 bytes are too few for even this three-node graph, so its copy is refused.
  limits.memory_guard_bytes = 64;
  // The limits apply through this scope, so it has to stay alive during the call.
  LimitsScope scope(limits);
  auto rows = call(plan::CallProcedure{"algo", "wcc", {}, {}});
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().kind(), ExecError::Kind::kRuntime);
  // The name in backquotes is the label that execute_call_procedure gives its HeldMemory, which
  // tells this refusal from one of other memory.
  EXPECT_NE(rows.error().text().find("`graph copy`"), std::string::npos) << rows.error().text();
}

}  // namespace
}  // namespace velkor::query::procedures
