// Fuzz-style robustness: random token soups, random bytes and mutations of
// valid statements must each end in a tree or one diagnostic, never a crash
// or a hang. Accepted trees are copied and printed; diagnostics must point
// inside the text. The generator is seeded, so a failure reproduces.

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/parser/query_printer.h"
#include "query/parser/statement_parser.h"

namespace velkor::query {
namespace {

// Three generators, drawing on one seeded engine, feed a single check that parses the text and
// inspects whichever side of the result comes back. Token soups glue entries of the fragment table
// together, byte strings ignore the grammar, and mutations damage a corpus statement slightly.
// Because the engine is shared, each text depends on the draws before it, so adding a draw or
// reordering the calls changes the inputs that follow. A second test parses the corpus undamaged,
// so that mutations start from accepted statements.
constexpr const char* kFragments[] = {
    "MATCH", "OPTIONAL", "WHERE", "RETURN", "WITH", "ORDER BY", "SKIP", "LIMIT", "DISTINCT",
    "AS", "UNWIND", "CREATE", "MERGE", "ON", "SET", "DELETE", "DETACH", "REMOVE", "UNION",
    "ALL", "AND", "OR", "XOR", "NOT", "IN", "IS", "NULL", "TRUE", "STARTS WITH", "CONTAINS",
    "CASE", "WHEN", "THEN", "ELSE", "END", "CALL", "FOREACH", "SHOW", "INDEX", "CONSTRAINT",
    "VECTOR", "FULLTEXT", "FOR", "REQUIRE", "IS UNIQUE", "EXISTS", "exists", "any", "all",
    "shortestPath", "EXPLAIN", "YIELD", "METRIC", "DIMENSION", "IF NOT EXISTS",
    "n", "m", "x", "`q`", "`a``b`", "p", "$p", "$1", "1", "0", "42", "1.5", ".5", "1e3",
    "'s'", "\"t\"", "'\\n'", "(", ")", "[", "]", "{", "}", ":", "::", ".", "..", ",", ";",
    "|", "+", "-", "*", "/", "%", "^", "=", "<>", "<", ">", "<=", ">=", "=~", "->", "<-",
    "-->", "<--", "--", "+=", "*1..3", "*", "!", "#", "\xC3\xA9", "\x01", "/*", "*/", "//",
};

constexpr const char* kCorpus[] = {
    "MATCH (n:Person {name: 'x'})-[r:KNOWS*1..3]->(m) WHERE n.age > 3 RETURN n, count(*) AS c",
    "OPTIONAL MATCH p = shortestPath((a)-[*]-(b)) RETURN p ORDER BY a.x DESC SKIP 1 LIMIT 2",
    "WITH [x IN range(1, 10) WHERE x % 2 = 0 | x * x] AS xs UNWIND xs AS x RETURN x",
    "MERGE (n:A {id: $id}) ON CREATE SET n.c = 1 ON MATCH SET n += {m: 2}, n:B:C",
    "MATCH (a) WHERE EXISTS { (a)-->(b) WHERE b.k IS NOT NULL } DETACH DELETE a",
    "FOREACH (x IN [1, 2] | CREATE (:N {v: x}) SET x.y = CASE WHEN x THEN 1 ELSE 2 END)",
    "CALL { MATCH (n) RETURN n UNION ALL MATCH (m) RETURN m } RETURN all(y IN [1] WHERE y)",
    "CALL algo.pagerank({label: 'P'}) YIELD node_id, score AS s RETURN s",
    "CREATE VECTOR INDEX v ON :Doc(e) METRIC cosine DIMENSION 8 WITH {r: 16, alpha: 1.5}",
    "CREATE CONSTRAINT c IF NOT EXISTS FOR (n:User) REQUIRE (n.a, n.b) IS UNIQUE",
    "RETURN [(a)<-[:X|Y]-(b) WHERE b:L | b.name][0..2], {k: $m.key}, n:A:B, -2 ^ 2",
    "REMOVE n.x, n:L SHOW INDEXES",
};

void check_statement(const std::string& text) {
  auto result = parse_statement(text);
  if (result.ok()) {
    // Copying the whole tree and printing the copy, not the original, makes both walks run on
    // whatever shape the random text produced.
    const Query copy = result.value();
    EXPECT_FALSE(format_query(copy).empty()) << text;
    return;
  }
  const Span span = result.error().span;
  EXPECT_LE(span.start, span.end) << text;
  // The end is exclusive and may equal the text size: an error at the end of the 8-byte text
  // `MATCH (a` has the span [8..8).
  EXPECT_LE(span.end, text.size()) << text;
  EXPECT_FALSE(result.error().message.empty()) << text;
}

std::string token_soup(std::mt19937& rng) {
  std::uniform_int_distribution<size_t> length(1, 40);
  std::uniform_int_distribution<size_t> pick(0, std::size(kFragments) - 1);
  std::string text;
  for (size_t i = length(rng); i > 0; --i) {
    text += kFragments[pick(rng)];
    // About one fragment in four gets no space after it, so neighbours can fuse into other tokens:
    // `<` followed by `-->` reads as `<-->`.
    if (rng() % 4 != 0) text += ' ';
  }
  return text;
}

// A length of 0 is allowed, so the empty text is tried too, and a zero byte stays in the string
// like any other character.
std::string random_bytes(std::mt19937& rng) {
  std::uniform_int_distribution<size_t> length(0, 30);
  std::string text;
  for (size_t i = length(rng); i > 0; --i) text += static_cast<char>(rng() % 256);
  return text;
}

std::string mutate(std::mt19937& rng) {
  std::string text = kCorpus[rng() % std::size(kCorpus)];
  const size_t edits = 1 + rng() % 4;
  // An erase or a truncation can leave nothing, and the next edit would then take a remainder by
  // zero; the emptiness test ends the loop first.
  for (size_t e = 0; e < edits && !text.empty(); ++e) {
    const size_t at = rng() % text.size();
    switch (rng() % 5) {
      case 0: text.erase(at, 1 + rng() % 4); break;
      case 1: text.insert(at, kFragments[rng() % std::size(kFragments)]); break;
      case 2: text[at] = static_cast<char>(rng() % 256); break;
      // Duplicates a slice of 1 to 12 bytes at another place. substr builds its own string and
      // stops at the end of the text, so a slice near the end is just shorter.
      case 3: text.insert(at, text.substr(rng() % text.size(), 1 + rng() % 12)); break;
      default: text.resize(at); break;  // truncation
    }
  }
  return text;
}

TEST(ParserFuzz, NeverCrashesOrHangs) {
  std::mt19937 rng(20261214);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  constexpr int kRounds = 15000;
  int round = 0;
  // The clock is read once per round, before its three statements, so a round that has begun is
  // completed even if the deadline passes meanwhile.
  for (; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
    check_statement(token_soup(rng));
    check_statement(random_bytes(rng));
    check_statement(mutate(rng));
  }
  // Leaving the loop because of the deadline would otherwise look like success; comparing the
  // count turns a slow parser into a failure.
  EXPECT_EQ(round, kRounds) << "the rounds did not finish within the time bound";
}

TEST(ParserFuzz, CorpusStatementsParse) {
  for (const char* text : kCorpus) {
    auto result = parse_statement(text);
    EXPECT_TRUE(result.ok()) << text << ": " << (result.ok() ? "" : result.error().message);
  }
}

}  // namespace
}  // namespace velkor::query
