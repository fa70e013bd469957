/*
 * Checks how small vaults built in memory resolve into edges, counters, placeholders and tag
 * nodes. Each note is parsed from an empty text to get its key and id from the path, after which
 * its lists are overwritten. What a test lists therefore reaches the resolver as written, with no
 * normalization on the way.
 */
#include "markdown/link_resolution.h"

#include <gtest/gtest.h>

namespace velkor::markdown {
namespace {

// Links, embeds and aliases must already be in key form. Only the path is folded, so "Target.md"
// has to be linked as "target".
ParsedNote note(const std::string& path, std::vector<std::string> links = {}, std::vector<std::string> embeds = {},
                std::vector<std::string> tags = {}, std::vector<std::string> aliases = {}) {
  ParsedNote n = parse_note(path, "");
  n.links = std::move(links);
  n.embeds = std::move(embeds);
  n.tags = std::move(tags);
  n.aliases = std::move(aliases);
  return n;
}

core::NodeId id(const std::string& key) { return note_id_of_key(key); }
core::NodeId tag(const std::string& path) { return tag_id_of_path(path); }

TEST(ResolveVault, DuplicateStemsShareOneId) {
  // "a/x.md" and "b/x.md" both have the key "x": one collision, and a single id for the link from
  // c to reach.
  auto r = resolve_vault({note("a/x.md"), note("b/x.md"), note("c.md", {"x"})}, false);
  EXPECT_EQ(r.name_collisions, 1u);
  EXPECT_EQ(r.link_edges, (std::vector<IdPair>{{id("c"), id("x")}}));
}

TEST(ResolveVault, NoteKeysWinOverAliasesAndFirstAliasWins) {
  // Alias "b" of a.md loses to the note b.md, and "t" stays with a.md, the first to claim it, so
  // one alias is registered. The link from a.md to "t" becomes an edge to itself, and the links
  // "t" and "a" of z.md collapse into one edge.
  auto r = resolve_vault({note("a.md", {"b", "t"}, {}, {}, {"b", "t"}), note("b.md", {}, {}, {}, {"t"}),
                          note("target.md"), note("z.md", {"t", "a"})},
                         false);
  EXPECT_EQ(r.aliases_registered, 1u);
  EXPECT_EQ(r.link_edges, (std::vector<IdPair>{{id("a"), id("b")}, {id("a"), id("a")}, {id("z"), id("a")}}));
  EXPECT_EQ(r.links_dangling, 0u);
}

TEST(ResolveVault, KeyAndAliasOfOneNoteGiveOneEdge) {
  auto r = resolve_vault({note("Target.md", {}, {}, {}, {"t"}), note("s.md", {"target", "t"})}, false);
  EXPECT_EQ(r.link_edges, (std::vector<IdPair>{{id("s"), id("target")}}));
}

TEST(ResolveVault, DanglingTargetsAndPlaceholders) {
  // Two links and one embed miss the same target. Placeholders add three edges but one stub node,
  // and the dangling counts stay the same.
  std::vector<ParsedNote> notes{note("a.md", {"missing"}), note("b.md", {"missing"}), note("c.md", {}, {"missing"})};
  auto without = resolve_vault(notes, false);
  EXPECT_TRUE(without.link_edges.empty());
  EXPECT_TRUE(without.placeholder_nodes.empty());
  EXPECT_EQ(without.links_dangling, 2u);
  EXPECT_EQ(without.embeds_dangling, 1u);
  auto with = resolve_vault(notes, true);
  EXPECT_EQ(with.link_edges.size() + with.embed_edges.size(), 3u);
  EXPECT_EQ(with.placeholder_nodes, (std::map<core::NodeId, std::string>{{id("missing"), "missing"}}));
  EXPECT_EQ(with.links_dangling, 2u);
  EXPECT_EQ(with.embeds_dangling, 1u);
}

TEST(ResolveVault, NestedTagsImplyTheirAncestors) {
  // "/x" has no parent, while "y/" has the parent "y". "Work" and "work" remain two tags because a
  // tag's id comes from its exact text.
  auto r = resolve_vault({note("n.md", {}, {}, {"a/b/c"}), note("m.md", {}, {}, {"a/b", "/x", "y/", "Work", "work"})},
                         false);
  std::map<core::NodeId, std::string> expected_tags{{tag("a/b/c"), "a/b/c"}, {tag("a/b"), "a/b"}, {tag("a"), "a"},
                                                    {tag("/x"), "/x"},       {tag("y/"), "y/"},   {tag("y"), "y"},
                                                    {tag("Work"), "Work"},   {tag("work"), "work"}};
  EXPECT_EQ(r.tag_nodes, expected_tags);
  EXPECT_EQ(r.subtag_pairs,
            (std::set<IdPair>{{tag("a/b/c"), tag("a/b")}, {tag("a/b"), tag("a")}, {tag("y/"), tag("y")}}));
  // One edge from n and five from m; implied ancestors add tag nodes but no note edges.
  EXPECT_EQ(r.tag_edges.size(), 6u);
  EXPECT_EQ(r.tag_edges.front(), (IdPair{id("n"), tag("a/b/c")}));
}

}  // namespace
}  // namespace velkor::markdown
