/*
 * Checks the frame index against one small table: encoding and decoding return the same frames,
 * row ranges map to the right frames around their boundaries, and damaged input is refused. The
 * damage cases alter the encoded bytes, a frame before encoding, or the totals given to the
 * decoder.
 */
#include "storage/sst/edges/property_frames_section.h"

#include <gtest/gtest.h>

namespace velkor::storage {
namespace {

// Three frames over 100 section bytes and 2,500 rows.
const std::vector<PropertyStreamFrame> kFrames{
    {0, 40, 0, 1024, 11}, {40, 35, 1024, 1024, 22}, {75, 25, 2048, 452, 33}};

TEST(PropertyFramesSection, RoundTripsAndFindsTheFramesOfRows) {
  const std::string bytes = encode_property_frames(kFrames);
  ASSERT_EQ(bytes.size(), kPropertyFramesHeaderSize + 3 * kPropertyFrameEntrySize);
  auto frames = decode_property_frames_section("w", bytes, 100, 2500);
  ASSERT_TRUE(frames.ok()) << frames.error().message();
  EXPECT_EQ(*frames, kFrames);
  using Span = std::pair<size_t, size_t>;
  EXPECT_EQ(frames_holding(kFrames, 0, 1), Span(0, 1));
  // Rows 1023 and 1024 lie on either side of the boundary between frames 0 and 1.
  EXPECT_EQ(frames_holding(kFrames, 1023, 1025), Span(0, 2));
  EXPECT_EQ(frames_holding(kFrames, 1024, 2048), Span(1, 2));
  EXPECT_EQ(frames_holding(kFrames, 2499, 2500), Span(2, 3));
  EXPECT_EQ(frames_holding(kFrames, 0, 2500), Span(0, 3));
}

// Every truncation, a foreign version, frames that leave a gap or do not
// cover the stream are damage.
TEST(PropertyFramesSection, DamageIsRefused) {
  const std::string bytes = encode_property_frames(kFrames);
  // Below 8 bytes the header check fails; from there on the count still says 3 with fewer than
  // three whole entries behind it.
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(decode_property_frames_section("w", bytes.substr(0, n), 100, 2500).ok()) << n;
  }
  std::string version = bytes;
  // The low byte of the little-endian version.
  version[0] = 2;
  EXPECT_EQ(decode_property_frames_section("w", version, 100, 2500).error().message(),
            "corrupted artefact at <edges>: property frames of w: unknown version 2");
  auto gap = kFrames;
  // Frame 0 ends at byte 40, so this skips one byte.
  gap[1].offset = 41;
  EXPECT_EQ(decode_property_frames_section("w", encode_property_frames(gap), 100, 2500).error().message(),
            "corrupted artefact at <edges>: property frames of w: frame 1 out of place");
  // Totals one too large fail only the final coverage check; 2000 rows already fail at frame 1,
  // whose 1024 rows exceed the 976 left.
  EXPECT_FALSE(decode_property_frames_section("w", bytes, 101, 2500).ok());
  EXPECT_FALSE(decode_property_frames_section("w", bytes, 100, 2501).ok());
  EXPECT_FALSE(decode_property_frames_section("w", bytes, 100, 2000).ok());
}

}  // namespace
}  // namespace velkor::storage
