// File: query/exec/walker/path_count_walk.h
//
// The walk of path_count (path_count.h): what one count's levels and node
// tests are, and the counter that walks each source's paths one at a time
// and counts the last two steps (path_counter.cc). Internal to the
// executor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "query/exec/walker/aggregate_state.h"
#include "query/exec/walker/run.h"

namespace velkor::query::walker::path_walk {

// Why the count stops early: the run's failure, or none when the
// operators one after the other are to run instead (they report what
// failed in their own words).
struct Halt {
  std::optional<ExecError> error;
};
using Step = std::optional<Halt>;  // none: go on

inline Step fail(ExecError error) { return Halt{std::move(error)}; }
inline Step step_back() { return Halt{}; }

// A relationship within one path: its type (an index into the count's
// type names) and its ends. Two relationships of one type between the same
// ends in the same direction are one.
struct RelKey {
  uint32_t type = 0;
  core::NodeId src;
  core::NodeId dst;
  friend bool operator==(const RelKey&, const RelKey&) = default;
};

struct Hop {
  core::NodeId partner;
  uint32_t type = 0;
  bool incoming = false;
};

inline RelKey key_of(const Hop& hop, const core::NodeId& from) {
  return hop.incoming ? RelKey{hop.type, hop.partner, from} : RelKey{hop.type, from, hop.partner};
}

// What a node must be to be walked through or to end a path at one place
// of the chain: held by storage (always), carrying `labels`, and passing
// `filters`, each reading plain properties of `variable` alone.
struct NodeTest {
  std::string variable;
  std::vector<std::string> labels;
  std::vector<const Expr*> filters;
};

// One relationship step of the walk, from place i to place i + 1.
struct Level {
  std::vector<uint32_t> types;  // indices into the type names
  plan::Direction direction = plan::Direction::kOutgoing;
  uint32_t walk_test = 0;           // to walk on from place i + 1
  std::optional<uint32_t> end_test; // to end a path at place i + 1
  std::vector<uint32_t> apart;      // earlier levels whose relationship this one's may not be
};

// The groups by the key text of their keys, as the Aggregate orders them.
struct Group {
  AggregateGroup group;
  uint64_t paths = 0;
  std::unordered_set<core::NodeId> ends;
  // Nodes whose every last-level partner is among `ends` already.
  std::unordered_set<core::NodeId> spent;
  // The ends numbered by the last level's block (rank_last_ends): a bit
  // per partner of the block, and how many are set.
  std::vector<uint64_t> end_bits;
  uint64_t ranked_ends = 0;
};

class PathCounter {
 public:
  PathCounter(Walker& w, std::vector<std::string> type_names, std::vector<Level> levels,
              std::vector<NodeTest> tests, bool distinct_ends);
  ~PathCounter();
  PathCounter(const PathCounter&) = delete;
  PathCounter& operator=(const PathCounter&) = delete;

  // Tests nodes from scans rather than by lookups. `most_met`: the walk
  // meets about as many nodes as are stored, and then a test of labels
  // alone is decided for every scanned node at once.
  void test_by_scans(bool most_met);
  // Walks from a few sources: partners are read node by node until a
  // block is due, not by building whole blocks first.
  void read_by_node_until_due();
  // The last level returns to the source (the paths are cycles); test
  // `closing_test` is the source's there.
  void close_at_source(uint32_t closing_test);
  // Numbers the last level's ends by the partner ranks of its block, when
  // one block alone decides that level (one type, one direction): each
  // group then holds a bit per partner of the block, and each partner is
  // tested once, in place of a set of ids and a lookup per end met.
  // Whether it does. REQUIRES: only distinct ends are counted, no cycle.
  core::Result<bool, ExecError> rank_last_ends(uint64_t most_groups);
  // The distinct ends of the walks of 1 to `max` hops from `source`, found
  // breadth-first over nodes, each node's relationships listed once.
  // REQUIRES: a variable-length walk's levels, directed, counting only
  // distinct ends.
  Step reach_from(const core::NodeId& source, uint32_t max, Group& group);
  // Counts the paths from `source` into `group`.
  Step count_from(const core::NodeId& source, Group& group);
  // Whether `node` passes test `test`.
  Step passes(uint32_t test, const core::NodeId& node, bool& out);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::query::walker::path_walk
