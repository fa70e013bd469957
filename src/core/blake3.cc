/*
 * Computes BLAKE3 incrementally as a binary tree of 1024-byte chunks. update fills the current
 * chunk block by block; when more input arrives after a full chunk, its chaining value goes to
 * push_chunk_cv, which merges finished subtrees on a stack. finalize folds the current chunk with
 * that stack from the top down and expands the last node with the root flag. The modes differ in
 * the key words and flags given to the private constructor, and these reach every chunk and parent
 * node. The last block and the last chunk are held back until more input proves they are not last.
 */
#include "core/blake3.h"

#include <algorithm>
#include <cstring>

namespace velkor::core {
namespace {

constexpr size_t kBlockSize = 64;
constexpr size_t kChunkSize = 1024;

// Domain flags of the compression function.
constexpr uint32_t kChunkStart = 1 << 0;
constexpr uint32_t kChunkEnd = 1 << 1;
constexpr uint32_t kParent = 1 << 2;
constexpr uint32_t kRoot = 1 << 3;
constexpr uint32_t kKeyedHash = 1 << 4;
constexpr uint32_t kDeriveKeyContext = 1 << 5;
constexpr uint32_t kDeriveKeyMaterial = 1 << 6;

// The initialisation vector: the first 32 bits of the fractional parts of the
// square roots of the first eight primes (shared with SHA-256).
constexpr std::array<uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Word order of the message for each of the seven rounds: round r reads word
// kSchedule[r][i] where round 0 reads i. Precomputed from the fixed
// permutation 2,6,3,10,7,0,4,13,1,11,12,5,9,14,15,8 applied r times.
constexpr std::array<std::array<uint8_t, 16>, 7> make_schedule() {
  constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<uint8_t, 16>, 7> schedule{};
  for (uint8_t i = 0; i < 16; ++i) schedule[0][i] = i;
  for (int r = 1; r < 7; ++r) {
    // Applies the permutation to the previous row, so schedule[1] starts 2, 6, 3 and
    // schedule[2][0] is schedule[1][2], which is 3.
    for (int i = 0; i < 16; ++i) schedule[r][i] = schedule[r - 1][kPermutation[i]];
  }
  return schedule;
}
constexpr auto kSchedule = make_schedule();

// n must lie in 1 to 31, because a shift by 32 is undefined; g passes 16, 12, 8 and 7.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Assembling the word byte by byte gives the same value on any host byte order and needs no
// alignment of p.
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The quarter-round mixing function.
inline void g(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The compression function: all 16 output words (the first 8 are the
// chaining value; all 16 serve the extendable output of the root).
std::array<uint32_t, 16> compress(const std::array<uint32_t, 8>& cv,
                                  const std::array<uint32_t, 16>& m, uint64_t counter,
                                  uint32_t block_len, uint32_t flags) {
  // The last four words bind the block to its position, its real length and its role, so equal
  // bytes in different places compress differently.
  uint32_t s[16] = {cv[0],  cv[1],  cv[2],  cv[3],
                    cv[4],  cv[5],  cv[6],  cv[7],
                    kIv[0], kIv[1], kIv[2], kIv[3],
                    static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
                    block_len, flags};
  for (const auto& w : kSchedule) {
    // Columns, then diagonals.
    g(s, 0, 4, 8, 12, m[w[0]], m[w[1]]);
    g(s, 1, 5, 9, 13, m[w[2]], m[w[3]]);
    g(s, 2, 6, 10, 14, m[w[4]], m[w[5]]);
    g(s, 3, 7, 11, 15, m[w[6]], m[w[7]]);
    g(s, 0, 5, 10, 15, m[w[8]], m[w[9]]);
    g(s, 1, 6, 11, 12, m[w[10]], m[w[11]]);
    g(s, 2, 7, 8, 13, m[w[12]], m[w[13]]);
    g(s, 3, 4, 9, 14, m[w[14]], m[w[15]]);
  }
  std::array<uint32_t, 16> out;
  for (int i = 0; i < 8; ++i) {
    // Both halves are folded together for the chaining value; the upper half is mixed with the
    // input cv and is needed only for root output.
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  return out;
}

std::array<uint32_t, 16> block_words(const uint8_t* block) {
  std::array<uint32_t, 16> words;
  for (int i = 0; i < 16; ++i) words[i] = load_le32(block + 4 * i);
  return words;
}

std::array<uint32_t, 8> first_eight(const std::array<uint32_t, 16>& words) {
  std::array<uint32_t, 8> out;
  std::copy_n(words.begin(), 8, out.begin());
  return out;
}

}  // namespace

Blake3::Words8 Blake3::Output::chaining_value() const {
  return first_eight(compress(input_cv, block_words, counter, block_len, flags));
}

// The output counter starts at 0 and replaces the node's own counter. Each step yields 64 bytes,
// so a 131-byte request takes 64, 64 and 3. An empty span causes no compression.
void Blake3::Output::root_bytes(std::span<uint8_t> out) const {
  uint64_t output_counter = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    auto words = compress(input_cv, block_words, output_counter, block_len, flags | kRoot);
    uint8_t bytes[kBlockSize];
    for (int i = 0; i < 16; ++i) store_le32(bytes + 4 * i, words[i]);
    size_t take = std::min(kBlockSize, out.size() - pos);
    std::memcpy(out.data() + pos, bytes, take);
    pos += take;
    ++output_counter;
  }
}

// A chunk starts from the key words, not from the chunk before it; its counter is what ties it to
// its place in the input.
Blake3::ChunkState Blake3::new_chunk(const Words8& key, uint64_t counter, uint32_t flags) {
  ChunkState chunk;
  chunk.cv = key;
  chunk.counter = counter;
  chunk.flags = flags;
  return chunk;
}

// The caller must not push the chunk past 1024 bytes; update ensures this by capping each piece.
void Blake3::chunk_update(ChunkState& chunk, const uint8_t* input, size_t size) {
  while (size > 0) {
    // A full buffered block is compressed only once more input arrives, since
    // the chunk's last block must carry the CHUNK_END flag.
    if (chunk.block_len == kBlockSize) {
      uint32_t flags = chunk.flags | (chunk.blocks_compressed == 0 ? kChunkStart : 0);
      chunk.cv = first_eight(
          compress(chunk.cv, block_words(chunk.block.data()), chunk.counter, kBlockSize, flags));
      ++chunk.blocks_compressed;
      chunk.block_len = 0;
    }
    size_t take = std::min(kBlockSize - chunk.block_len, size);
    std::memcpy(chunk.block.data() + chunk.block_len, input, take);
    chunk.block_len = static_cast<uint8_t>(chunk.block_len + take);
    input += take;
    size -= take;
  }
}

Blake3::Output Blake3::chunk_output(const ChunkState& chunk) {
  // The zero fill pads a short block, while block_len keeps the true length so that padding and
  // real zero bytes stay distinct. For empty input this is one zero block of length 0 carrying
  // both the start and end flags.
  std::array<uint8_t, kBlockSize> block{};
  std::memcpy(block.data(), chunk.block.data(), chunk.block_len);
  uint32_t flags = chunk.flags | kChunkEnd | (chunk.blocks_compressed == 0 ? kChunkStart : 0);
  return {chunk.cv, block_words(block.data()), chunk.counter, chunk.block_len, flags};
}

// Operand order matters: left must cover the earlier input. Parents use counter 0 and the hasher's
// key words, not a chunk's state.
Blake3::Output Blake3::parent_output(const Words8& left, const Words8& right) const {
  std::array<uint32_t, 16> words;
  std::copy(left.begin(), left.end(), words.begin());
  std::copy(right.begin(), right.end(), words.begin() + 8);
  return {key_, words, 0, kBlockSize, flags_ | kParent};
}

Blake3::Blake3(const Words8& key, uint32_t flags)
    : key_(key), flags_(flags), chunk_(new_chunk(key, 0, flags)) {}

Blake3::Blake3() : Blake3(kIv, 0) {}

Blake3 Blake3::keyed(std::span<const uint8_t, kKeySize> key) {
  Words8 words;
  for (int i = 0; i < 8; ++i) words[i] = load_le32(key.data() + 4 * i);
  return Blake3(words, kKeyedHash);
}

// Works in two passes: the context is hashed under its own flag, and that 32-byte result becomes
// the key of the returned hasher, which carries the material flag instead.
Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context);
  uint8_t context_key[kKeySize];
  context_hasher.finalize(std::span<uint8_t>(context_key, kKeySize));
  Words8 words;
  for (int i = 0; i < 8; ++i) words[i] = load_le32(context_key + 4 * i);
  return Blake3(words, kDeriveKeyMaterial);
}

void Blake3::push_chunk_cv(Words8 cv, uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count completes one subtree: merge
  // it with its left sibling from the stack.
  while ((total_chunks & 1) == 0) {
    // With 4 chunks (100 in binary) this runs twice, joining chunk 4 to chunk 3 and that pair to
    // the first pair; with 3 it does not run. total_chunks must not be 0, or the loop would never
    // find a set bit.
    cv = parent_output(cv_stack_[--cv_stack_len_], cv).chaining_value();
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

void Blake3::update(std::span<const uint8_t> input) {
  const uint8_t* p = input.data();
  size_t size = input.size();
  while (size > 0) {
    // A full chunk is finished only once more input arrives: the last chunk
    // may be the root and is finalised differently.
    if (chunk_.length() == kChunkSize) {
      Words8 cv = chunk_output(chunk_).chaining_value();
      // The counter is zero-based, so adding one gives the number of finished chunks, which is
      // also the index of the next chunk.
      uint64_t total_chunks = chunk_.counter + 1;
      push_chunk_cv(cv, total_chunks);
      chunk_ = new_chunk(key_, total_chunks, flags_);
    }
    size_t take = std::min(kChunkSize - chunk_.length(), size);
    chunk_update(chunk_, p, take);
    p += take;
    size -= take;
  }
}

void Blake3::finalize(std::span<uint8_t> out) const {
  Output output = chunk_output(chunk_);
  // Goes from the newest, smallest subtree to the oldest. For 7169 bytes the stack holds subtrees
  // of 4, 2 and 1 chunks and the last byte is in the open chunk, so three parents are built. The
  // final one stays unevaluated until root_bytes adds the root flag.
  for (size_t i = cv_stack_len_; i > 0; --i) {
    output = parent_output(cv_stack_[i - 1], output.chaining_value());
  }
  output.root_bytes(out);
}

std::array<uint8_t, Blake3::kOutSize> Blake3::finalize() const {
  std::array<uint8_t, kOutSize> out;
  finalize(out);
  return out;
}

std::array<uint8_t, Blake3::kOutSize> blake3_hash(std::span<const uint8_t> input) {
  Blake3 hasher;
  hasher.update(input);
  return hasher.finalize();
}

}  // namespace velkor::core
