/*
 * Checks the codec against fixed texts, exact error descriptions for refused input, and round
 * trips over a growing buffer. The tables pin both directions, so a change in check order that
 * alters a reported error shows up here.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <vector>

namespace velkor::core {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Expected texts from Python's base64.b64encode.
TEST(Base64, EncodesAndDecodesStandardPadded) {
  // The "f" to "foobar" rows step through the remainders 1, 2 and 0 twice; the last two rows reach
  // the "+" and "/" symbols.
  const std::vector<std::pair<std::vector<uint8_t>, std::string_view>> cases = {
      {{}, ""},
      {bytes_of("f"), "Zg=="},
      {bytes_of("fo"), "Zm8="},
      {bytes_of("foo"), "Zm9v"},
      {bytes_of("foob"), "Zm9vYg=="},
      {bytes_of("fooba"), "Zm9vYmE="},
      {bytes_of("foobar"), "Zm9vYmFy"},
      {std::vector<uint8_t>(16, 0), "AAAAAAAAAAAAAAAAAAAAAA=="},
      {{0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff}, "+vv8/f7/"},
      {{0xff, 0xfe, 0xfd, 0xfc}, "//79/A=="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.ok()) << text << ": " << decoded.error().description;
    EXPECT_EQ(*decoded, bytes) << text;
  }
}

TEST(Base64, RejectsNonCanonicalText) {
  // The reported offset is that of the first "=" when padding is misplaced: "Zg==Zg==" gives 2,
  // although the stray symbol sits at 4.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"AAAAAAAAAAAAAAAAAAAAAA", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      {"Zm9vY===", "Invalid symbol 61, offset 5."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& [text, description] : cases) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error().description, description) << text;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::vector<uint8_t> bytes;
  for (int n = 0; n < 300; ++n) {
    auto text = base64_encode(bytes);
    EXPECT_EQ(text.size(), base64_encoded_size(bytes.size()));
    auto back = base64_decode(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes);
    // The buffer gains one byte per pass, so lengths 0 to 299 are tried. Since 7 is odd, 256
    // successive values of n give 256 different bytes.
    bytes.push_back(static_cast<uint8_t>(n * 7 + 3));
  }
}

}  // namespace
}  // namespace velkor::core
