// File: query/exec/functions/scoring_functions.cc
//
// bm25(document, query): the BM25 score of one text for a query with fixed
// collection statistics (k1 1.5, b 0.75, average length 120 tokens, idf 1),
// over the tokens of the full-text search's tokenizer.
#include <unordered_set>

#include "query/exec/functions/function_support.h"
#include "query/procedures/bm25_tokenizer.h"

namespace velkor::query::functions {

using core::RuntimeValue;

namespace {

EvalResult fn_bm25(Call& call) {
  const char* usage = "bm25(document, query) expects two strings";
  if (call.args.size() != 2) return call.fail(usage);
  if (call.args[0].is_null() || call.args[1].is_null()) return RuntimeValue{};
  const auto* doc = call.args[0].get_if<std::string>();
  const auto* query = call.args[1].get_if<std::string>();
  if (doc == nullptr || query == nullptr) return call.fail(usage);
  TermFrequencies tf = term_frequencies(*doc);
  std::vector<std::string> terms = tokenize(*query);
  if (tf.length == 0 || terms.empty()) return RuntimeValue{0.0};
  const double dl = static_cast<double>(tf.length);
  const double k = ((dl / 120.0) * 0.75 + 0.25) * 1.5;
  double score = 0.0;
  std::unordered_set<std::string_view> seen;
  for (const std::string& term : terms) {
    if (!seen.insert(term).second) continue;
    auto it = tf.counts.find(term);
    if (it == tf.counts.end()) continue;
    const double f = it->second;
    score += f * 2.5 / (k + f);
  }
  return RuntimeValue{score};
}

}  // namespace

std::vector<FunctionEntry> scoring_functions() { return {{"bm25", fn_bm25}}; }

}  // namespace velkor::query::functions
