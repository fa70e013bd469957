/*
 * Checks key folding, target splitting and whole-wikilink recognition against tables of inputs and
 * expected results, printing the input of a case that fails.
 */
#include "markdown/link_key.h"

#include <gtest/gtest.h>

namespace velkor::markdown {
namespace {

TEST(NormalizeLinkKey, FoldsCaseAndSeparators) {
  // Some literals are split right after a hex escape because the escape would otherwise swallow a
  // following "c" or "b" as another hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {"-_-", ""},
      {"-a-", "a"},
      {"  My Note  ", "my-note"},
      {"my_note", "my-note"},
      {"My -- Note", "my-note"},
      {"\xC3\x9Cn\xC3\xAF" "code Title", "\xC3\xBCn\xC3\xAF" "code-title"},  // Ünïcode Title
      {"a+b.md", "a+b.md"},
      {"a\xE3\x80\x80" "b", "a-b"},       // ideographic space is a separator
      {"\xCE\xA3", "\xCF\x83"},           // a lone capital sigma lower-cases to σ
      {"\xC4\xB0", "i\xCC\x87"},          // İ takes the full mapping: i + combining dot
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(normalize_link_key(text), key) << text;
}

TEST(SplitLinkTarget, DropsDisplayHeadingAndFolders) {
  // "Folder/" leaves nothing after its last slash, hence no key. A backslash does not separate
  // folders, and file extensions stay in the key.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Folder/Sub/Note#Heading|Shown", "note"},
      {"#Heading", std::nullopt},
      {"Folder/", std::nullopt},
      {"  Note  ", "note"},
      {"Diagram.png", "diagram.png"},
      {"Note.md", "note.md"},
      {"a\\b", "a\\b"},
  };
  for (const auto& [inner, key] : cases) EXPECT_EQ(split_link_target(inner), key) << inner;
}

TEST(ParseWikilink, TakesOnlyWholeWikilinks) {
  // Single brackets are allowed inside a target. "[[]]" passes the bracket checks but names
  // nothing, so no key is added.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"[[Parent]]", {"parent"}},
      {"  [[Parent|p]]  ", {"parent"}},
      {"[[a [b] c]]", {"a-[b]-c"}},
      {"![[Parent]]", {}},
      {"see [[Parent]]", {}},
      {"[[a]] [[b]]", {}},
      {"[[]]", {}},
      {"[[a\nb]]", {}},
  };
  for (const auto& [value, keys] : cases) {
    // A fresh list for each case keeps keys from an earlier row out of the comparison.
    TargetList targets;
    parse_wikilink(value, targets);
    EXPECT_EQ(targets.keys(), keys) << value;
  }
}

}  // namespace
}  // namespace velkor::markdown
