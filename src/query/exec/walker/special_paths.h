// File: query/exec/walker/special_paths.h
//
// A diagnostic switch over the row executor's special paths: the code that
// answers one statement shape (a scan aggregate, a path count, a shortest
// path, ...) without the general operators. With the environment
// setting VELKOR_SKIP_PATHS the walker leaves some or all of them to the
// general streaming pipeline and operators, whose answers are the same;
// benchmarks use it to measure what each path still wins.
//
//   VELKOR_SKIP_PATHS=all                      every special path skipped
//   VELKOR_SKIP_PATHS=scan_top_n,path_count    only these
//
// Names (case-insensitive, separated by commas or spaces): those of
// kSpecialPaths. An unknown name is ignored. The setting is read at each
// call, so a test may change it between statements.
//
// Thread safety: reads the environment only; as safe as getenv.
#pragma once

#include <array>
#include <string_view>

namespace velkor::query::walker {

inline constexpr std::array<std::string_view, 12> kSpecialPaths = {
    "scan_aggregate",    "scan_top_n",  "expand_count",         "step_degrees",  "expand_group_count",
    "expand_projection", "path_count",  "cycle_count",          "clique_count",  "column_filtered_scan",
    "unwind_fold",       "step_comparison_count"};

// Whether the special path `name` (one of kSpecialPaths) may run.
bool special_path_on(std::string_view name);

}  // namespace velkor::query::walker
