/*
 * Names, writes and reads the degrees side-car. The encoder puts a fixed header first, then the
 * two u32 arrays, then a hash of all of it. decode_edge_degrees checks those bytes and returns a
 * view that points into them; accepted_edge_degrees rebuilds the same view for bytes that passed
 * before. Both readers use fixed offsets (8, 48, 56), so a change in the encoder's field order
 * must be made in them and in load_edge_degrees_binding too.
 */
#include "storage/sst/edges/edge_degrees_file.h"

#include "core/object_name_rule.h"
#include "storage/sst/byte_coding.h"

namespace velkor::storage {
namespace {

// Eight bytes, so the binding starts at offset 8; with the seven u64 words that follow, the header
// is 64 bytes.
constexpr std::string_view kMagic = "QVDEGRE1";
// magic, key and edge counts, three checksums, flags, self-loop count.
constexpr size_t kHeaderSize = 8 + 8 * 7;
constexpr size_t kChecksumSize = 8;
// Bit 0 of the flags word; the decoder refuses bytes with another bit set.
constexpr uint64_t kRepeatedPartner = 1;
constexpr std::string_view kTableSuffix = ".csr";
constexpr std::string_view kDegreesSuffix = ".degrees.bin";

}  // namespace

std::optional<std::string> edge_degrees_file_name(std::string_view table_file_name) {
  if (table_file_name.find('/') != std::string_view::npos) return std::nullopt;
  // The <= also turns down a bare ".csr", which has no stem to keep.
  if (table_file_name.size() <= kTableSuffix.size() || !table_file_name.ends_with(kTableSuffix)) return std::nullopt;
  if (table_file_name.find("-edges-") == std::string_view::npos) return std::nullopt;
  std::string name = std::string(table_file_name.substr(0, table_file_name.size() - kTableSuffix.size())) +
                     std::string(kDegreesSuffix);
  // The new suffix is 8 bytes longer than the one it replaces, so a table name near the limit can
  // have no side-car name.
  if (core::object_name_bytes(name) > core::kMaxObjectNameSegment) return std::nullopt;
  return name;
}

std::optional<std::string> edge_degrees_path(std::string_view table_path) {
  const size_t slash = table_path.rfind('/');
  // Just past the last slash, or 0 without one. A path that ends in a slash leaves an empty name,
  // which is refused.
  const size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
  std::optional<std::string> name = edge_degrees_file_name(table_path.substr(name_at));
  if (!name) return std::nullopt;
  return std::string(table_path.substr(0, name_at)) + *name;
}

std::string encode_edge_degrees(const EdgeDegreesBinding& binding, std::span<const uint32_t> degrees,
                                std::span<const uint32_t> self_loops, bool repeated_partner) {
  std::string out;
  out.reserve(kHeaderSize + (degrees.size() + self_loops.size()) * 4 + kChecksumSize);
  out.append(kMagic);
  // Taken from the array and not from binding.key_count, so the stored count agrees with the
  // degrees written.
  put_u64(out, degrees.size());
  put_u64(out, binding.edge_count);
  put_u64(out, binding.keys_checksum);
  put_u64(out, binding.offsets_checksum);
  put_u64(out, binding.partners_checksum);
  put_u64(out, repeated_partner ? kRepeatedPartner : 0);
  put_u64(out, self_loops.size());
  for (uint32_t d : degrees) put_u32(out, d);
  for (uint32_t k : self_loops) put_u32(out, k);
  // The hash is computed before put_u64 appends it, so it covers everything but itself.
  put_u64(out, xxh3_64(out));
  return out;
}

EdgeDegreesBinding load_edge_degrees_binding(const uint8_t* at) {
  EdgeDegreesBinding binding;
  binding.key_count = load_u64(at);
  binding.edge_count = load_u64(at + 8);
  binding.keys_checksum = load_u64(at + 16);
  binding.offsets_checksum = load_u64(at + 24);
  binding.partners_checksum = load_u64(at + 32);
  return binding;
}

// Tests neither length nor hash: bytes that decode_edge_degrees has not accepted could send these
// reads past their end.
EdgeDegreesView accepted_edge_degrees(std::string_view bytes) {
  const uint8_t* base = byte_ptr(bytes);
  EdgeDegreesView out;
  out.binding = load_edge_degrees_binding(base + 8);
  out.repeated_partner = (load_u64(base + 48) & kRepeatedPartner) != 0;
  out.self_loop_count = load_u64(base + 56);
  out.degrees = base + kHeaderSize;
  out.self_loops = out.degrees + out.binding.key_count * 4;
  return out;
}

std::optional<EdgeDegreesView> decode_edge_degrees(std::string_view bytes) {
  if (bytes.size() < kHeaderSize + kChecksumSize || bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  const uint8_t* base = byte_ptr(bytes);
  EdgeDegreesView out;
  out.binding = load_edge_degrees_binding(base + 8);
  const uint64_t flags = load_u64(base + 48);
  out.self_loop_count = load_u64(base + 56);
  // The counts bound the lengths before they are added.
  const uint64_t body = bytes.size() - kHeaderSize - kChecksumSize;
  // Dividing first keeps the sum from wrapping. With a body of 16 bytes, 3 keys and 1 self-loop
  // pass: both are at most 4, and (3 + 1) * 4 is 16.
  if ((flags & ~kRepeatedPartner) != 0 || out.binding.key_count > body / 4 || out.self_loop_count > body / 4 ||
      (out.binding.key_count + out.self_loop_count) * 4 != body || out.binding.key_count > UINT32_MAX) {
    return std::nullopt;
  }
  if (xxh3_64(bytes.substr(0, bytes.size() - kChecksumSize)) != load_u64(base + bytes.size() - kChecksumSize)) {
    return std::nullopt;
  }
  out.repeated_partner = (flags & kRepeatedPartner) != 0;
  out.degrees = base + kHeaderSize;
  out.self_loops = out.degrees + out.binding.key_count * 4;
  // Ordinals index the degrees, so one at or past key_count is refused, and so is a duplicate.
  for (uint64_t i = 0; i < out.self_loop_count; ++i) {
    if (out.self_loop(i) >= out.binding.key_count) return std::nullopt;
    if (i > 0 && out.self_loop(i) <= out.self_loop(i - 1)) return std::nullopt;
  }
  return out;
}

}  // namespace velkor::storage
