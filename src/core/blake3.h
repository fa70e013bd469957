// File: core/blake3.h
//
// BLAKE3, the cryptographic hash: the default hash mode, the keyed mode and
// key derivation, each with output of any length (the extendable output
// reads from offset 0). Portable C++ over 32-bit words; no SIMD.
//
//   Blake3 hasher;
//   hasher.update(bytes);
//   std::array<uint8_t, 32> digest = hasher.finalize();
//
// Input may be fed in pieces of any size; the digest depends only on the
// concatenation. finalize does not change the hasher, so more input may
// follow and finalize may be called again.
//
// Thread safety: a Blake3 object is not shared between threads while being
// updated; distinct objects are independent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velkor::core {

class Blake3 {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kOutSize = 32;

  // The default hash mode.
  Blake3();
  // The keyed hash mode (a MAC) under a 32-byte key.
  static Blake3 keyed(std::span<const uint8_t, kKeySize> key);
  // Key derivation: the returned hasher takes the key material through
  // update; `context` should be a hard-coded, unique, application string.
  static Blake3 derive_key(std::string_view context);

  void update(std::span<const uint8_t> input);
  void update(std::string_view input) {
    update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
  }

  // Fills `out` with the first out.size() bytes of the output stream.
  void finalize(std::span<uint8_t> out) const;
  std::array<uint8_t, kOutSize> finalize() const;

 private:
  using Words8 = std::array<uint32_t, 8>;

  // The state of the chunk (1024 input bytes) being hashed.
  struct ChunkState {
    Words8 cv;
    uint64_t counter = 0;
    std::array<uint8_t, 64> block{};
    uint8_t block_len = 0;
    uint8_t blocks_compressed = 0;
    uint32_t flags = 0;

    size_t length() const { return size_t{blocks_compressed} * 64 + block_len; }
  };

  // What the last compression of a node needs, kept unevaluated so the root
  // can be compressed again with the ROOT flag at every output counter.
  struct Output {
    Words8 input_cv;
    std::array<uint32_t, 16> block_words;
    uint64_t counter;
    uint32_t block_len;
    uint32_t flags;

    Words8 chaining_value() const;
    void root_bytes(std::span<uint8_t> out) const;
  };

  Blake3(const Words8& key, uint32_t flags);

  static ChunkState new_chunk(const Words8& key, uint64_t counter, uint32_t flags);
  static void chunk_update(ChunkState& chunk, const uint8_t* input, size_t size);
  static Output chunk_output(const ChunkState& chunk);
  Output parent_output(const Words8& left, const Words8& right) const;
  void push_chunk_cv(Words8 cv, uint64_t total_chunks);

  Words8 key_;
  uint32_t flags_;
  ChunkState chunk_;
  // Chaining values of completed subtrees, one per set bit of the chunk
  // count; 54 levels cover 2^64 bytes of input.
  std::array<Words8, 54> cv_stack_;
  uint8_t cv_stack_len_ = 0;
};

// Hash of `input` in the default mode, 32 bytes.
std::array<uint8_t, Blake3::kOutSize> blake3_hash(std::span<const uint8_t> input);

}  // namespace velkor::core
