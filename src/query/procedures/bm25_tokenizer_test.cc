// File: query/procedures/bm25_tokenizer_test.cc
#include "query/procedures/bm25_tokenizer.h"

#include <gtest/gtest.h>

namespace velkor::query {
namespace {

using Tokens = std::vector<std::string>;

// Whole token lists are compared, so order and repeats count too. "ÉCOLE" keeps its capital É
// while the ASCII letters after it are folded.
TEST(Bm25Tokenizer, SplitsOnNonAlphanumericsAndFoldsAsciiOnly) {
  struct Case {
    const char* text;
    Tokens want;
  };
  // The ill-formed byte case is written as two literals, because in a single one the hex escape
  // would take the following b as another digit.
  std::vector<Case> cases = {
      {"", {}},
      {"!!!", {}},
      {"ÉCOLE", {"École"}},
      {"Foo_Bar", {"foo", "bar"}},
      {"don't", {"don", "t"}},
      {"MP3", {"mp3"}},
      {"  the  Cat, the cat ", {"the", "cat", "the", "cat"}},
      {"x²y", {"x²y"}},          // U+00B2 is No
      {"Ⅻ tokyo東京", {"Ⅻ", "tokyo東京"}},  // Nl, and Alphabetic ideographs
      {"a\xff" "b", {"a", "b"}},  // ill-formed byte separates
      {"٣٤ café", {"٣٤", "café"}},  // Nd
      {"a€b", {"a", "b"}},  // Sc separates
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.want) << c.text;
}

TEST(Bm25Tokenizer, TermFrequencies) {
  TermFrequencies tf = term_frequencies("a A b, a");
  // "A" folds into "a", giving three of them and one "b"; the length counts all four tokens.
  EXPECT_EQ(tf.length, 4u);
  EXPECT_EQ(tf.counts.at("a"), 3u);
  EXPECT_EQ(tf.counts.at("b"), 1u);
  EXPECT_EQ(term_frequencies("  ").length, 0u);
}

}  // namespace
}  // namespace velkor::query
