/*
 * Derives the side-car's name from its table's name and converts between the rank lists and their
 * checksummed bytes. Decoding checks magic, lengths, checksum and id order in that sequence, so
 * the length fields are proven against the real size before anything is located through them.
 * Every failure gives the same empty result, without saying which check refused the bytes.
 */
#include "storage/sst/edges/partner_ranks_file.h"

#include <cstring>

#include "storage/sst/byte_coding.h"

namespace velkor::storage {
namespace {

constexpr std::string_view kMagic = "QVRANKS1";
constexpr size_t kHeaderSize = 8 + 8 + 8;
constexpr size_t kChecksumSize = 8;
constexpr std::string_view kTableSuffix = ".csr";
constexpr std::string_view kRanksSuffix = ".ranks.bin";

}  // namespace

std::optional<std::string> partner_ranks_file_name(std::string_view table_file_name) {
  if (table_file_name.find('/') != std::string_view::npos) return std::nullopt;
  // The <= also refuses a name that is nothing but the suffix.
  if (table_file_name.size() <= kTableSuffix.size() || !table_file_name.ends_with(kTableSuffix)) return std::nullopt;
  if (table_file_name.find("-edges-") == std::string_view::npos) return std::nullopt;
  return std::string(table_file_name.substr(0, table_file_name.size() - kTableSuffix.size())) +
         std::string(kRanksSuffix);
}

std::optional<std::string> partner_ranks_path(std::string_view table_path) {
  const size_t slash = table_path.rfind('/');
  // Without a slash the name starts at 0 and the folder prefix put back below is empty.
  const size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
  std::optional<std::string> name = partner_ranks_file_name(table_path.substr(name_at));
  if (!name) return std::nullopt;
  return std::string(table_path.substr(0, name_at)) + *name;
}

std::string encode_partner_ranks(std::span<const IdBytes> distinct, std::span<const uint32_t> ranks) {
  std::string out;
  out.reserve(kHeaderSize + distinct.size() * 16 + ranks.size() * 4 + kChecksumSize);
  out.append(kMagic);
  put_u64(out, ranks.size());
  put_u64(out, distinct.size());
  for (const IdBytes& id : distinct) out.append(reinterpret_cast<const char*>(id.data()), id.size());
  const size_t at = out.size();
  // Grown once, then filled through a raw pointer, low byte first: rank 258 is stored as 02 01 00
  // 00. Nothing may append to the string until the loop ends, as that could move its buffer.
  out.resize(at + ranks.size() * 4);
  char* p = out.data() + at;
  for (uint32_t r : ranks) {
    for (int b = 0; b < 4; ++b) *p++ = static_cast<char>((r >> (8 * b)) & 0xFF);
  }
  // The hash is computed before its own 8 bytes are appended, so it covers all that precedes them.
  put_u64(out, xxh3_64(out));
  return out;
}

std::optional<PartnerRanksView> decode_partner_ranks(std::string_view bytes) {
  if (bytes.size() < kHeaderSize + kChecksumSize || bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  const uint8_t* base = byte_ptr(bytes);
  PartnerRanksView out;
  out.edge_count = load_u64(base + 8);
  out.distinct_count = load_u64(base + 16);
  // The counts bound the lengths before they are multiplied.
  const uint64_t body = bytes.size() - kHeaderSize - kChecksumSize;
  // The divisions keep each product within the body length, so a huge count cannot wrap around to
  // a matching sum. For 2 ids and 3 edges the body must be 2 * 16 + 3 * 4 = 44 bytes, in a file of
  // 76. Ranks are 32-bit, hence the limit on distinct ids.
  if (out.distinct_count > body / 16 || out.edge_count > body / 4 ||
      out.distinct_count * 16 + out.edge_count * 4 != body || out.distinct_count > UINT32_MAX) {
    return std::nullopt;
  }
  if (xxh3_64(bytes.substr(0, bytes.size() - kChecksumSize)) != load_u64(base + bytes.size() - kChecksumSize)) {
    return std::nullopt;
  }
  out.distinct = base + kHeaderSize;
  out.ranks = out.distinct + out.distinct_count * 16;
  // Starts at 1 to compare each id with the one before it, so lists of none or one pass; equal
  // neighbours are refused as duplicates.
  for (uint64_t k = 1; k < out.distinct_count; ++k) {
    if (std::memcmp(out.distinct + (k - 1) * 16, out.distinct + k * 16, 16) >= 0) return std::nullopt;
  }
  return out;
}

}  // namespace velkor::storage
