/*
 * Turns parsed notes into edges, placeholder nodes and tag nodes in successive passes over one
 * list. Every note key is registered before the aliases, and both before a link is looked up, so a
 * note may point at one that comes later. Repeated edges are dropped next, and tags come last.
 * Results gather in one struct that is moved out at the end, so a resolver serves a single run.
 */
#include "markdown/link_resolution.h"

#include <unordered_map>
#include <unordered_set>

namespace velkor::markdown {
namespace {

// Drops repeated pairs, keeping each pair's first occurrence.
void drop_repeats(std::vector<IdPair>& pairs) {
  std::unordered_set<IdPair, IdPairHash> seen;
  std::vector<IdPair> kept;
  kept.reserve(pairs.size());
  for (const auto& pair : pairs) {
    if (seen.insert(pair).second) kept.push_back(pair);
  }
  pairs = std::move(kept);
}

class Resolver {
 public:
  Resolver(const std::vector<ParsedNote>& notes, bool placeholders) : notes_(notes), placeholders_(placeholders) {}

  VaultResolution run() {
    register_keys();
    register_aliases();
    for (const auto& note : notes_) {
      for (const auto& target : note.links) resolve(note, target, out_.link_edges, out_.links_dangling);
      for (const auto& target : note.embeds) resolve(note, target, out_.embed_edges, out_.embeds_dangling);
    }
    // Distinct targets can still give the same pair: a note linking to both "target" and its alias
    // "t" produces two equal edges.
    drop_repeats(out_.link_edges);
    drop_repeats(out_.embed_edges);
    for (const auto& note : notes_) {
      for (const auto& tag : note.tags) add_tag(note, tag);
    }
    return std::move(out_);
  }

 private:
  void register_keys() {
    for (const auto& note : notes_) {
      // Counts the notes beyond the first for a key, so three notes sharing one stem add 2.
      if (!note_keys_.insert(note.key).second) ++out_.name_collisions;
    }
  }

  void register_aliases() {
    for (const auto& note : notes_) {
      for (const auto& alias : note.aliases) {
        if (note_keys_.count(alias)) continue;
        // emplace leaves an existing entry alone, which keeps a contested alias with the first
        // note; only a new entry is counted.
        if (alias_targets_.emplace(alias, note.id).second) ++out_.aliases_registered;
      }
    }
  }

  void resolve(const ParsedNote& note, const std::string& target, std::vector<IdPair>& edges,
               uint64_t& dangling) {
    if (note_keys_.count(target)) {
      edges.emplace_back(note.id, note_id_of_key(target));
      return;
    }
    if (auto alias = alias_targets_.find(target); alias != alias_targets_.end()) {
      edges.emplace_back(note.id, alias->second);
      return;
    }
    // Counted for each note and target whether or not placeholders are on, and before repeated
    // edges are dropped.
    ++dangling;
    if (!placeholders_) return;
    core::NodeId id = note_id_of_key(target);
    edges.emplace_back(note.id, id);
    // Many notes may miss the same target; they share one id, and emplace keeps a single stub for
    // it.
    out_.placeholder_nodes.emplace(id, target);
  }

  void add_tag(const ParsedNote& note, const std::string& tag) {
    core::NodeId id = tag_id_of_path(tag);
    out_.tag_nodes.emplace(id, tag);
    // The note is joined only to the tag it carries. For "a/b/c" the loop below cuts to "a/b" and
    // then "a", adding the pairs (a/b/c, a/b) and (a/b, a).
    out_.tag_edges.emplace_back(note.id, id);
    std::string_view path = tag;
    core::NodeId child = id;
    // "/x" has no ancestor: a "/" at position 0 separates nothing.
    for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash != 0; slash = path.rfind('/')) {
      path = path.substr(0, slash);
      core::NodeId parent = tag_id_of_path(path);
      out_.tag_nodes.emplace(parent, std::string(path));
      out_.subtag_pairs.emplace(child, parent);
      child = parent;
    }
  }

  // Held by reference, so the caller's vector must outlive the resolver.
  const std::vector<ParsedNote>& notes_;
  bool placeholders_;
  std::unordered_set<std::string> note_keys_;
  std::unordered_map<std::string, core::NodeId> alias_targets_;
  VaultResolution out_;
};

}  // namespace

VaultResolution resolve_vault(const std::vector<ParsedNote>& notes, bool placeholders) {
  return Resolver(notes, placeholders).run();
}

}  // namespace velkor::markdown
