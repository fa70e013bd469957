/*
 * Tests the text forms, ordering and generation of NodeId. The parsing and display cases compare
 * with fixed bytes, fixed strings and printf output, so a mistake shared by parser and formatter
 * would still show. The generation cases draw on one process-wide generator whose state carries
 * over between calls, so they compare ids with each other or with clock bounds instead of fixed
 * values. The last case forks, to check that parent and child stop sharing that state.
 */
#include "core/node_id.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

namespace velkor::core {
namespace {

constexpr std::string_view kSample = "a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6";

// Sets the leading byte of each 8-byte half, which is the top byte of high() and of low(), and
// leaves the rest zero.
NodeId id_with(uint8_t first, uint8_t ninth = 0) {
  std::array<uint8_t, 16> b{};
  b[0] = first;
  b[8] = ninth;
  return NodeId(b);
}

TEST(NodeId, FourTextFormsParseToOneId) {
  const std::array<uint8_t, 16> bytes = {161, 178, 195, 212, 229, 246, 122, 139,
                                         156, 13,  225, 242, 163, 180, 197, 214};
  for (std::string_view text : {"A1B2C3D4E5F67A8B9C0DE1F2A3B4C5D6",
                                "a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6",
                                "A1B2C3D4-E5F6-7A8B-9C0D-E1F2A3B4C5D6",
                                "{a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6}",
                                "urn:uuid:a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6"}) {
    auto parsed = parse_node_id(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(parsed->bytes(), bytes) << text;
    EXPECT_EQ(format_node_id(*parsed), kSample);
  }
}

TEST(NodeId, FaultsAreDescribed) {
  // Characters are checked before hyphens are counted, and positions count from 1 over the whole
  // text, wrapping included: the `g` is at index 35 of the braced body, so 35 + 1 for the brace +
  // 1 gives 37. Groups, in contrast, are numbered from 0. An unmatched "{" is not taken as
  // wrapping and is itself the invalid character.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"a1b2c3d4e5f6", "invalid length: expected length 32 for simple format, found 12"},
      {"URN:UUID:a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6", "invalid character: found `U` at 1"},
      {"a1b2c3d4e-5f6-7a8b-9c0d-e1f2a3b4c5d6",
       "invalid group length in group 0: expected 8, found 9"},
      {"a1b2c3d4-e5f6-7a8b-9c0de-1f2a3b4c5d6",
       "invalid group length in group 3: expected 4, found 5"},
      {"a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d", "invalid group length in group 4: expected 12, found 11"},
      {"a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5dx", "invalid character: found `x` at 36"},
      {"{a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5dg}", "invalid character: found `g` at 37"},
      {"a1b2c3d4-e5f67a8b-9c0d-e1f2a3b4c5d6", "invalid group count: expected 5, found 4"},
      {"{a1b2c3d4e5f67a8b9c0de1f2a3b4c5d6}", "invalid group count: expected 5, found 1"},
      {"a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5\xc3\xa9", "invalid character: found `\xc3\xa9` at 35"},
      {"{a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6", "invalid character: found `{` at 1"},
  };
  for (const auto& [text, description] : cases) {
    auto parsed = parse_node_id(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().description, description) << text;
  }
}

TEST(NodeId, DisplayAndDebugForms) {
  EXPECT_EQ(format_node_id(NodeId()), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(node_id_debug(NodeId()), "NodeId(00000000-0000-0000-0000-000000000000)");
  NodeId id = *parse_node_id(kSample);
  EXPECT_EQ(node_id_debug(id), "NodeId(a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6)");
  // Raw bytes come back unchanged.
  EXPECT_EQ(NodeId::from_bytes(id.data()), id);
}

// Every byte value in every position, against the form printf gives.
TEST(NodeId, DisplayFormMatchesPrintf) {
  for (size_t position = 0; position < NodeId::kSize; ++position) {
    for (int value = 0; value < 256; ++value) {
      std::array<uint8_t, 16> b{};
      // The multiplier is odd, so the 16 filler bytes all differ and a byte written at the wrong
      // offset changes the text. For i = 15 the sum is 566, which the cast reduces to 54.
      for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 37 + 11);
      b[position] = static_cast<uint8_t>(value);
      char expected[NodeId::kTextSize + 1];
      std::snprintf(expected, sizeof expected, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                    b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                    b[15]);
      ASSERT_EQ(format_node_id(NodeId(b)), expected) << position << " " << value;
    }
  }
}

TEST(NodeId, OrdersBytesUnsigned) {
  EXPECT_LT(id_with(0x7f), id_with(0x80));
  // The first half decides even though the second half of the smaller id is larger.
  EXPECT_LT(id_with(0x01, 0xff), id_with(0x02, 0x00));
  EXPECT_LT(id_with(0x01, 0x7f), id_with(0x01, 0x80));
  EXPECT_EQ(id_with(0x80).high(), uint64_t{0x80} << 56);
  EXPECT_EQ(id_with(0, 0x80).low(), uint64_t{0x80} << 56);
  // Inserted in descending order, so the smaller key comes first only if the map's comparison puts
  // it there.
  std::map<NodeId, int> ordered = {{id_with(0x80), 2}, {id_with(0x7f), 1}};
  EXPECT_EQ(ordered.begin()->second, 1);
}

TEST(NodeId, NewV7CarriesVersionVariantAndTime) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  NodeId id = NodeId::new_v7();
  // The timestamp fills the top 48 bits of high(); the shift drops the version digit and the 12
  // counter bits below it.
  uint64_t millis = id.high() >> 16;
  EXPECT_GE(millis, static_cast<uint64_t>(before));
  // The generator may run ahead of the clock when its counter overflows, and time passes between
  // the two readings, so the upper bound allows 60 seconds.
  EXPECT_LE(millis, static_cast<uint64_t>(before) + 60'000);
  EXPECT_EQ(id.data()[6] >> 4, 7);
  EXPECT_EQ(id.data()[8] >> 6, 2);
  // Round trip of the display form.
  EXPECT_EQ(*parse_node_id(format_node_id(id)), id);
}

TEST(NodeId, NewV7StrictlyIncreasesAcrossThreads) {
  // Many ids fall in one millisecond, so this exercises the counter.
  constexpr int kThreads = 4, kPerThread = 20000;
  // Sized before the threads start, so the outer vector never reallocates and each thread appends
  // only to its own element.
  std::vector<std::vector<NodeId>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(NodeId::new_v7());
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<NodeId> all;
  for (const auto& ids : made) {
    // Other threads may take ids in between, but the generator lock still makes each thread's own
    // sequence strictly increasing.
    for (size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]);
    all.insert(all.end(), ids.begin(), ids.end());
  }
  std::sort(all.begin(), all.end());
  // Sorting brings equal ids together, so one pass over neighbours finds a duplicate among all
  // 80000, whichever threads made them.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(NodeId, ForkedChildDoesNotRepeatTheParentsIds) {
  // The first use of the generator also registers its fork handlers, which have to be in place
  // before the fork below.
  NodeId::new_v7();  // the generator has state to inherit
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NodeId id = NodeId::new_v7();
    ssize_t written = write(fds[1], id.data(), NodeId::kSize);
    // _exit ends the child here, without running the parent's exit handlers or flushing its copied
    // output buffers, and keeps it out of the remaining tests.
    _exit(written == static_cast<ssize_t>(NodeId::kSize) ? 0 : 1);
  }
  NodeId parent_id = NodeId::new_v7();
  std::array<uint8_t, 16> child_bytes{};
  // Blocks until the child has written its id, so no other synchronisation is needed.
  ASSERT_EQ(read(fds[0], child_bytes.data(), child_bytes.size()), 16);
  int status = 0;
  waitpid(child, &status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(NodeId(child_bytes), parent_id);
  // The random parts differ, not only the timestamps.
  EXPECT_NE(NodeId(child_bytes).low(), parent_id.low());
}

}  // namespace
}  // namespace velkor::core
