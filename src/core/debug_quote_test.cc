#include "core/debug_quote.h"

#include <gtest/gtest.h>

#include <vector>

namespace velkor::core {
namespace {

TEST(DebugQuote, EscapesControlQuoteAndBackslash) {
  EXPECT_EQ(debug_quote(std::string_view("a\0b", 3)), R"("a\0b")");
  EXPECT_EQ(debug_quote("\t\r\n\\\"'"), R"("\t\r\n\\\"'")");
  EXPECT_EQ(debug_quote("\x01\x1f\x7f"), R"("\u{1}\u{1f}\u{7f}")");
  EXPECT_EQ(debug_quote(" ~"), R"(" ~")");
  EXPECT_EQ(debug_quote(""), R"("")");
}

TEST(DebugQuote, EscapesNonPrintableAndExtendingCharacters) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"\u00e9", "\u00e9"},                  // letter: kept
      {"e\u0301", "e\\u{301}"},              // combining acute (Mn)
      {"\u20dd", "\\u{20dd}"},               // enclosing circle (Me)
      {"\u09be", "\\u{9be}"},                // spacing mark that extends graphemes
      {"\u0903", "\u0903"},                  // spacing mark that does not
      {"\u200b\u200c\u200d", "\\u{200b}\\u{200c}\\u{200d}"},  // format characters
      {"\u00a0\u3000", "\\u{a0}\\u{3000}"},  // non-ASCII spaces
      {"\u2028\u2029", "\\u{2028}\\u{2029}"},  // line and paragraph separators
      {"\ufeff", "\\u{feff}"},
      {"\ue000", "\\u{e000}"},               // private use
      {"\u0378", "\\u{378}"},                // unassigned
      {"\U0010ffff", "\\u{10ffff}"},
      {"\U000e0041", "\\u{e0041}"},          // tag character
      {"\U0001f600\U0001f3fb", "\U0001f600\U0001f3fb"},  // emoji and modifier: kept
      {"\u4e2d\u6587", "\u4e2d\u6587"},
  };
  for (const auto& [text, inner] : cases) {
    EXPECT_EQ(debug_quote(text), "\"" + std::string(inner) + "\"") << inner;
  }
}

TEST(DebugQuote, WritesReplacementPerInvalidByte) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"a\xff" "b", R"("a\u{fffd}b")"},
      {"\xe2\x82", R"("\u{fffd}\u{fffd}")"},              // truncated
      {"\xc0\xaf", R"("\u{fffd}\u{fffd}")"},              // overlong
      {"\xed\xa0\x80", R"("\u{fffd}\u{fffd}\u{fffd}")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\u{fffd}\u{fffd}\u{fffd}\u{fffd}")"},  // above U+10FFFF
      {"\x80\xe2\x82\xac", "\"\\u{fffd}\u20ac\""},       // stray continuation, then a valid euro
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quote(text), quoted);
}

}  // namespace
}  // namespace velkor::core
