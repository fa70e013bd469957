// File: storage/session/session_settings.h
//
// SessionSettings: what a writer session reads from the environment when it
// opens (later changes affect only sessions opened later).
//
//   VELKOR_ADJACENCY / _BUDGET_MIB         switch, default 512 MiB
//   VELKOR_NODE_CACHE / _BUDGET_MIB        switch, default 256 MiB
//   VELKOR_SST_CACHE / _BUDGET_MIB         switch, default 256 MiB
//   VELKOR_MEMTABLE_SNAPSHOT_EVERY         number, default 0 (never)
//   VELKOR_SMALL_RANGED_READS              switch: tables of a local
//                                          directory read by ranges from 1 MiB
//   VELKOR_FLUSH_DRAIN                     switch: a flush frees a large
//                                          memtable as it goes
//   VELKOR_FLUSH_DRAIN_MIN_ENTRIES         number, default 1048576: what
//                                          "large" is
//
// Switch rule: on unless the value is exactly "0". Number rule: an optional
// "+" then decimal digits only, fitting 64 bits, else the default; MiB
// become bytes saturating at 2^64 - 1; a budget of 0 bytes becomes 1.
//
// Thread safety: reading the environment is not synchronised with setenv;
// call from the opening thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::storage {

struct SessionSettings {
  std::optional<uint64_t> adjacency_budget_bytes;  // absent: switched off
  std::optional<uint64_t> node_cache_budget_bytes;
  std::optional<uint64_t> sst_cache_budget_bytes;
  uint64_t snapshot_every = 0;
  // Where small reads are cheap, lookups read tables from 1 MiB by ranges
  // (not from 16 MiB), so a first statement pays for what it reads.
  bool small_ranged_reads = true;
  // A flush of a memtable with at least this many entries drains it
  // (absent: never).
  std::optional<uint64_t> flush_drain_entries = uint64_t{1} << 20;
  // A commit whose WAL segment is larger than this streams it in windows
  // of this size when the store completes conditional uploads itself (not
  // read from the environment; tests make it small).
  uint64_t wal_stream_window_bytes = uint64_t{32} << 20;
};

// The number rule applied to one value; nothing when it does not parse.
std::optional<uint64_t> parse_env_number(std::string_view text);
// MiB to bytes, saturating.
uint64_t mib_to_bytes(uint64_t mib);

SessionSettings read_session_settings();

}  // namespace velkor::storage
