/*
 * Works out how many partners each key of an edge table has, then ties those counts to the encoded
 * table and hangs them on the flush as one more object. A reason to have no side-car travels
 * through the steps as an empty optional, so the table is then simply flushed without one.
 */
#include "storage/flush/edge_degrees_sidecar.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "storage/sst/edges/edge_degrees_file.h"
#include "storage/sst/edges/edge_sst_degrees.h"
#include "storage/sst/edges/edge_sst_format.h"
#include "storage/sst/edges/edge_sst_reader.h"

namespace velkor::storage {

std::optional<EdgeDegreeCounts> count_edge_degrees(std::span<const EdgeSstRow> rows) {
  if (rows.empty()) return std::nullopt;
  EdgeDegreeCounts out;
  size_t start = 0;
  // Runs one step past the last row so that the last key's group is closed too. Rows (1,1), (1,2),
  // (2,1) close at i = 2 and i = 3, giving degrees {2, 1} and self-loops {0}.
  for (size_t i = 0; i <= rows.size(); ++i) {
    if (i < rows.size()) {
      if (rows[i].tombstone) return std::nullopt;
      if (i == start) continue;
      if (std::memcmp(rows[i].key.data(), rows[start].key.data(), rows[i].key.size()) == 0) {
        // Looking at the previous row is enough, because sorting puts equal partners of a key side
        // by side.
        if (std::memcmp(rows[i].partner.data(), rows[i - 1].partner.data(), rows[i].partner.size()) == 0) {
          out.repeated_partner = true;
        }
        continue;
      }
    }
    // The rows [start, i) share a key.
    if (i - start > std::numeric_limits<uint32_t>::max() ||
        out.degrees.size() >= std::numeric_limits<uint32_t>::max()) {
      return std::nullopt;
    }
    const uint32_t ordinal = static_cast<uint32_t>(out.degrees.size());
    out.degrees.push_back(static_cast<uint32_t>(i - start));
    for (size_t j = start; j < i; ++j) {
      if (rows[j].partner == rows[j].key) {
        out.self_loops.push_back(ordinal);
        break;
      }
    }
    start = i;
  }
  return out;
}

std::optional<std::string> edge_degrees_bytes(const std::optional<EdgeDegreeCounts>& counts,
                                              const EncodedEdgeSst& encoded) {
  if (!counts) return std::nullopt;
  const std::string_view bytes(encoded.bytes);
  if (bytes.size() < kEdgeSstHeaderSize) return std::nullopt;
  auto frame = open_edge_sst_frame(bytes.substr(0, kEdgeSstHeaderSize), bytes, bytes.size());
  if (!frame.ok()) return std::nullopt;
  const EdgeDegreesBinding binding = edge_degrees_binding(frame.value());
  // A side-car whose counts differ from the table's own would give wrong degrees, so disagreement
  // drops it.
  if (binding.key_count != counts->degrees.size() || binding.edge_count != encoded.edge_count ||
      (frame.value().flags & edge_flags::kHasTombstones) != 0) {
    return std::nullopt;
  }
  return encode_edge_degrees(binding, counts->degrees, counts->self_loops, counts->repeated_partner);
}

void attach_edge_degrees(const NamespaceLocation& location, std::optional<std::string> bytes, FlushTable& table) {
  if (!bytes) return;
  const std::string& path = table.sst.descriptor.path;
  const size_t slash = path.rfind('/');
  // The name function refuses a name with a slash, so the directory is cut off first.
  std::optional<std::string> name = edge_degrees_file_name(slash == std::string::npos ? path : path.substr(slash + 1));
  if (!name) return;
  table.sidecars.push_back(SstObject{level0_object(location, *name), make_shared_bytes(std::move(*bytes))});
}

}  // namespace velkor::storage
