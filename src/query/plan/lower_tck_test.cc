// Every query statement of the openCypher TCK scenarios goes through the
// parser and the lowering: nothing may crash, and a statement the parser
// accepts must lower unless its scenario expects a compile-time error, or
// one of the planner rules listed below refuses it, or its scenario is listed
// with the reason our planner refuses it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "query/parser/statement_parser.h"
#include "query/plan/lower.h"

namespace velkor::query::plan {
namespace {

namespace fs = std::filesystem;

// Reads each .feature file under the TCK directory with a small line-based reader, then hands the
// query texts to parse_statement and on to lower_query. A refused query is sorted by the first
// test that fits: its scenario expects a compile error, its message is in refusing_rules, its
// scenario is in expected_refusals, or it is unexpected. Both tables are also checked the other
// way round, so an entry that no longer accounts for a refusal fails the test. Mismatches are
// gathered and reported together at the end, so one run shows them all.
constexpr const char* kCallFirst = "a procedure CALL must be the first clause of its query";
constexpr const char* kWithWhere =
    "the WHERE of a WITH sees only the WITH's columns, not the names bound before it";
constexpr const char* kBoundRelationship =
    "a list of relationships bound by an earlier clause cannot be walked by a variable-length pattern";
constexpr const char* kNestedComprehension =
    "a pattern comprehension is planned only as a whole projection item";
constexpr const char* kSkipLimit =
    "SKIP and LIMIT take a non-negative integer literal or a parameter, not an expression";

// (feature file stem, scenario number) -> why lowering refuses it.
const std::map<std::pair<std::string, std::string>, std::string>& expected_refusals() {
  // The number keeps its square brackets because parse_feature captures them with the digits; a
  // key written without them would not match. The map is built on the first call and never
  // destroyed, so nothing is torn down at exit.
  static const auto* refusals = new std::map<std::pair<std::string, std::string>, std::string>{
      {{"Call1", "[3]"}, kCallFirst},
      {{"Call1", "[4]"}, kCallFirst},
      {{"Comparison2", "[3]"}, kWithWhere},
      {{"WithWhere1", "[2]"}, kWithWhere},
      {{"WithWhere1", "[3]"}, kWithWhere},
      {{"WithWhere1", "[4]"}, kWithWhere},
      {{"WithWhere7", "[1]"}, kWithWhere},
      {{"WithWhere7", "[3]"}, kWithWhere},
      {{"TriadicSelection1", "[2]"}, kWithWhere},
      {{"TriadicSelection1", "[3]"}, kWithWhere},
      {{"TriadicSelection1", "[4]"}, kWithWhere},
      {{"TriadicSelection1", "[5]"}, kWithWhere},
      {{"TriadicSelection1", "[6]"}, kWithWhere},
      {{"TriadicSelection1", "[7]"}, kWithWhere},
      {{"TriadicSelection1", "[8]"}, kWithWhere},
      {{"TriadicSelection1", "[9]"}, kWithWhere},
      {{"TriadicSelection1", "[10]"}, kWithWhere},
      {{"TriadicSelection1", "[11]"}, kWithWhere},
      {{"TriadicSelection1", "[12]"}, kWithWhere},
      {{"TriadicSelection1", "[13]"}, kWithWhere},
      {{"TriadicSelection1", "[14]"}, kWithWhere},
      {{"TriadicSelection1", "[15]"}, kWithWhere},
      {{"TriadicSelection1", "[16]"}, kWithWhere},
      {{"TriadicSelection1", "[17]"}, kWithWhere},
      {{"TriadicSelection1", "[18]"}, kWithWhere},
      {{"TriadicSelection1", "[19]"}, kWithWhere},
      {{"Match4", "[8]"}, kBoundRelationship},
      {{"Pattern2", "[7]"}, kNestedComprehension},
      {{"ReturnSkipLimit1", "[3]"}, kSkipLimit},
      {{"ReturnSkipLimit2", "[6]"}, kSkipLimit},
  };
  return *refusals;
}

// Planner rules that refuse whole families of TCK statements: error message
// -> why. Every rule must still be met somewhere in the TCK.
const std::map<std::string, std::string>& refusing_rules() {
  // The test looks up the whole error message, so rewording one in the lowering means changing its
  // key here too.
  static const auto* rules = new std::map<std::string, std::string>{
      {"CREATE node must carry at least one label",
       "every stored node carries a label: CREATE and MERGE refuse an unlabelled new node"},
      {"CREATE relationship must be directed (use `->` or `<-`)",
       "a stored relationship has a direction: CREATE and MERGE refuse `-[:R]-`"},
      {"path bindings inside MERGE are not yet supported",
       "MERGE does not bind a path variable"},
  };
  return *rules;
}

// One plain scenario, or one example row of an outline with its values filled in. Only the texts
// of `executing query` steps are kept, in file order. The number is empty when the title has none
// in brackets.
struct Scenario {
  std::string feature;
  std::string number;
  std::vector<std::string> queries;
  // Holds for the whole scenario: a refusal of any of its queries is then accepted, but a query
  // that lowers is not an error either.
  bool expects_compile_error = false;
};

// The first candidate that holds a tck directory wins: the environment variable, the compiled-in
// path, then a shared directory beside the source directory or one level higher. An environment
// value without a tck directory is passed over, not reported.
std::optional<fs::path> tck_dir() {
  std::vector<fs::path> candidates;
  if (const char* env = std::getenv("VELKOR_SHARED_DIR")) candidates.emplace_back(env);
  candidates.emplace_back(VELKOR_SHARED_DIR);
  candidates.emplace_back(fs::path(VELKOR_SOURCE_DIR).parent_path() / "shared");
  candidates.emplace_back(fs::path(VELKOR_SOURCE_DIR).parent_path().parent_path() / "shared");
  for (const fs::path& shared : candidates) {
    if (fs::is_directory(shared / "tck")) return shared / "tck";
  }
  return std::nullopt;
}

// Carriage returns are stripped as well, so a file with CRLF line ends reads the same. A text of
// blanks gives the empty string.
std::string trim(const std::string& text) {
  const size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string::npos) return "";
  const size_t end = text.find_last_not_of(" \t\r");
  return text.substr(start, end - start + 1);
}

// Turns `| a | b |` into the cells `a` and `b`. The outer bars go first, since the leading one
// would otherwise produce an empty first cell and shift the columns.
std::vector<std::string> table_row(const std::string& line) {
  std::vector<std::string> cells;
  std::string body = trim(line);
  if (!body.empty() && body.front() == '|') body.erase(0, 1);
  if (!body.empty() && body.back() == '|') body.pop_back();
  std::stringstream stream(body);
  std::string cell;
  while (std::getline(stream, cell, '|')) cells.push_back(trim(cell));
  return cells;
}

// Keeps at most one open scenario in current; the next title or the end of the file closes it, and
// only closing appends to the result. Steps before the first title are ignored because current is
// still empty.
std::vector<Scenario> parse_feature(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<Scenario> out;
  std::optional<Scenario> current;
  bool outline = false;
  std::vector<std::map<std::string, std::string>> examples;
  // Works on outline and examples as they stand, so it must run before a new title resets them. An
  // outline gives one entry per example row, and none when it has no rows.
  auto close = [&]() {
    if (!current) return;
    if (!outline) {
      out.push_back(*current);
      return;
    }
    for (const auto& row : examples) {
      // The copy carries the number and the compile-error flag along, so every row of an outline
      // shares one key in expected_refusals.
      Scenario filled = *current;
      for (std::string& query : filled.queries) {
        for (const auto& [key, value] : row) {
          const std::string hole = "<" + key + ">";
          // The search resumes behind the inserted value, so a value that itself contains the hole
          // cannot loop forever. With key `n` and value `3`, `LIMIT <n>` becomes `LIMIT 3`.
          for (size_t at = query.find(hole); at != std::string::npos; at = query.find(hole, at)) {
            query.replace(at, hole.size(), value);
            at += value.size();
          }
        }
      }
      out.push_back(std::move(filled));
    }
  };
  static const std::regex kScenario(R"(Scenario( Outline)?:\s*(\[\d+\])?.*)");
  static const std::regex kStep(
      R"((When|And|Given) (executing query|having executed|executing control query):)");
  static const std::regex kError(R"(Then an? (\w+) should be raised at compile time: (\w+).*)");
  for (size_t i = 0; i < lines.size();) {
    const std::string stripped = trim(lines[i]);
    std::smatch match;
    if (std::regex_match(stripped, match, kScenario)) {
      close();
      current = Scenario{path.stem().string(), match[2].str(), {}, false};
      outline = match[1].matched;
      examples.clear();
      ++i;
      continue;
    }
    if (current && std::regex_match(stripped, match, kStep)) {
      // The text of a setup or control step is read past all the same, so that its lines are not
      // examined as steps or titles.
      const bool query = match[2].str() == "executing query";
      // The line after the step is taken as the opening quotes, and their column is the indent
      // removed from the query.
      size_t j = i + 1;
      const size_t indent = lines[j].find_first_not_of(' ');
      std::string text;
      for (++j; j < lines.size() && trim(lines[j]) != "\"\"\""; ++j) {
        const std::string& line = lines[j];
        if (!text.empty()) text += '\n';
        // With an indent of 6, a line with eight leading spaces keeps two. A line indented less
        // than the quotes is trimmed on both sides instead.
        text += line.size() >= indent && trim(line.substr(0, indent)).empty() ? line.substr(indent)
                                                                             : trim(line);
      }
      if (query) current->queries.push_back(text);
      // j stands on the closing quotes, so reading goes on below them.
      i = j + 1;
      continue;
    }
    if (current && std::regex_match(stripped, match, kError)) {
      current->expects_compile_error = true;
    } else if (current && stripped.rfind("Examples:", 0) == 0) {
      ++i;
      while (i < lines.size() && trim(lines[i]).rfind('|', 0) != 0) ++i;
      // No table follows before the end of the file; leaving the loop still reaches the final
      // close.
      if (i >= lines.size()) break;
      const std::vector<std::string> header = table_row(lines[i++]);
      for (; i < lines.size() && trim(lines[i]).rfind('|', 0) == 0; ++i) {
        const std::vector<std::string> cells = table_row(lines[i]);
        std::map<std::string, std::string> row;
        // A row shorter than the header leaves the remaining keys out, so their holes stay in the
        // query; surplus cells are dropped.
        for (size_t c = 0; c < header.size() && c < cells.size(); ++c) row[header[c]] = cells[c];
        examples.push_back(std::move(row));
      }
      // i already stands on the first line after the table, so it must not be advanced again.
      continue;
    }
    ++i;
  }
  // No title follows the last scenario, so it is closed here.
  close();
  return out;
}

TEST(LowerTck, EveryQueryStatementLowers) {
  const std::optional<fs::path> dir = tck_dir();
  ASSERT_TRUE(dir.has_value()) << "the openCypher TCK was not found beside the checkout";
  std::vector<fs::path> features;
  for (const auto& entry : fs::recursive_directory_iterator(*dir)) {
    if (entry.path().extension() == ".feature") features.push_back(entry.path());
  }
  // Directory iteration has no specified order; sorting keeps the report stable between runs.
  std::sort(features.begin(), features.end());
  size_t statements = 0, parsed = 0, lowered = 0, refused = 0, compile_errors = 0;
  std::vector<std::string> unexpected;
  std::set<std::pair<std::string, std::string>> refusals_seen;
  std::set<std::string> rules_seen;
  for (const fs::path& path : features) {
    for (const Scenario& scenario : parse_feature(path)) {
      for (const std::string& text : scenario.queries) {
        ++statements;
        auto query = parse_statement(text);
        // A text the parser rejects counts as a statement only and is no failure here, whatever
        // its scenario expects.
        if (!query.ok()) continue;
        ++parsed;
        auto plan = lower_query(query.value());
        if (plan.ok()) {
          ++lowered;
          // Every plan equals its deep copy.
          if (!plan_equals(plan.value(), clone_plan(plan.value()))) {
            unexpected.push_back(scenario.feature + " " + scenario.number + ": " + text +
                                 "\n  -> differs from its clone");
          }
          continue;
        }
        const LowerError& error = plan.error();
        const auto key = std::make_pair(scenario.feature, scenario.number);
        // The order of the tests matters: a refusal counted under a rule does not mark its
        // scenario as seen, so a scenario listed although a rule already covers it is reported as
        // stale below.
        if (scenario.expects_compile_error) {
          ++compile_errors;
        } else if (refusing_rules().count(error.message) != 0) {
          ++refused;
          rules_seen.insert(error.message);
        } else if (expected_refusals().count(key) != 0) {
          ++refused;
          refusals_seen.insert(key);
        } else {
          unexpected.push_back(scenario.feature + " " + scenario.number + ": " + text + "\n  -> " +
                               error.to_string());
        }
      }
    }
  }
  // A listed scenario is also reported when its query no longer parses or it has left the TCK,
  // since neither marks its key.
  for (const auto& [key, reason] : expected_refusals()) {
    if (refusals_seen.count(key) == 0) {
      unexpected.push_back(key.first + " " + key.second + " is listed but now lowers (" + reason +
                           ")");
    }
  }
  for (const auto& [message, reason] : refusing_rules()) {
    if (rules_seen.count(message) == 0) {
      unexpected.push_back("the rule \"" + message + "\" no longer refuses anything (" + reason +
                           ")");
    }
  }
  std::string report;
  for (const std::string& line : unexpected) report += line + "\n";
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected outcomes:\n" << report;
  std::cout << "TCK statements " << statements << ", parsed " << parsed << ", lowered " << lowered
            << ", refused by listed rules or scenarios " << refused
            << ", refused where a compile error is expected " << compile_errors << "\n";
  // Keeps the test from passing on nothing, for example when the reader finds no queries: 1000
  // lowered plans fail, 1001 pass.
  EXPECT_GT(lowered, 1000u);
}

}  // namespace
}  // namespace velkor::query::plan
