#include "core/node_id.h"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

namespace velkor::core {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr size_t kGroupLengths[5] = {8, 4, 4, 4, 12};
constexpr std::string_view kUrnPrefix = "urn:uuid:";

constexpr uint8_t kNotHex = 0xff;

constexpr std::array<uint8_t, 256> make_hex_table() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kNotHex;
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<uint8_t>(c - 'A' + 10);
  return table;
}
constexpr std::array<uint8_t, 256> kHexTable = make_hex_table();

bool is_hex(char c) { return kHexTable[static_cast<unsigned char>(c)] != kNotHex; }

// The two lower-case digits of each byte value.
constexpr std::array<std::array<char, 2>, 256> make_hex_pairs() {
  std::array<std::array<char, 2>, 256> pairs{};
  for (size_t b = 0; b < pairs.size(); ++b) pairs[b] = {kHexDigits[b >> 4], kHexDigits[b & 0xf]};
  return pairs;
}
constexpr std::array<std::array<char, 2>, 256> kHexPairs = make_hex_pairs();

// Offset of each byte's two digits in the 36-character form.
constexpr uint8_t kHyphenatedOffsets[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                            19, 21, 24, 26, 28, 30, 32, 34};

// Reads 32 hex digits from `text` (32 characters, or 36 with hyphens when
// `hyphenated`). Returns false on any misplaced or non-hex character; the
// slow path then says which.
bool parse_digits(std::string_view text, bool hyphenated, NodeId* out) {
  const char* p = text.data();
  if (hyphenated && (p[8] != '-' || p[13] != '-' || p[18] != '-' || p[23] != '-')) return false;
  std::array<uint8_t, NodeId::kSize> bytes;
  // Invalid digits map to 0xff; OR-ing every digit lets one test at the end
  // catch them without a branch per character.
  uint8_t seen = 0;
  for (size_t i = 0; i < NodeId::kSize; ++i) {
    size_t offset = hyphenated ? kHyphenatedOffsets[i] : 2 * i;
    uint8_t hi = kHexTable[static_cast<unsigned char>(p[offset])];
    uint8_t lo = kHexTable[static_cast<unsigned char>(p[offset + 1])];
    seen |= hi | lo;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (seen & 0xf0) return false;
  *out = NodeId(bytes);
  return true;
}

bool parse_fast(std::string_view text, NodeId* out) {
  switch (text.size()) {
    case 32: return parse_digits(text, false, out);
    case 36: return parse_digits(text, true, out);
    case 38:
      return text.front() == '{' && text.back() == '}' &&
             parse_digits(text.substr(1, 36), true, out);
    case 45:
      return text.starts_with(kUrnPrefix) && parse_digits(text.substr(9), true, out);
    default: return false;
  }
}

// Length in bytes of the UTF-8 character starting at text[i], or 0 when the
// bytes there are not a well-formed character.
size_t utf8_char_length(std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return 0;
  }
  return n;
}

NodeIdParseError fault(std::string description) { return {std::move(description)}; }

// Explains why `text` is not an id. Only called after the fast parser has
// rejected it.
NodeIdParseError describe_fault(std::string_view text) {
  std::string_view body = text;
  size_t offset = 0;
  bool simple = true;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, text.size() - 2);
    offset = 1;
    simple = false;
  } else if (text.starts_with(kUrnPrefix)) {
    body = text.substr(kUrnPrefix.size());
    offset = kUrnPrefix.size();
    simple = false;
  }

  size_t hyphen_count = 0;
  size_t hyphen_at[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c == '-') {
      if (hyphen_count < 4) hyphen_at[hyphen_count] = i;
      ++hyphen_count;
    } else if (!is_hex(c)) {
      size_t n = utf8_char_length(body, i);
      std::string shown = n == 0 ? std::string("\xEF\xBF\xBD") : std::string(body.substr(i, n));
      return fault("invalid character: found `" + shown + "` at " +
                   std::to_string(offset + i + 1));
    }
    ++i;
  }

  if (hyphen_count == 0 && simple) {
    return fault("invalid length: expected length 32 for simple format, found " +
                 std::to_string(text.size()));
  }
  if (hyphen_count != 4) {
    return fault("invalid group count: expected 5, found " + std::to_string(hyphen_count + 1));
  }
  size_t start = 0;
  for (size_t group = 0; group < 5; ++group) {
    size_t end = group < 4 ? hyphen_at[group] : body.size();
    size_t length = end - start;
    if (length != kGroupLengths[group]) {
      return fault("invalid group length in group " + std::to_string(group) + ": expected " +
                   std::to_string(kGroupLengths[group]) + ", found " + std::to_string(length));
    }
    start = end + 1;
  }
  // Every group is well formed, so only the wrapping can be wrong.
  return fault("failed to parse a UUID");
}

// Fills `out` from the kernel's random source. getrandom does not fail for
// small requests once the pool is initialised; the fallback only guards
// against kernels without the call.
void fill_random(uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = getrandom(out + done, size - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      std::random_device device;
      for (; done < size; ++done) out[done] = static_cast<uint8_t>(device());
    }
  }
}

// The 74 bits after the timestamp that are not version or variant bits:
// rand_a (12 bits) above rand_b (62 bits), used as one counter.
using Tail = unsigned __int128;
constexpr int kTailBits = 74;
constexpr uint64_t kMaxMillis = (uint64_t{1} << 48) - 1;

struct V7Generator {
  std::mutex mutex;
  bool started = false;  // guarded by mutex
  uint64_t millis = 0;   // guarded by mutex
  Tail tail = 0;         // guarded by mutex
  // Random bytes drawn ahead in one system call, used 16 per id.
  uint8_t pool[512];               // guarded by mutex
  size_t pool_used = sizeof pool;  // guarded by mutex

  const uint8_t* take_random16() {
    if (pool_used + 16 > sizeof pool) {
      fill_random(pool, sizeof pool);
      pool_used = 0;
    }
    const uint8_t* out = pool + pool_used;
    pool_used += 16;
    return out;
  }
};

V7Generator& generator();

// A forked child starts with a copy of the parent's pool and counter; it must
// not hand out the parent's next ids, so it discards both. Holding the lock
// across fork also keeps the child from inheriting a mutex locked by a thread
// that does not exist there.
void before_fork() { generator().mutex.lock(); }
void after_fork_in_parent() { generator().mutex.unlock(); }
void after_fork_in_child() {
  V7Generator& gen = generator();
  gen.started = false;
  gen.pool_used = sizeof gen.pool;
  gen.mutex.unlock();
}

V7Generator& generator() {
  static V7Generator* instance = [] {
    auto* gen = new V7Generator();  // the one generator state of the process, never freed
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return gen;
  }();
  return *instance;
}

Tail load_tail(const uint8_t* random) {
  Tail t = 0;
  for (int i = 0; i < 10; ++i) t = t << 8 | random[i];
  // Keep the top bit clear so a fresh millisecond leaves half the counter
  // space for ids made within it.
  return t & ((Tail{1} << (kTailBits - 1)) - 1);
}

uint64_t now_millis() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  if (ms < 0) return 0;
  return static_cast<uint64_t>(ms) > kMaxMillis ? kMaxMillis : static_cast<uint64_t>(ms);
}

}  // namespace

NodeId NodeId::new_v7() {
  uint64_t now = now_millis();

  uint64_t millis;
  Tail tail;
  {
    V7Generator& gen = generator();
    std::lock_guard<std::mutex> lock(gen.mutex);
    const uint8_t* random = gen.take_random16();
    if (!gen.started || now > gen.millis) {
      gen.started = true;
      gen.millis = now;
      gen.tail = load_tail(random);
    } else {
      // Same millisecond, or the clock stepped back: count on from the last
      // id by a random step so ids stay hard to guess.
      uint32_t step = uint32_t{random[10]} << 24 | uint32_t{random[11]} << 16 |
                      uint32_t{random[12]} << 8 | random[13];
      gen.tail += Tail{step} + 1;
      if (gen.tail >> kTailBits) {
        // Counter exhausted: borrow the next millisecond.
        gen.millis += 1;
        gen.tail = load_tail(random);
      }
    }
    millis = gen.millis;
    tail = gen.tail;
  }

  std::array<uint8_t, kSize> b;
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(millis >> (40 - 8 * i));
  uint64_t rand_a = static_cast<uint64_t>(tail >> 62);  // 12 bits
  uint64_t rand_b = static_cast<uint64_t>(tail) & ((uint64_t{1} << 62) - 1);
  b[6] = static_cast<uint8_t>(0x70 | (rand_a >> 8));
  b[7] = static_cast<uint8_t>(rand_a);
  b[8] = static_cast<uint8_t>(0x80 | (rand_b >> 56));
  for (int i = 9; i < 16; ++i) b[i] = static_cast<uint8_t>(rand_b >> (8 * (15 - i)));
  return NodeId(b);
}

Result<NodeId, NodeIdParseError> parse_node_id(std::string_view text) {
  NodeId id;
  if (parse_fast(text, &id)) return id;
  return Err{describe_fault(text)};
}

void write_node_id(const NodeId& id, char* out) {
  // Two digits per byte from one table entry: scans write an id per row,
  // and a digit at a time costs twice the loads and stores.
  const uint8_t* bytes = id.data();
  for (size_t i = 0; i < NodeId::kSize; ++i) std::memcpy(out + kHyphenatedOffsets[i], kHexPairs[bytes[i]].data(), 2);
  out[8] = out[13] = out[18] = out[23] = '-';
}

void append_node_id(std::string& out, const NodeId& id) {
  char text[NodeId::kTextSize];
  write_node_id(id, text);
  out.append(text, sizeof text);
}

std::string format_node_id(const NodeId& id) {
  std::string out(NodeId::kTextSize, '\0');
  write_node_id(id, out.data());
  return out;
}

void append_node_id_debug(std::string& out, const NodeId& id) {
  out += "NodeId(";
  append_node_id(out, id);
  out += ')';
}

std::string node_id_debug(const NodeId& id) {
  std::string out;
  out.reserve(NodeId::kTextSize + 8);
  append_node_id_debug(out, id);
  return out;
}

}  // namespace velkor::core
