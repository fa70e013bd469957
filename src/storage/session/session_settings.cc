/*
 * Builds a session's settings from environment variables, combining a switch and a number into an
 * optional byte budget where a cache needs both. Bad input is not reported: a number that does not
 * parse gives way to its default, and a size too large saturates.
 */
#include "storage/session/session_settings.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

namespace velkor::storage {
namespace {

constexpr uint64_t kMib = 1 << 20;

bool switch_on(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr || std::string_view(value) != "0";
}

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  return parse_env_number(value).value_or(fallback);
}

// Nothing means switched off, so a budget of 0 is raised to 1 byte and the result still reads as
// on.
std::optional<uint64_t> budget(const char* switch_name, const char* budget_name, uint64_t default_mib) {
  if (!switch_on(switch_name)) return std::nullopt;
  return std::max<uint64_t>(1, mib_to_bytes(env_number(budget_name, default_mib)));
}

}  // namespace

std::optional<uint64_t> parse_env_number(std::string_view text) {
  // Drops one sign only: "++1" then fails on the second, and a lone "+" is left empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the next line cannot wrap: at 1844674407370955161 a digit of 5
    // still passes, a 6 does not.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

uint64_t mib_to_bytes(uint64_t mib) {
  if (mib > std::numeric_limits<uint64_t>::max() / kMib) return std::numeric_limits<uint64_t>::max();
  return mib * kMib;
}

SessionSettings read_session_settings() {
  SessionSettings settings;
  settings.adjacency_budget_bytes = budget("VELKOR_ADJACENCY", "VELKOR_ADJACENCY_BUDGET_MIB", 512);
  settings.node_cache_budget_bytes = budget("VELKOR_NODE_CACHE", "VELKOR_NODE_CACHE_BUDGET_MIB", 256);
  settings.sst_cache_budget_bytes = budget("VELKOR_SST_CACHE", "VELKOR_SST_CACHE_BUDGET_MIB", 256);
  settings.snapshot_every = env_number("VELKOR_MEMTABLE_SNAPSHOT_EVERY", 0);
  settings.small_ranged_reads = switch_on("VELKOR_SMALL_RANGED_READS");
  // Absent means never drain, whereas a threshold of 0 would be met by every memtable.
  settings.flush_drain_entries = switch_on("VELKOR_FLUSH_DRAIN")
                                     ? std::optional<uint64_t>(env_number("VELKOR_FLUSH_DRAIN_MIN_ENTRIES", 1 << 20))
                                     : std::nullopt;
  return settings;
}

}  // namespace velkor::storage
