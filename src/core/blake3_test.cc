/*
 * Compares the hasher with reference digests in default, keyed and key-derivation modes, and for
 * output longer than 32 bytes. Other cases feed the same input in different piece sizes, or
 * finalize midway, and expect the digests of the one-shot table. The inputs come from one
 * repeating byte pattern, so a length is enough to describe a case, and results are compared as
 * lowercase hex.
 */
#include "core/blake3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::core {
namespace {

// The test-vector input: byte i is i % 251.
std::vector<uint8_t> vector_input(size_t n) {
  std::vector<uint8_t> v(n);
  // The period of 251 does not divide the 64-byte block or the 1024-byte chunk, so neighbouring
  // blocks and chunks differ and mixing up their order would change the digest.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    // The high nibble goes first, so 0xaf prints as "af".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Takes the hasher by value and so works on a copy; out_size is in bytes, which gives twice as
// many hex digits.
std::string digest_hex(Blake3 hasher, size_t out_size) {
  std::vector<uint8_t> out(out_size);
  hasher.finalize(out);
  return hex(out);
}

// One expected result for vector_input(length). The hex string may be longer than 64 digits, as in
// the extended output test.
struct Case {
  size_t length;
  const char* hex;
};

// Expected digests computed with the PyPI `blake3` package over the official
// test-vector lengths (chunk and block boundaries, deeper trees).
TEST(Blake3, DefaultHashMatchesReference) {
  // The lengths sit on and beside the edges where the code changes path. 64 bytes stay in one
  // block and 65 need a second; 1024 bytes are a single root chunk, while 1025 create the first
  // parent. 31744 bytes are 31 chunks and 102400 are 100, which leave several subtrees on the
  // stack to fold.
  const Case cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b"},
      {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98"},
      {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
      {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
      {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
      {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
      {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
      {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
      {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
      {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
      {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
      {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
      {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
      {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
      {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
      {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
      {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
      {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(blake3_hash(vector_input(c.length))), c.hex) << c.length;
  }
}

TEST(Blake3, IncrementalUpdatesMatchOneShot) {
  auto input = vector_input(8193);
  // Piece sizes 63 and 65 drift across block edges, 64 and 1024 land exactly on them, and 4097
  // makes a single call span several chunks.
  for (size_t piece : {1, 63, 64, 65, 1000, 1024, 4097}) {
    Blake3 hasher;
    for (size_t pos = 0; pos < input.size(); pos += piece) {
      // The last piece is cut to what remains: with pieces of 1000, the ninth holds 193 bytes.
      hasher.update(std::span<const uint8_t>(input).subspan(pos, std::min(piece, input.size() - pos)));
    }
    // This is the 8193 row of the default table, so the result must not depend on how the input
    // was split.
    EXPECT_EQ(hex(hasher.finalize()),
              "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b")
        << piece;
  }
}

TEST(Blake3, ExtendedOutputMatchesReference) {
  // 131 bytes need three output blocks, the last one cut to 3 bytes, so the output counter and the
  // partial copy are both exercised. The first 64 digits of each row equal the 32-byte digest for
  // the same length.
  const Case cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09fcd333050338ddfe085b8cc869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459cf91f476f9ffdbda7001c22e159b402631f277ca96f2defdf1078282314e763699a31c5363165421cce14d"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e52bf255de60035742ec71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b3e2c3f7d722aa4cdc98d16deb554e5627be8f955c98e1d5f9565a9194cad0c4285f93700062d9595adb992ae68ff12800ab67a"},
      {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e781798a8b20534be1ca9eb2ae2df3fae2ea60e48c6fb0b850b1385b5de0fe460dbe9d9f9b0d8db4435da75c601156df9d047f4ede008732eb17adc05d96180f8a73548522840779e6062d643b79478a6e8dbce68927f36ebf676ffa7d72d5f68f050b119c8"},
  };
  for (const Case& c : cases) {
    Blake3 hasher;
    hasher.update(vector_input(c.length));
    EXPECT_EQ(digest_hex(hasher, 131), c.hex) << c.length;
  }
}

TEST(Blake3, KeyedAndDerivedKeyModesMatchReference) {
  struct ModeCase {
    size_t length;
    const char* keyed;
    const char* derived;
  };
  // The three lengths cover an empty chunk, one parent and a deeper tree, to show that the mode's
  // key and flags reach chunk and parent nodes alike.
  const ModeCase cases[] = {
      {0, "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26",
       "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d"},
      {1025, "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69",
       "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb"},
      {8193, "954a2a75420c8d6547e3ba5b98d963e6fa6491addc8c023189cc519821b4a1f5",
       "af1e0346e389b17c23200270a64aa4e1ead98c61695d917de7d5b00491c9b0f1"},
  };
  // The text must be exactly 32 characters, since the copy below fills the whole key array and has
  // no bound of its own.
  const std::string_view key_text = "whats the Elvish word for friend";
  std::array<uint8_t, 32> key;
  std::copy(key_text.begin(), key_text.end(), key.begin());
  for (const ModeCase& c : cases) {
    auto input = vector_input(c.length);
    // A new hasher is made for each case because update only adds to the input already taken.
    Blake3 keyed = Blake3::keyed(key);
    keyed.update(input);
    EXPECT_EQ(hex(keyed.finalize()), c.keyed) << c.length;
    Blake3 derived = Blake3::derive_key("BLAKE3 2019-12-27 16:29:52 test vectors context");
    derived.update(input);
    EXPECT_EQ(hex(derived.finalize()), c.derived) << c.length;
  }
}

TEST(Blake3, FinalizeLeavesTheHasherUsable) {
  Blake3 hasher;
  auto input = vector_input(2049);
  // After 2048 bytes the second chunk is full but still open. The first finalize must treat it as
  // last without closing it; the next byte then closes it and starts a third chunk. Both digests
  // match rows of the default table.
  hasher.update(std::span<const uint8_t>(input).first(2048));
  EXPECT_EQ(hex(hasher.finalize()), "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a");
  hasher.update(std::span<const uint8_t>(input).subspan(2048));
  EXPECT_EQ(hex(hasher.finalize()), "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030");
}

}  // namespace
}  // namespace velkor::core
