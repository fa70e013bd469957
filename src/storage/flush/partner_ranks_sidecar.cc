#include "storage/flush/partner_ranks_sidecar.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <utility>
#include <vector>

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

namespace {

// Rows per part at least, when the forward numbering is made in parts.
constexpr size_t kForwardPartRows = size_t{1} << 15;

// Runs work(p) for every p in [0, parts), the first on this thread and the
// others on `pool` (all here without one), and returns once all are done.
template <class Work>
void in_parts(IoPool* pool, size_t parts, Work&& work) {
  std::vector<ScopedFuture<void>> others;
  if (pool != nullptr) {
    others.reserve(parts);
    for (size_t p = 1; p < parts; ++p) others.push_back(pool->submit([&work, p] { work(p); }));
  }
  work(0);
  if (pool == nullptr) {
    for (size_t p = 1; p < parts; ++p) work(p);
  }
  for (auto& other : others) other.wait();
}

// The forward side-car: the inverse keys, met in ascending order, and each
// inverse row's key rank written to the row's forward place. The rows are
// cut into parts; each part first counts its rows per forward key and its
// key starts, so that every part knows where its rows of a key go (after
// those of the parts before it, as one pass front to back would place
// them) and the rank of its first key; then the parts place their rows at
// once.
std::string forward_side(ForwardKeyNumbering& numbering, std::span<const EdgeSstRow> rows, IoPool* pool) {
  const size_t n = rows.size();
  const size_t keys = numbering.keys.size();
  const size_t parts = pool == nullptr ? 1 : std::clamp<size_t>(n / kForwardPartRows, 1, pool->size());
  auto part_begin = [&](size_t p) { return p * n / parts; };
  auto starts_key = [&](size_t i) { return i == 0 || rows[i].key != rows[i - 1].key; };
  std::vector<std::vector<uint32_t>> next(parts);  // per part: its rows per forward key, then their places
  std::vector<size_t> first_rank(parts + 1, 0);    // per part: inverse keys started before it
  in_parts(pool, parts, [&](size_t p) {
    next[p].assign(keys, 0);
    size_t started = 0;
    for (size_t i = part_begin(p); i < part_begin(p + 1); ++i) {
      assert(rows[i].carried < keys);
      ++next[p][rows[i].carried];
      started += starts_key(i);
    }
    first_rank[p + 1] = started;
  });
  for (size_t p = 0; p < parts; ++p) first_rank[p + 1] += first_rank[p];
  in_parts(pool, parts, [&](size_t p) {
    for (size_t k = p * keys / parts; k < (p + 1) * keys / parts; ++k) {
      uint32_t at = numbering.starts[k];
      for (size_t q = 0; q < parts; ++q) at += std::exchange(next[q][k], at);
    }
  });
  std::vector<uint32_t>().swap(numbering.starts);
  std::vector<IdBytes> inverse_keys(first_rank[parts]);
  std::vector<uint32_t> forward_ranks(n);
  in_parts(pool, parts, [&](size_t p) {
    std::vector<uint32_t>& place = next[p];
    size_t rank = first_rank[p];
    for (size_t i = part_begin(p); i < part_begin(p + 1); ++i) {
      const EdgeSstRow& row = rows[i];
      if (starts_key(i)) inverse_keys[rank++] = row.key;
      assert(place[row.carried] < n);
      forward_ranks[place[row.carried]++] = static_cast<uint32_t>(rank - 1);
    }
    std::vector<uint32_t>().swap(place);
  });
  return encode_partner_ranks(inverse_keys, forward_ranks);
}

}  // namespace

PartnerRanksSidecars partner_ranks_sidecars(ForwardKeyNumbering numbering, std::span<const EdgeSstRow> inverse_rows,
                                            IoPool* pool) {
  const size_t n = inverse_rows.size();
  if (!numbering.usable || n != numbering.rows) return {};
  if (pool != nullptr && (pool->size() < 2 || pool->on_pool_thread())) pool = nullptr;
  PartnerRanksSidecars out;
  // The inverse side-car reads only the carried ranks: made on the pool,
  // when there is one to share with, while this thread (and the pool)
  // make the other.
  auto inverse_side = [&] {
    std::vector<uint32_t> inverse_ranks(n);
    for (size_t i = 0; i < n; ++i) inverse_ranks[i] = inverse_rows[i].carried;
    return encode_partner_ranks(numbering.keys, inverse_ranks);
  };
  std::optional<ScopedFuture<std::string>> inverse;
  if (pool != nullptr) inverse = pool->submit(inverse_side);
  out.forward = forward_side(numbering, inverse_rows, pool);
  out.inverse = inverse ? inverse->get() : inverse_side();
  return out;
}

std::optional<SstObject> partner_ranks_object(const NamespaceLocation& location, std::optional<std::string> bytes,
                                              std::string_view table_file_name) {
  if (!bytes) return std::nullopt;
  std::optional<std::string> name = partner_ranks_file_name(table_file_name);
  if (!name) return std::nullopt;
  return SstObject{level0_object(location, *name), make_shared_bytes(std::move(*bytes))};
}

std::optional<SstObject> partner_ranks_object(const NamespaceLocation& location, std::optional<std::string> bytes,
                                              const FlushTable& table) {
  const std::string_view path = table.sst.descriptor.path;
  const size_t slash = path.rfind('/');
  return partner_ranks_object(location, std::move(bytes), slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void attach_partner_ranks(const NamespaceLocation& location, std::optional<std::string> bytes, FlushTable& table) {
  if (auto object = partner_ranks_object(location, std::move(bytes), table)) table.sidecars.push_back(std::move(*object));
}

}  // namespace velkor::storage
