#include "storage/flush/partner_ranks_sidecar.h"

#include <cstring>
#include <limits>
#include <vector>

#include "storage/parallel_sort.h"
#include "storage/sst/edges/partner_ranks_file.h"

namespace velkor::storage {
namespace {

struct PartnerAt {
  IdBytes partner;
  uint32_t edge;
};

bool partner_before(const PartnerAt& a, const PartnerAt& b) {
  const int c = std::memcmp(a.partner.data(), b.partner.data(), a.partner.size());
  return c != 0 ? c < 0 : a.edge < b.edge;
}

}  // namespace

std::optional<std::string> partner_ranks_bytes(std::span<const EdgeSstRow> rows, IoPool* pool) {
  if (rows.empty() || rows.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  std::vector<PartnerAt> order(rows.size());
  for (size_t e = 0; e < rows.size(); ++e) {
    if (rows[e].tombstone) return std::nullopt;
    order[e] = PartnerAt{rows[e].partner, static_cast<uint32_t>(e)};
  }
  parallel_sort(order.begin(), order.end(), partner_before, pool);
  std::vector<IdBytes> distinct;
  std::vector<uint32_t> ranks(rows.size());
  for (const PartnerAt& at : order) {
    if (distinct.empty() || distinct.back() != at.partner) distinct.push_back(at.partner);
    ranks[at.edge] = static_cast<uint32_t>(distinct.size() - 1);
  }
  return encode_partner_ranks(distinct, ranks);
}

void attach_partner_ranks(const NamespaceLocation& location, std::optional<std::string> bytes, FlushTable& table) {
  if (!bytes) return;
  const std::string& path = table.sst.descriptor.path;
  const size_t slash = path.rfind('/');
  std::optional<std::string> name = partner_ranks_file_name(slash == std::string::npos ? path : path.substr(slash + 1));
  if (!name) return;
  table.sidecars.push_back(SstObject{level0_object(location, *name), make_shared_bytes(std::move(*bytes))});
}

}  // namespace velkor::storage
