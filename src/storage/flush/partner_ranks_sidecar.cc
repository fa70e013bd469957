#include "storage/flush/partner_ranks_sidecar.h"

#include <limits>
#include <vector>

#include "storage/parallel_sort.h"
#include "storage/sst/edges/partner_ranks_file.h"

namespace velkor::storage {
namespace {

// A partner as two big-endian words (their order is the bytes' order),
// compared as integers: the sort runs on millions of them.
struct PartnerAt {
  uint64_t high;
  uint64_t low;
  uint32_t edge;
};

uint64_t big_endian_word(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

bool partner_before(const PartnerAt& a, const PartnerAt& b) {
  if (a.high != b.high) return a.high < b.high;
  if (a.low != b.low) return a.low < b.low;
  return a.edge < b.edge;
}

}  // namespace

std::optional<std::string> partner_ranks_bytes(std::span<const EdgeSstRow> rows, IoPool* pool) {
  if (rows.empty() || rows.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  std::vector<PartnerAt> order(rows.size());
  for (size_t e = 0; e < rows.size(); ++e) {
    if (rows[e].tombstone) return std::nullopt;
    const uint8_t* partner = rows[e].partner.data();
    order[e] = PartnerAt{big_endian_word(partner), big_endian_word(partner + 8), static_cast<uint32_t>(e)};
  }
  parallel_sort(order.begin(), order.end(), partner_before, pool);
  std::vector<IdBytes> distinct;
  std::vector<uint32_t> ranks(rows.size());
  for (size_t i = 0; i < order.size(); ++i) {
    const PartnerAt& at = order[i];
    if (i == 0 || at.high != order[i - 1].high || at.low != order[i - 1].low) {
      IdBytes id;
      for (int b = 0; b < 8; ++b) {
        id[b] = static_cast<uint8_t>(at.high >> (56 - 8 * b));
        id[8 + b] = static_cast<uint8_t>(at.low >> (56 - 8 * b));
      }
      distinct.push_back(id);
    }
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
