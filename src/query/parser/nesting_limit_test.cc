// Hostile inputs: deep nesting of every recursive construct must end in a
// RecursionLimit diagnostic, long flat constructs must still parse, and the
// printer and copies of accepted trees stay within the same bound. Parses
// run on a thread with a 1 MiB stack, a common size for secondary threads, so
// a recursion that the limit failed to bound shows up as a crash.

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/thread_with_stack_test_support.h"
#include "query/parser/expr_printer.h"
#include "query/parser/query_printer.h"
#include "query/parser/statement_parser.h"

namespace velkor::query {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackBytes = 8u << 20;  // sanitizer frames are several times larger
#else
constexpr size_t kStackBytes = 1u << 20;
#endif

void run_on_small_stack(const std::function<void()>& work, size_t stack_bytes = kStackBytes) {
  core::run_on_thread_with_stack(stack_bytes, work);
}

std::string repeat(std::string_view piece, size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

struct Outcome {
  bool ok = false;
  DiagnosticCode code = DiagnosticCode::kUnexpectedToken;
  std::string message;
  std::string printed;
};

// Parses, prints and copies the statement on the small stack.
Outcome parse_small(const std::string& text, size_t stack_bytes = kStackBytes) {
  Outcome outcome;
  run_on_small_stack([&] {
    auto result = parse_statement(text);
    outcome.ok = result.ok();
    if (result.ok()) {
      Query copy = result.value();
      outcome.printed = format_query(copy);
    } else {
      outcome.code = result.error().code;
      outcome.message = result.error().message;
    }
  }, stack_bytes);
  return outcome;
}

constexpr size_t kHostile = 100000;

TEST(NestingLimit, DeepNestingFailsWithADiagnostic) {
  const size_t n = kHostile;
  const std::pair<std::string, std::string> cases[] = {
      {"parentheses", "RETURN " + repeat("(", n) + "1" + repeat(")", n)},
      {"NOT chain", "RETURN " + repeat("NOT ", n) + "x"},
      {"minus chain", "RETURN " + repeat("- ", n) + "x"},
      {"left operator chain", "RETURN 1" + repeat(" + 1", n)},
      {"right operator chain", "RETURN " + repeat("2 ^ ", n) + "2"},
      {"AND chain", "MATCH (n) WHERE n.a" + repeat(" AND n.a", n) + " RETURN n"},
      {"comparison chain", "RETURN 1" + repeat(" < 1", n)},
      {"IS NULL chain", "RETURN x" + repeat(" IS NULL", n)},
      {"nested lists", "RETURN " + repeat("[", n) + repeat("]", n)},
      {"nested maps", "RETURN " + repeat("{a: ", n) + "1" + repeat("}", n)},
      {"list comprehensions", "RETURN " + repeat("[x IN ", n) + "y" + repeat("]", n)},
      {"quantifiers", "RETURN " + repeat("any(x IN ", n) + "y" + repeat(" WHERE x)", n)},
      {"CASE", "RETURN " + repeat("CASE WHEN ", n) + "x" + repeat(" THEN 1 END", n)},
      {"function calls", "RETURN " + repeat("f(", n) + repeat(")", n)},
      {"property chain", "RETURN x" + repeat(".a", n)},
      {"postfix property chain", "RETURN $x" + repeat(".a", n)},
      {"index chain", "RETURN x" + repeat("[0]", n)},
      {"slice chain", "RETURN x" + repeat("[..]", n)},
      {"label test chain", "RETURN n" + repeat(":A", n)},
      {"pattern predicates", "MATCH (a) WHERE " + repeat("exists((a {p: ", n) + "1" +
                                 repeat("})--())", n) + " RETURN a"},
      {"pattern comprehensions", "RETURN " + repeat("[(a)--(b) | ", n) + "1" + repeat("]", n)},
      {"EXISTS subqueries", "MATCH (a) WHERE " + repeat("EXISTS { (a) WHERE ", n) + "1" +
                                repeat(" }", n) + " RETURN a"},
      {"FOREACH bodies", repeat("FOREACH (x IN [1] | ", n) + "CREATE ()" + repeat(")", n)},
      {"CALL subqueries", repeat("CALL { ", n) + "RETURN 1" + repeat(" }", n)},
  };
  for (const auto& [name, text] : cases) {
    const Outcome outcome = parse_small(text);
    ASSERT_FALSE(outcome.ok) << name;
    EXPECT_EQ(outcome.code, DiagnosticCode::kRecursionLimit) << name << ": " << outcome.message;
  }
}

TEST(NestingLimit, NamesTheLimitInItsMessages) {
  EXPECT_EQ(parse_small("RETURN " + repeat("(", 200) + "1" + repeat(")", 200)).message,
            "expression nesting exceeds the limit of 128");
  EXPECT_EQ(parse_small(repeat("CALL { ", 200) + "RETURN 1" + repeat(" }", 200)).message,
            "clause nesting exceeds the limit of 128");
}

TEST(NestingLimit, AcceptsNestingUpToTheLimit) {
  // The RETURN item opens one level, each parenthesis one more.
  EXPECT_TRUE(parse_small("RETURN " + repeat("(", 127) + "1" + repeat(")", 127)).ok);
  const Outcome over = parse_small("RETURN " + repeat("(", 128) + "1" + repeat(")", 128));
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.code, DiagnosticCode::kRecursionLimit);
  const Outcome lists = parse_small("RETURN " + repeat("[", 127) + repeat("]", 127));
  ASSERT_TRUE(lists.ok);
  EXPECT_EQ(lists.printed, "RETURN " + repeat("[", 127) + repeat("]", 127));
  EXPECT_TRUE(parse_small("RETURN 1" + repeat(" + 1", 127)).ok);
  EXPECT_FALSE(parse_small("RETURN 1" + repeat(" + 1", 128)).ok);
  EXPECT_TRUE(parse_small(repeat("FOREACH (x IN [1] | ", 127) + "CREATE ()" + repeat(")", 127)).ok);
}

TEST(NestingLimit, LongFlatConstructsStillParse) {
  const size_t n = kHostile;
  const std::string cases[] = {
      "RETURN [1" + repeat(", 1", n) + "]",
      "RETURN {a0: 1" + repeat(", a: 1", n) + "}",
      "MATCH (a)" + repeat("-->()", n) + " RETURN a",
      "MATCH (a:L" + repeat(":L", n) + ") RETURN a",
      "RETURN f(1" + repeat(", 1", n) + ")",
      "RETURN 1" + repeat(" UNION RETURN 1", n / 10),
      "MATCH (a)" + repeat(" SET a.x = 1", n / 10) + " RETURN a",
      "RETURN 1" + repeat(", 1", n),
  };
  for (const std::string& text : cases) {
    EXPECT_TRUE(parse_small(text).ok) << text.substr(0, 40);
  }
}

TEST(NestingLimit, LabelTestsNeverCopyExponentially) {
  // Each `:A:B` group copies everything before it; stacking groups behind an
  // index would double the tree every time without the copy budget.
  const auto start = std::chrono::steady_clock::now();
  const Outcome doubling = parse_small("RETURN x" + repeat(":A:B[0]", 60));
  EXPECT_FALSE(doubling.ok);
  EXPECT_EQ(doubling.code, DiagnosticCode::kRecursionLimit);
  EXPECT_EQ(doubling.message, "label test expands its expression beyond the size limit");
  const Outcome wide = parse_small("RETURN [1" + repeat(", 1", 20000) + "]" + repeat(":A", 100));
  EXPECT_FALSE(wide.ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Ordinary label tests are unaffected.
  EXPECT_TRUE(parse_small("MATCH (n) WHERE n:A:B:C AND n.x:D RETURN n").ok);
}

// A thread whose stack holds fewer levels than the limit refuses nesting
// past what it holds, with the same code, and still parses shallow text.
// (The thread library may hand a new thread a cached stack up to four times
// the size asked for: even 512 KiB holds fewer than 120 levels.)
TEST(NestingLimit, ASmallerStackHoldsFewerLevels) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's frames make the sizes here meaningless";
#endif
  const size_t small = 128 * 1024;
  const Outcome deep = parse_small("RETURN " + repeat("(", 120) + "1" + repeat(")", 120), small);
  ASSERT_FALSE(deep.ok);
  EXPECT_EQ(deep.code, DiagnosticCode::kRecursionLimit);
  EXPECT_NE(deep.message.find("that this thread's stack holds"), std::string::npos) << deep.message;
  EXPECT_TRUE(parse_small("RETURN " + repeat("(", 5) + "1" + repeat(")", 5), small).ok);
  const Outcome clauses = parse_small(repeat("CALL { ", 120) + "RETURN 1" + repeat(" }", 120), small);
  EXPECT_EQ(clauses.code, DiagnosticCode::kRecursionLimit);
  EXPECT_EQ(clauses.message.rfind("clause nesting exceeds the limit of ", 0), 0u) << clauses.message;
}

}  // namespace
}  // namespace velkor::query
