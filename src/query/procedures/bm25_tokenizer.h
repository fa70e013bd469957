// File: query/procedures/bm25_tokenizer.h
//
// The text tokenizer of BM25 scoring, shared by the `bm25` function and the
// full-text search procedure. A token is a maximal run of token characters:
// ASCII letters and digits, and characters above U+007F that are Unicode
// Alphabetic or of category Nd, Nl or No. Everything else separates tokens
// (spaces, punctuation, '_', the apostrophe, symbols, controls; ill-formed
// UTF-8 bytes too). Tokens are lower-cased in ASCII only (A-Z -> a-z):
// "ÉCOLE" gives "École", "Foo_Bar" gives "foo" and "bar".
//
// Pure functions; thread-safe; never fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velkor::query {

// The tokens of `text` in text order, repeats kept.
std::vector<std::string> tokenize(std::string_view text);

struct TermFrequencies {
  std::unordered_map<std::string, uint32_t> counts;
  uint64_t length = 0;  // tokens, repeats included
};

TermFrequencies term_frequencies(std::string_view text);

}  // namespace velkor::query
