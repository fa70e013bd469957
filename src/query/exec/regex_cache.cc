// File: query/exec/regex_cache.cc
#include <re2/re2.h>

#include "query/exec/expr_eval.h"

namespace velkor::query {

struct RegexCache::Entry {
  std::unique_ptr<re2::RE2> regex;  // null when refused
  std::string error;
};

RegexCache::RegexCache(int64_t max_memory) : max_memory_(max_memory) {}
RegexCache::~RegexCache() = default;
RegexCache::RegexCache(RegexCache&&) noexcept = default;
RegexCache& RegexCache::operator=(RegexCache&&) noexcept = default;

core::Result<const re2::RE2*, std::string> RegexCache::compile(std::string_view pattern) {
  auto it = entries_.find(std::string(pattern));
  if (it == entries_.end()) {
    // Patterns computed per row could each hold up to the memory budget;
    // past kMaxPatterns the cache starts over (a returned pointer is used
    // before the next compile, so dropping entries is safe).
    if (entries_.size() >= kMaxPatterns) entries_.clear();
    auto entry = std::make_unique<Entry>();
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(max_memory_);
    // Matching uses RE2::FullMatch, which anchors at both ends exactly as
    // wrapping the pattern in ^(?:...)$ would, while RE2's error texts keep
    // quoting the pattern as the user wrote it.
    entry->regex = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!entry->regex->ok()) {
      entry->error = entry->regex->error();
      entry->regex.reset();
    }
    it = entries_.emplace(std::string(pattern), std::move(entry)).first;
  }
  if (!it->second->regex) return core::Err(it->second->error);
  return static_cast<const re2::RE2*>(it->second->regex.get());
}

}  // namespace velkor::query
