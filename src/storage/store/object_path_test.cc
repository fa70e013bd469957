/*
 * Checks ObjectPath through its visible text: how raw segments are encoded, which encoded texts
 * parse refuses and with what exact message, and how built paths split, compare by prefix and
 * grow. The tests share no state, and where one rule has many inputs they run down a table of
 * cases.
 */
#include "storage/store/object_path.h"

#include <gtest/gtest.h>

namespace velkor::storage {
namespace {

TEST(ObjectPath, EncodesReservedBytesOfRawSegments) {
  struct Case {
    std::string raw;
    std::string encoded;
  };
  // "50%" must become "50%25", or its percent sign could later pass for the start of an escape.
  // "..." stays as it is, because only the whole segments "." and ".." are special.
  const Case cases[] = {
      {"a b", "a b"},   {"50%", "50%25"},   {"..", "%2E%2E"},      {".", "%2E"},
      {"...", "..."},   {"x/y", "x%2Fy"},   {"\x01\x7f", "%01%7F"}, {"é", "%C3%A9"},
      {"\"#%*/<>?[\\]^`{|}~", "%22%23%25%2A%2F%3C%3E%3F%5B%5C%5D%5E%60%7B%7C%7D%7E"},
      {"-_.+=,;:@!$&'()", "-_.+=,;:@!$&'()"},
  };
  for (const Case& c : cases) EXPECT_EQ(ObjectPath::encode_segment(c.raw), c.encoded) << c.raw;
}

TEST(ObjectPath, ParseChecksEncodedText) {
  ASSERT_TRUE(ObjectPath::parse("a/b%2F/c").ok());
  EXPECT_TRUE(ObjectPath::parse("")->empty());
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"/a", "Path \"/a\" contained empty path segment"},
      {"a//b", "Path \"a//b\" contained empty path segment"},
      {"a/", "Path \"a/\" contained empty path segment"},
      {"a/../b", "Path \"a/../b\" contained illegal sequence \"..\" in segment \"..\""},
      {"a/\n", "Path \"a/\n\" contained control character in segment \"\n\""},
  };
  for (const Case& c : cases) {
    auto parsed = ObjectPath::parse(c.text);
    // An ASSERT, so that error() is not read from a result that succeeded.
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

TEST(ObjectPath, SegmentsPrefixesAndChildren) {
  ObjectPath p = ObjectPath::from_segments({"a", "", "b c", "d"});
  EXPECT_EQ(p.text(), "a/b c/d");
  EXPECT_EQ(p.segments().size(), 3u);
  EXPECT_EQ(p.filename(), "d");
  EXPECT_TRUE(p.has_prefix(ObjectPath::from_segments({"a", "b c"})));
  EXPECT_TRUE(p.has_prefix(ObjectPath()));
  // The text "a/b" does begin "a/b c/d", but prefixes match by whole segments and "b" is not "b
  // c".
  EXPECT_FALSE(p.has_prefix(ObjectPath::from_segments({"a", "b"})));
  EXPECT_EQ(ObjectPath().child("x").child("..").text(), "x/%2E%2E");
}

}  // namespace
}  // namespace velkor::storage
