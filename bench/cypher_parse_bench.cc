// Cypher front-end throughput: tokenize and parse a corpus of typical
// statements (point lookups, traversals, aggregations, writes, schema
// commands). The figure of interest is the time per statement, reported as
// "per_query"; the lexer alone is measured beside it.

#include <benchmark/benchmark.h>

#include <string_view>

#include "query/parser/lexer.h"
#include "query/parser/statement_parser.h"

namespace {

constexpr std::string_view kCorpus[] = {
    "MATCH (n:Person) RETURN n.name",
    "MATCH (n:Person {id: $id}) RETURN n",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.name = 'Ada' RETURN b.name ORDER BY b.name",
    "MATCH (a)-[r:KNOWS*1..3]->(b) WHERE a.age > 30 AND b.city STARTS WITH 'Ber' "
    "RETURN a, count(DISTINCT b) AS friends ORDER BY friends DESC LIMIT 10",
    "MATCH (n:Note) WHERE n.title CONTAINS $q OR n.body =~ '.*graph.*' "
    "RETURN n.title, size(n.tags) SKIP 20 LIMIT 20",
    "OPTIONAL MATCH (p:Person)-[:LIVES_IN]->(c:City) "
    "WITH c, collect(p.name) AS names WHERE size(names) > 2 RETURN c.name, names",
    "UNWIND $rows AS row MERGE (n:Item {id: row.id}) "
    "ON CREATE SET n.created = timestamp() ON MATCH SET n += row.props",
    "CREATE (a:Person {name: 'A', age: 42})-[:KNOWS {since: 2020}]->(b:Person {name: 'B'})",
    "MATCH (n:Tmp) WHERE n.expires < $now DETACH DELETE n",
    "MATCH p = shortestPath((a:Person {id: $a})-[*..6]-(b:Person {id: $b})) RETURN length(p)",
    "MATCH (a)-->(b)-->(c)-->(a) WHERE id(a) < id(b) AND id(b) < id(c) RETURN count(*)",
    "RETURN [x IN range(0, 10) WHERE x % 2 = 0 | x * x] AS squares, "
    "CASE WHEN $flag THEN 'yes' ELSE 'no' END AS answer",
    "MATCH (n) WHERE EXISTS { (n)-[:TAGGED]->(:Tag {name: 'db'}) } "
    "RETURN n.title AS title, [(n)-[:LINKS]->(m) | m.title] AS links",
    "CALL algo.pagerank({label: 'Page', iterations: 20}) YIELD node_id, score "
    "RETURN node_id, score ORDER BY score DESC LIMIT 5",
    "CREATE INDEX person_name IF NOT EXISTS FOR (n:Person) ON (n.name)",
    "FOREACH (x IN $items | CREATE (:Item {v: x}))",
};

void BM_ParseStatement(benchmark::State& state) {
  size_t statements = 0;
  for (auto _ : state) {
    for (std::string_view text : kCorpus) {
      auto query = velkor::query::parse_statement(text);
      benchmark::DoNotOptimize(query);
      ++statements;
    }
  }
  // Seconds per statement; printed with a unit prefix (e.g. "8.5us").
  state.counters["per_query"] = benchmark::Counter(
      static_cast<double>(statements), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseStatement);

void BM_Tokenize(benchmark::State& state) {
  size_t statements = 0;
  for (auto _ : state) {
    for (std::string_view text : kCorpus) {
      auto tokens = velkor::query::lexer::tokenize(text);
      benchmark::DoNotOptimize(tokens);
      ++statements;
    }
  }
  // Seconds per statement; printed with a unit prefix (e.g. "8.5us").
  state.counters["per_query"] = benchmark::Counter(
      static_cast<double>(statements), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Tokenize);

}  // namespace

BENCHMARK_MAIN();
