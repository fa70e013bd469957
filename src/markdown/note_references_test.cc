/*
 * Checks the blanking of code and the scanners for links, embeds and tags against short Markdown
 * texts with hand-written results. All but the long-block test walk a table and print the failing
 * input; EXPECT lets the remaining rows run after a failure. Blanking is tested first because the
 * wikilink and tag results rest on it.
 */
#include "markdown/note_references.h"

#include <gtest/gtest.h>

#include "markdown/commonmark_scan.h"

namespace velkor::markdown {
namespace {

using Keys = std::vector<std::string>;

TEST(BlankCodeSpans, HidesCodeAndKeepsOffsets) {
  // A blanked byte becomes one space, and inside a fence that includes the line breaks: the three
  // fenced lines before "after" are 4 + 6 + 4 bytes, hence 14 spaces. In the quoted fence only the
  // first ">" survives, as blanking starts at the opening backticks.
  const std::pair<std::string, std::string> cases[] = {
      {"a `[[x]]` b", "a         b"},
      {"``a ` b`` c", "          c"},
      {"```\n[[x]]\n```\nafter", "              after"},
      {"~~~~ info #t\ncode\n~~~~~\n#z", "                        #z"},
      {"    [[indented]]\n\npara", "                \n\npara"},
      {"> ```\n> [[q]]\n> ```\n", ">                   "},
      {"```\nunclosed [[x]]", "                  "},
      {"[link](a.md) <b>html [[y]]</b>", "[link](a.md) <b>html [[y]]</b>"},
  };
  for (const auto& [text, blanked] : cases) {
    EXPECT_EQ(blank_code_spans(text), blanked) << text;
    // Checked apart from the expected text, so a row with miscounted spaces still shows whether
    // the length held.
    EXPECT_EQ(blank_code_spans(text).size(), text.size());
  }
}

// Blocks of many thousand lines are parsed in pieces (md4c's link pass is
// quadratic in a block's lines); what a piece boundary cannot split, a
// fenced code block or an indented line, is read as in one parse.
TEST(BlankCodeSpans, LongBlocksKeepTheirCodeAndLinks) {
  std::string text;
  std::vector<std::string> expected;
  for (int i = 0; i < 5000; ++i) {
    text += "line [x](d" + std::to_string(i) + ".md) `c" + std::to_string(i) + "`\n";
    expected.push_back("d" + std::to_string(i) + ".md");
  }
  const size_t fence_at = text.size();
  text += "```\n";
  // These links must stay out of `expected`: if a piece boundary fell inside the fence and its
  // rest were read as plain text, code.md would turn up among the destinations.
  for (int i = 0; i < 3000; ++i) text += "[in](code.md) `x`\n";
  text += "```\n";
  const size_t fence_end = text.size();
  text += "after [y](last.md)\n";
  expected.push_back("last.md");
  EXPECT_EQ(link_destinations(text), expected);
  const std::string blanked = blank_code_spans(text);
  ASSERT_EQ(blanked.size(), text.size());
  EXPECT_EQ(blanked.find('`'), std::string::npos);
  EXPECT_EQ(blanked.substr(fence_at, fence_end - fence_at).find_first_not_of(" \n"), std::string::npos);
  EXPECT_EQ(blanked.substr(0, 20), "line [x](d0.md)     ");
}

TEST(ScanWikilinks, SplitsLinksAndEmbeds) {
  struct Case {
    std::string body;
    Keys links;
    Keys embeds;
  };
  // Links and embeds drop repeats separately, so "a" may stand in both lists. In "[[[x]]" the
  // first "[[" is followed directly by another bracket, so the search moves on one byte and finds
  // "x".
  const Case cases[] = {
      {"[[A]] and ![[Diagram.png]] and [[a|again]]", {"a"}, {"diagram.png"}},
      {"[[a]] ![[a]]", {"a"}, {"a"}},
      {"[[spans\nlines]] [[one [ bracket]] [[]]", {}, {}},
      {"[[[x]]", {"x"}, {}},
      {"`![[hidden]]` and\n```\n[[hidden]]\n```\n", {}, {}},
      {"[[#Heading]] [[Folder/]] [[Folder/Sub/Note#H|Shown]]", {"note"}, {}},
  };
  for (const auto& c : cases) {
    WikilinkScan scan = scan_wikilinks_and_tags(c.body);
    EXPECT_EQ(scan.links, c.links) << c.body;
    EXPECT_EQ(scan.embeds, c.embeds) << c.body;
  }
}

TEST(MarkdownLinkKey, KeepsOnlyNoteFiles) {
  // Order matters in several rows: "a%2Fb.md" is decoded only after the last path segment is cut,
  // so the new "/" rejects it. "C:" and "note:" both read as schemes.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"My%20Note.md", "my-note"},
      {"../folder/Other.MARKDOWN?x=1#top", "other"},
      {"https://example.com/a.md", std::nullopt},
      {"//host/a.md", std::nullopt},
      {"mailto:me@x.md", std::nullopt},
      {"C:\\notes\\a.md", std::nullopt},
      {"note:x.md", std::nullopt},
      {"#local", std::nullopt},
      {"notes.txt", std::nullopt},
      {"a%2Fb.md", std::nullopt},
      {"a#b:c.md", std::nullopt},  // cut at "#": "a" has no .md ending
      {"dir\\Win.md", "win"},
      {"%zz.md", "%zz"},
      {"caf%E9.md", "caf\xEF\xBF\xBD"},     // invalid UTF-8 becomes U+FFFD
      {"a%E2%82b.md", "a\xEF\xBF\xBD" "b"},  // a truncated sequence is one U+FFFD
      {".md", std::nullopt},
  };
  for (const auto& [destination, key] : cases) EXPECT_EQ(markdown_link_key(destination), key) << destination;
}

TEST(CollectMarkdownLinks, WikilinksFirstThenNoteLinks) {
  // The image adds no link and the autolink has a scheme, which leaves the reference link.
  // "&#x41;" must be decoded to "A" before the key is made, or its "#" would cut off the ".md".
  const std::pair<std::string, Keys> cases[] = {
      {"[[Note]] and [n](note.md)", {"note"}},
      {"[b](B.md) [[A]]", {"a", "b"}},
      {"![img](a.md) [r][ref] <https://x.md>\n\n[ref]: Ref%20Doc.md", {"ref-doc"}},
      {"`[c](code.md)` [e](&#x41;.md)", {"a"}},
  };
  for (const auto& [body, keys] : cases) EXPECT_EQ(collect_markdown_links(body), keys) << body;
}

TEST(InlineTags, FollowTheTagRule) {
  const std::pair<std::string, Keys> cases[] = {
      {"#work at the start", {"work"}},
      {"x\n#line and\t#tab", {"line", "tab"}},
      {"word#tag", {}},
      {"#tag#other", {"tag"}},
      {"#a/b-c_d", {"a/b-c_d"}},
      {"# Heading", {}},
      {"#123 #2024-plan", {"2024-plan"}},
      {"#\xE6\x97\xA5\xE6\x9C\xAC", {"\xE6\x97\xA5\xE6\x9C\xAC"}},  // Japanese letters
      {"a\xC2\xA0#nbsp", {"nbsp"}},                                // after a no-break space
      {"#Work #work #Work", {"Work", "work"}},
  };
  for (const auto& [text, tags] : cases) EXPECT_EQ(find_inline_tags(text), tags) << text;
  // find_inline_tags does no blanking itself, so the caller has to do it first; unblanked,
  // "#block" would count as a tag.
  EXPECT_EQ(find_inline_tags(blank_code_spans("`#code` #real\n```\n#block\n```")), Keys{"real"});
}

}  // namespace
}  // namespace velkor::markdown
