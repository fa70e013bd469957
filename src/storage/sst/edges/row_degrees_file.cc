/*
 * Derives a side-car path from an edge table's path, and writes and reads the side-car's bytes.
 * Encoding lays down a fixed header, the node table path, the degrees and a closing hash. Decoding
 * reads the same offsets back, returns nothing unless magic, lengths and hash agree, and otherwise
 * gives views into the caller's bytes.
 */
#include "storage/sst/edges/row_degrees_file.h"

#include "core/object_name_rule.h"
#include "storage/sst/byte_coding.h"

namespace velkor::storage {
namespace {

constexpr std::string_view kMagic = "QVROWDG1";
// magic, key and edge counts, three checksums, row count, strays, path length.
constexpr size_t kHeaderSize = 8 + 8 * 8;
constexpr size_t kChecksumSize = 8;
constexpr std::string_view kTableSuffix = ".csr";
constexpr std::string_view kSidecarSuffix = ".rowdeg.bin";

}  // namespace

std::optional<std::string> row_degrees_path(std::string_view table_path) {
  const size_t slash = table_path.rfind('/');
  const size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view file = table_path.substr(name_at);
  if (file.size() <= kTableSuffix.size() || !file.ends_with(kTableSuffix)) return std::nullopt;
  if (file.find("-edges-") == std::string_view::npos) return std::nullopt;
  std::string name = std::string(file.substr(0, file.size() - kTableSuffix.size())) + std::string(kSidecarSuffix);
  // The new suffix is seven bytes longer than the old one, so a table name within the limit can
  // still give a side-car name past it.
  if (core::object_name_bytes(name) > core::kMaxObjectNameSegment) return std::nullopt;
  return std::string(table_path.substr(0, name_at)) + name;
}

std::string encode_row_degrees(const EdgeDegreesBinding& edges, std::string_view node_table_path,
                               uint64_t partner_strays, std::span<const uint32_t> degrees) {
  std::string out;
  out.reserve(kHeaderSize + node_table_path.size() + degrees.size() * 4 + kChecksumSize);
  out.append(kMagic);
  // These five values fill bytes 8 to 47 in the order the decoder loads them; changing it breaks
  // existing files.
  put_u64(out, edges.key_count);
  put_u64(out, edges.edge_count);
  put_u64(out, edges.keys_checksum);
  put_u64(out, edges.offsets_checksum);
  put_u64(out, edges.partners_checksum);
  put_u64(out, degrees.size());
  put_u64(out, partner_strays);
  put_u64(out, node_table_path.size());
  out.append(node_table_path);
  for (uint32_t d : degrees) put_u32(out, d);
  // The hash is computed before its own eight bytes are appended, so it covers all that precedes
  // them.
  put_u64(out, xxh3_64(out));
  return out;
}

std::optional<RowDegreesView> decode_row_degrees(std::string_view bytes) {
  // The size test comes first: it keeps the fixed-offset loads in bounds and body from wrapping
  // below zero.
  if (bytes.size() < kHeaderSize + kChecksumSize || bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  const uint8_t* base = byte_ptr(bytes);
  RowDegreesView out;
  out.edges = load_edge_degrees_binding(base + 8);
  out.row_count = load_u64(base + 48);
  out.partner_strays = load_u64(base + 56);
  const uint64_t path_length = load_u64(base + 64);
  // The counts bound the lengths before they are added.
  const uint64_t body = bytes.size() - kHeaderSize - kChecksumSize;
  // Dividing keeps a huge row_count from overflowing the product. With a body of 30 and a path of
  // 10, only 5 rows pass: 10 + 5 * 4 = 30.
  if (path_length > body || out.row_count > (body - path_length) / 4 ||
      path_length + out.row_count * 4 != body) {
    return std::nullopt;
  }
  if (xxh3_64(bytes.substr(0, bytes.size() - kChecksumSize)) != load_u64(base + bytes.size() - kChecksumSize)) {
    return std::nullopt;
  }
  out.node_table_path = bytes.substr(kHeaderSize, path_length);
  // The path can have any length, so the degrees may be unaligned and stay a byte pointer.
  out.degrees = base + kHeaderSize + path_length;
  return out;
}

}  // namespace velkor::storage
