#include "markdown/note_parser.h"

#include <gtest/gtest.h>

#include "markdown/front_matter.h"

namespace velkor::markdown {
namespace {

using core::PropertyList;
using core::PropertyMap;
using core::PropertyValue;
using Keys = std::vector<std::string>;

// The properties a note takes from its front matter (the ones the note
// sets itself removed).
PropertyMap front_matter_properties(const std::string& text, const std::string& path = "n.md") {
  PropertyMap properties = parse_note(path, text).properties;
  for (const char* own : {"path", "body", "key", "content_hash"}) properties.erase(own);
  if (properties["title"] == PropertyValue{std::string(file_stem(path))}) properties.erase("title");
  return properties;
}

TEST(SplitFrontMatter, NeedsExactFences) {
  struct Case {
    std::string text;
    std::optional<std::string> yaml;
    std::string body;
  };
  const Case cases[] = {
      {"---\ntitle: A\n---\nHello", "title: A\n", "Hello"},
      {"--- \ntitle: A\n---\nHello", std::nullopt, "--- \ntitle: A\n---\nHello"},
      {"---\ntitle: A\n", std::nullopt, "---\ntitle: A\n"},
      {"---\n---\nx", "", "x"},
      {"---\r\na: 1\r\n---  \r\nbody", "a: 1\r\n", "body"},
      {"---\na: 1\n  ---\n----\n---", "a: 1\n  ---\n----\n", ""},
      {"\n---\na: 1\n---\n", std::nullopt, "\n---\na: 1\n---\n"},
  };
  for (const auto& c : cases) {
    FrontMatterSplit split = split_front_matter(c.text);
    EXPECT_EQ(split.yaml ? std::optional<std::string>(*split.yaml) : std::nullopt, c.yaml) << c.text;
    EXPECT_EQ(split.body, c.body) << c.text;
  }
}

TEST(FrontMatter, ConvertsValues) {
  const std::pair<std::string, PropertyMap> cases[] = {
      {"---\nn: 3\nr: 2.5\nb: true\ns: hello\nq: '12'\nd: 2024-01-15\n---\n",
       {{"n", 3}, {"r", 2.5}, {"b", true}, {"s", "hello"}, {"q", "12"}, {"d", "2024-01-15"}}},
      {"---\nrating: .inf\nnan: .nan\nempty:\nnull: ~\n---\n", {}},
      {"---\nl: [1, ~, 2]\nm: {a: 1, 2: x, b: }\n---\n",
       {{"l", PropertyList{1, 2}}, {"m", PropertyMap{{"a", 1}}}}},
      {"---\nbig: 99999999999999999999\nhex: 0x1F\n1: int key\ntrue: bool key\n---\n", {{"hex", 31}}},
      {"---\n- a list\n---\n", {}},
      {"---\njust text\n---\n", {}},
      {"---\na: [unclosed\n---\n", {}},
      {"---\nlsn: 1\n__x: 1\nprop_y: 1\nnode_id: 1\nkey: 1\ncontent_hash: 1\ntombstone: 1\nkept: 1\n---\n",
       {{"kept", 1}}},
      // Repeated keys: the last entry wins; a repeat in a nested mapping
      // cannot be repaired and costs every property.
      {"---\na: 1\na: 2\n---\n", {{"a", 2}}},
      {"---\nb: 1\na: 1\nb: 2\n---\n", {{"a", 1}, {"b", 2}}},
      {"---\nurl: http://x\nurl: https://y\n---\n", {{"url", "https://y"}}},
      {"---\nm:\n  x: 1\n  x: 2\nother: 1\n---\n", {}},
  };
  for (const auto& [text, properties] : cases) EXPECT_EQ(front_matter_properties(text), properties) << text;
}

// Aliases are expanded while their values stay within a budget set by the
// size of the text; past it the front matter is refused, not expanded.
TEST(FrontMatter, AliasesExpandWithinABudget) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'j'; ++level) {
    const std::string below(1, static_cast<char>(level - 1));
    bomb += std::string(1, level) + ": &" + std::string(1, level) + " [";
    for (int i = 0; i < 10; ++i) bomb += (i ? ", *" : "*") + below;
    bomb += "]\n";
  }
  auto refused = read_front_matter(bomb);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "front matter expands its YAML aliases past 64 values per byte of the note");
  ParsedNote note = parse_note("bomb.md", "---\n" + bomb + "---\nbody\n");
  EXPECT_TRUE(note.refusal.has_value());
  // A few aliases, as notes use them, are expanded.
  auto kept = read_front_matter("base: &b {x: 1}\nfirst: *b\nsecond: *b\n");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value().size(), 3u);
  EXPECT_EQ(kept.value()[2].second, PropertyValue(PropertyMap{{"x", 1}}));
  // An alias inside the node it names expands without end: refused before
  // the walk exhausts the stack, however large the text's budget.
  for (const std::string& endless : {std::string("a: &x [*x]\n"), std::string("a: &x {b: *x}\n"),
                                     "# " + std::string(100000, 'p') + "\na: &x [t, *x]\n"}) {
    auto looped = read_front_matter(endless);
    ASSERT_FALSE(looped.ok());
    EXPECT_EQ(looped.error(), "front matter expands its YAML aliases past 64 values per byte of the note");
  }
}

// Every escape of YAML 1.2 double-quoted scalars gives its code point as
// UTF-8 (the expected bytes are written out by hand).
TEST(FrontMatter, DecodesEveryDoubleQuotedEscape) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(\0)", std::string(1, '\0')}, {R"(\a)", "\x07"}, {R"(\b)", "\x08"}, {R"(\t)", "\t"},
      {"\\\t", "\t"}, {R"(\n)", "\n"}, {R"(\v)", "\x0B"}, {R"(\f)", "\x0C"}, {R"(\r)", "\r"},
      {R"(\e)", "\x1B"}, {R"(\ )", " "}, {R"(\")", "\""}, {R"(\/)", "/"}, {R"(\\)", "\\"},
      {R"(\N)", "\xC2\x85"}, {R"(\_)", "\xC2\xA0"}, {R"(\L)", "\xE2\x80\xA8"}, {R"(\P)", "\xE2\x80\xA9"},
      {R"(\x41)", "A"}, {R"(\xe9)", "\xC3\xA9"}, {R"(\u00e9)", "\xC3\xA9"}, {R"(\u2028)", "\xE2\x80\xA8"},
      {R"(\U0001F600)", "\xF0\x9F\x98\x80"}, {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {R"(\ud83d\ude00\_\uD83D\uDE00)", "\xF0\x9F\x98\x80\xC2\xA0\xF0\x9F\x98\x80"},
      {"\xC3\xA9\\_\\N\xC3\xA9", "\xC3\xA9\xC2\xA0\xC2\x85\xC3\xA9"},
  };
  for (const auto& [escape, decoded] : cases) {
    const std::string text = "---\nd: \"a" + escape + "b\"\n\"k" + escape + "\": 1\n---\n";
    EXPECT_EQ(front_matter_properties(text), (PropertyMap{{"d", "a" + decoded + "b"}, {"k" + decoded, 1}}))
        << escape;
  }
  // A lone surrogate names no character: the front matter cannot be read.
  for (const char* lone : {R"(\uD800)", R"(\uDC00)", R"(\uD800\u0041)", R"(\U0000D800)"}) {
    EXPECT_EQ(front_matter_properties("---\nd: \"" + std::string(lone) + "\"\ne: 1\n---\n"), PropertyMap{}) << lone;
  }
  // Outside double quotes a backslash is text.
  EXPECT_EQ(front_matter_properties("---\nd: a\\_b\\uD83D\\uDE00\ne: 'x\\N'\n---\n"),
            (PropertyMap{{"d", "a\\_b\\uD83D\\uDE00"}, {"e", "x\\N"}}));
}

TEST(KeepLastEntries, GroupsLinesByTopLevelKey) {
  EXPECT_EQ(keep_last_entries("# c\na: 1\n  - x\nb: 2\na: 3\n"), "# c\nb: 2\na: 3\n");
  EXPECT_EQ(keep_last_entries("u:http://x\nu:http://y\n"), "u:http://x\nu:http://y\n");
}

TEST(ParseNote, SetsIdentityAndOwnProperties) {
  ParsedNote note = parse_note("daily/My Note.md", "---\ntitle: Other\npath: x\nbody: y\n---\nHello");
  EXPECT_EQ(note.key, "my-note");
  EXPECT_EQ(note.id, note_id_of_key("my-note"));
  EXPECT_EQ(note.properties["title"], PropertyValue{"Other"});
  EXPECT_EQ(note.properties["path"], PropertyValue{"daily/My Note.md"});
  EXPECT_EQ(note.properties["body"], PropertyValue{"Hello"});
  EXPECT_EQ(note.properties["key"], PropertyValue{"my-note"});
  EXPECT_EQ(parse_note("x.md", "---\ntitle: 42\n---\n").properties["title"], PropertyValue{"x"});
  EXPECT_EQ(parse_note("a/x.md", "").id, parse_note("b/x.md", "other").id);
  EXPECT_EQ(file_stem("a/b.markdown"), "b");
  EXPECT_EQ(file_stem("a/b.md.markdown"), "b.md");
  EXPECT_EQ(file_stem("a/B.MD"), "B.MD");
}

TEST(ParseNote, MergesTags) {
  struct Case {
    std::string text;
    std::optional<PropertyValue> property;
    Keys tags;
  };
  const Case cases[] = {
      {"---\ntags: work\n---\n#work and #home", PropertyValue{PropertyList{"work", "home"}}, {"work", "home"}},
      {"---\ntags: [a, 3, b]\n---\n#b #c", PropertyValue{PropertyList{"a", 3, "b", "c"}}, {"a", "b", "c"}},
      {"---\ntags: 3\n---\n#x", PropertyValue{3}, {}},
      {"#one `#code` #one", PropertyValue{PropertyList{"one"}}, {"one"}},
      {"no tags", std::nullopt, {}},
      {"---\ntags: ['#A', '', '#A']\n---\n", PropertyValue{PropertyList{"#A", "", "#A"}}, {"#A", ""}},
  };
  for (const auto& c : cases) {
    ParsedNote note = parse_note("n.md", c.text);
    auto found = note.properties.find("tags");
    std::optional<PropertyValue> property;
    if (found != note.properties.end()) property = found->second;
    EXPECT_EQ(property, c.property) << c.text;
    EXPECT_EQ(note.tags, c.tags) << c.text;
  }
}

TEST(ParseNote, CollectsLinksEmbedsAndAliases) {
  ParsedNote note = parse_note(
      "n.md",
      "---\nup: '[[Parent]]'\ntitle: '[[NotALink]]'\nrel: ['[[A]]', 'x', '[[B|b]]']\naliases: [Nick Name, '', nick_name]\n"
      "bare: [[Parent]]\n---\n"
      "[[B]] then [m](Mark.md) then ![[Pic.png]] and `[[code]]`");
  // Front-matter links follow the property names: bare (a list of lists: none), rel, up.
  EXPECT_EQ(note.links, (Keys{"b", "mark", "a", "parent"}));
  EXPECT_EQ(note.embeds, Keys{"pic.png"});
  EXPECT_EQ(note.aliases, Keys{"nick-name"});
}

TEST(ParseNote, HashesTheWholeText) {
  // The BLAKE3 digest of the empty input, from the reference test vectors.
  EXPECT_EQ(content_hash_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace velkor::markdown
