#include "storage/flush/partner_ranks_sidecar.h"

#include <cassert>
#include <limits>

#include "storage/sst/edges/partner_ranks_file.h"

namespace velkor::storage {

ForwardKeyNumbering number_forward_keys(std::span<EdgeSstRow> rows) {
  ForwardKeyNumbering out;
  if (rows.empty() || rows.size() > std::numeric_limits<uint32_t>::max()) return out;
  for (size_t e = 0; e < rows.size(); ++e) {
    EdgeSstRow& row = rows[e];
    if (row.tombstone) return ForwardKeyNumbering{};
    if (e == 0 || row.key != rows[e - 1].key) {
      out.keys.push_back(row.key);
      out.starts.push_back(static_cast<uint32_t>(e));
    }
    row.carried = static_cast<uint32_t>(out.keys.size() - 1);
  }
  out.rows = rows.size();
  out.usable = true;
  return out;
}

PartnerRanksSidecars partner_ranks_sidecars(ForwardKeyNumbering numbering, std::span<const EdgeSstRow> inverse_rows,
                                            IoPool* pool) {
  const size_t n = inverse_rows.size();
  if (!numbering.usable || n != numbering.rows) return {};
  PartnerRanksSidecars out;
  // The inverse side-car reads only the carried ranks: made on the pool,
  // when there is one to share with, while this thread makes the other.
  auto inverse_side = [&] {
    std::vector<uint32_t> inverse_ranks(n);
    for (size_t i = 0; i < n; ++i) inverse_ranks[i] = inverse_rows[i].carried;
    return encode_partner_ranks(numbering.keys, inverse_ranks);
  };
  std::optional<ScopedFuture<std::string>> inverse;
  if (pool != nullptr && pool->size() > 1 && !pool->on_pool_thread()) inverse = pool->submit(inverse_side);
  {
    // next[k]: the forward place of the next edge of forward key k that
    // the inverse rows meet.
    std::vector<uint32_t> next = std::move(numbering.starts);
    std::vector<IdBytes> inverse_keys;
    std::vector<uint32_t> forward_ranks(n);
    for (size_t i = 0; i < n; ++i) {
      const EdgeSstRow& row = inverse_rows[i];
      if (i == 0 || row.key != inverse_rows[i - 1].key) inverse_keys.push_back(row.key);
      assert(row.carried < next.size() && next[row.carried] < n);
      forward_ranks[next[row.carried]++] = static_cast<uint32_t>(inverse_keys.size() - 1);
    }
    std::vector<uint32_t>().swap(next);
    out.forward = encode_partner_ranks(inverse_keys, forward_ranks);
  }
  out.inverse = inverse ? inverse->get() : inverse_side();
  return out;
}

std::optional<SstObject> partner_ranks_object(const NamespaceLocation& location, std::optional<std::string> bytes,
                                              const FlushTable& table) {
  if (!bytes) return std::nullopt;
  const std::string& path = table.sst.descriptor.path;
  const size_t slash = path.rfind('/');
  std::optional<std::string> name = partner_ranks_file_name(slash == std::string::npos ? path : path.substr(slash + 1));
  if (!name) return std::nullopt;
  return SstObject{level0_object(location, *name), make_shared_bytes(std::move(*bytes))};
}

void attach_partner_ranks(const NamespaceLocation& location, std::optional<std::string> bytes, FlushTable& table) {
  if (auto object = partner_ranks_object(location, std::move(bytes), table)) table.sidecars.push_back(std::move(*object));
}

}  // namespace velkor::storage
