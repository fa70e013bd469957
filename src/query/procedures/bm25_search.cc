/*
 * Scores the documents of one label against a query in a single scan and returns the best as
 * records. bm25_options turns the map argument into checked options; bm25_search then gathers the
 * term counts of each document together with the totals over all documents, since no weight can be
 * computed before the last one is read. Only documents that match a query term are kept as
 * candidates, and they refer to the scanned nodes by position. The scanned records must therefore
 * stay in place until the hits are sorted and cut, when the surviving nodes are moved out.
 */
#include "query/procedures/bm25_search.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "query/exec/walker/run.h"
#include "query/procedures/bm25_tokenizer.h"
#include "storage/read/snapshot.h"

namespace velkor::query::procedures {
namespace {

struct Bm25Options {
  std::string label;
  std::vector<std::string> text_properties;
  std::string query;
  std::optional<uint64_t> k;
};

// The result points into `map`, so it is valid only while the map lives; a missing key gives null.
const core::RuntimeValue* find_key(const core::RuntimeMap& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

core::Result<Bm25Options, ExecError> bm25_options(const std::vector<Expr>& args, const Params& params) {
  if (args.size() != 1) {
    return core::Err(procedure_error(
        "search.bm25 requires one map argument, e.g. {label: 'Note', text_property: 'body', query: $q}"));
  }
  VELKOR_ASSIGN_OR_RETURN(core::RuntimeValue value, evaluate_option(args[0], params));
  const core::RuntimeMap* map = value.get_if<core::RuntimeMap>();
  if (map == nullptr) {
    return core::Err(procedure_error(
        "search.bm25 expects a single map argument, e.g. {label: 'Note', text_property: 'body', query: $q}"));
  }
  Bm25Options options;
  const core::RuntimeValue* label = find_key(*map, "label");
  if (label == nullptr || label->get_if<std::string>() == nullptr) {
    return core::Err(procedure_error("search.bm25 requires a `label` string"));
  }
  options.label = *label->get_if<std::string>();
  const core::RuntimeValue* query = find_key(*map, "query");
  if (query == nullptr || query->get_if<std::string>() == nullptr) {
    return core::Err(procedure_error("search.bm25 requires a `query` string"));
  }
  options.query = *query->get_if<std::string>();
  // `text_properties` wins when both keys are given, and `text_property` is then not even
  // type-checked.
  if (const core::RuntimeValue* list = find_key(*map, "text_properties")) {
    const core::RuntimeList* items = list->get_if<core::RuntimeList>();
    if (items == nullptr) return core::Err(procedure_error("search.bm25 `text_properties` must be a list of strings"));
    if (items->empty()) return core::Err(procedure_error("search.bm25 `text_properties` must be non-empty"));
    for (const core::RuntimeValue& item : *items) {
      const std::string* name = item.get_if<std::string>();
      if (name == nullptr) return core::Err(procedure_error("search.bm25 `text_properties` must be a list of strings"));
      options.text_properties.push_back(*name);
    }
  } else if (const core::RuntimeValue* one = find_key(*map, "text_property")) {
    const std::string* name = one->get_if<std::string>();
    if (name == nullptr) return core::Err(procedure_error("search.bm25 `text_property` must be a string"));
    options.text_properties.push_back(*name);
  } else {
    return core::Err(procedure_error("search.bm25 requires `text_property` (string) or `text_properties` (list)"));
  }
  if (const core::RuntimeValue* k = find_key(*map, "k")) {
    const int64_t* n = k->get_if<int64_t>();
    // Zero is accepted and later cuts the result to nothing. A Float such as 5.0 is refused, as
    // only an integer value passes.
    if (n == nullptr || *n < 0) return core::Err(procedure_error("search.bm25 `k` must be a non-negative integer"));
    options.k = static_cast<uint64_t>(*n);
  }
  return options;
}

struct Candidate {
  size_t position;
  uint64_t length;
  std::vector<uint32_t> counts;  // per query term
};

struct Hit {
  size_t position;
  double score;
};

}  // namespace

core::Result<Records, ExecError> bm25_search(const std::vector<Expr>& args, const storage::Snapshot& snapshot,
                                             const Params& params) {
  VELKOR_ASSIGN_OR_RETURN(Bm25Options options, bm25_options(args, params));
  std::vector<std::string> terms;
  for (auto& [token, count] : term_frequencies(options.query).counts) terms.push_back(token);
  // A query of punctuation alone has no tokens and gives an empty result without a scan.
  if (terms.empty()) return Records();
  // The hash map yields the terms in no fixed order. Sorting fixes the order in which the rounded
  // term scores are added, so the sums do not depend on hashing.
  std::sort(terms.begin(), terms.end());

  auto scanned = snapshot.scan_label_nodes(options.label, std::nullopt, {});
  if (!scanned.ok()) return core::Err(walker::from_storage(std::move(scanned).error()));
  std::vector<storage::NodeRecord> records = std::move(scanned).value();

  uint64_t documents = 0;
  uint64_t total_length = 0;
  std::vector<uint64_t> df(terms.size(), 0);
  std::vector<Candidate> candidates;
  uint32_t since_check = 0;
  for (size_t position = 0; position < records.size(); ++position) {
    std::string text;
    bool any = false;
    for (const std::string& name : options.text_properties) {
      auto it = records[position].properties.find(name);
      if (it == records[position].properties.end()) continue;
      const std::string* s = it->second.get_if<std::string>();
      if (s == nullptr) continue;
      // `any`, not a non-empty `text`, marks a document: a node whose only text is "" still
      // counts, with length 0.
      if (any) text += ' ';
      text += *s;
      any = true;
    }
    if (!any) continue;
    TermFrequencies tf = term_frequencies(text);
    Candidate candidate{position, tf.length, std::vector<uint32_t>(terms.size(), 0)};
    bool matched = false;
    for (size_t j = 0; j < terms.size(); ++j) {
      auto it = tf.counts.find(terms[j]);
      if (it == tf.counts.end() || it->second == 0) continue;
      candidate.counts[j] = it->second;
      // Counts documents, not occurrences: a term found five times in one text adds 1.
      ++df[j];
      matched = true;
    }
    if (matched) candidates.push_back(std::move(candidate));
    // Documents without a match count too, because term rarity and average length are taken over
    // all documents.
    ++documents;
    total_length += tf.length;
    if (since_check < 4095) {
      ++since_check;
    } else {
      if (auto stop = walker::deadline_error()) return core::Err(std::move(*stop));
      since_check = 0;
    }
  }

  const double n = static_cast<double>(documents);
  std::vector<double> idf(terms.size());
  for (size_t j = 0; j < terms.size(); ++j) {
    const double d = static_cast<double>(df[j]);
    // The added 1.0 keeps the logarithm positive even for a term found in every document: n = 10
    // and d = 10 give log(0.5 / 10.5 + 1), about 0.047, while d = 1 gives about 1.99.
    idf[j] = std::log(((n - d) + 0.5) / (d + 0.5) + 1.0);
  }
  double avgdl = 1.0;
  // Empty texts can pull the average below one token, as 1 token in 4 documents gives 0.25; it is
  // then raised to 1.0.
  if (documents > 0) avgdl = std::max(static_cast<double>(total_length) / n, 1.0);

  std::vector<Hit> hits;
  hits.reserve(candidates.size());
  for (const Candidate& c : candidates) {
    // A text of average length gets 1.5 and one twice as long 2.625, so long texts need more
    // occurrences for the same score. At average length a single occurrence adds 2.5 * idf / (1.5
    // + 1), which is the idf itself.
    const double norm = ((static_cast<double>(c.length) / avgdl) * 0.75 + 0.25) * 1.5;
    // -0.0 is the neutral start of a floating-point sum: adding x to it gives x, signed zeros
    // included.
    double score = -0.0;
    for (size_t j = 0; j < terms.size(); ++j) {
      if (c.counts[j] == 0) {
        score += 0.0;
        continue;
      }
      const double tf = static_cast<double>(c.counts[j]);
      score += ((tf * 2.5) * idf[j]) / (norm + tf);
    }
    hits.push_back(Hit{c.position, score});
  }
  std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
    // The ids are read from `records`, so the sort has to come before the nodes are moved out.
    return score_desc_before(a.score, records[a.position].id, b.score, records[b.position].id);
  });
  if (options.k && *options.k < hits.size()) hits.resize(*options.k);

  Records out;
  out.reserve(hits.size());
  for (const Hit& hit : hits) {
    const double score = hit.score;
    // Each position occurs in at most one hit, so no record is moved twice.
    out.push_back({core::RuntimeValue(walker::node_value(std::move(records[hit.position]))), core::RuntimeValue(score)});
  }
  return out;
}

}  // namespace velkor::query::procedures
