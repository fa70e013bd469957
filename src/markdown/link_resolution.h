// File: markdown/link_resolution.h
//
// Resolution: what the parsed vault describes as nodes and edges, worked
// out in memory before anything is written. A link or embed target names
// a note by its key or, failing that, by an alias (a note key always wins
// over an alias; the first note in path order keeps a contested alias);
// otherwise it dangles and, when placeholders are asked for, points at a
// stub node of the target key's id. Every tag is a node, and a nested tag
// a/b/c implies a/b and a, joined child to parent.
//
//   VaultResolution r = resolve_vault(notes, /*placeholders=*/true);
//
// Pure; thread-safe. Input order matters: notes in path order, and the
// items of each note's lists in their order.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "markdown/note_parser.h"

namespace velkor::markdown {

using IdPair = std::pair<core::NodeId, core::NodeId>;

// Hash of an id pair, for the sets that drop repeated edges.
struct IdPairHash {
  size_t operator()(const IdPair& pair) const {
    std::hash<core::NodeId> hash;
    return hash(pair.first) * 31 + hash(pair.second);
  }
};

struct VaultResolution {
  std::vector<IdPair> link_edges;   // first appearance, no repeats
  std::vector<IdPair> embed_edges;  // first appearance, no repeats
  std::map<core::NodeId, std::string> placeholder_nodes;  // id -> target key
  std::map<core::NodeId, std::string> tag_nodes;          // id -> tag path
  std::vector<IdPair> tag_edges;    // note -> tag, in order
  std::set<IdPair> subtag_pairs;    // child tag -> parent tag
  uint64_t name_collisions = 0;
  uint64_t aliases_registered = 0;
  uint64_t links_dangling = 0;
  uint64_t embeds_dangling = 0;
};

VaultResolution resolve_vault(const std::vector<ParsedNote>& notes, bool placeholders);

}  // namespace velkor::markdown
