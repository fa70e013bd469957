// File: query/exec/walker/partner_numbers.h
//
// Numbering the partners an expansion meets: millions of relationships
// meet far fewer partners, so each id is numbered when first met (found
// again by a hash of its id, each slot loaded a few ids ahead) and only
// the distinct ones are sorted, then the numbers are turned into positions
// in ascending id order.
//
//   PartnerNumbering numbering;
//   std::vector<uint32_t> numbers;
//   numbering.number(met, numbers);                 // as often as needed
//   std::vector<core::NodeId> distinct = numbering.finish_ascending(numbers);
//   // numbers[k] is now the position of the k-th met id in `distinct`.
//
// rank_block_partners numbers a whole adjacency block so, once; the
// adjacency cache keeps the result with the block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/node_id.h"
#include "core/id_index.h"
#include "storage/read/csr_adjacency.h"

namespace velkor::query::walker {

// The positions 0..count-1 in ascending order of id_at(position), the ids
// compared as 128-bit numbers (in one step each).
template <class IdAt>
std::vector<uint32_t> ascending_positions(size_t count, const IdAt& id_at) {
  struct Keyed {
    unsigned __int128 key;
    uint32_t at;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(count);
  for (uint32_t k = 0; k < count; ++k) {
    const core::NodeId& id = id_at(k);
    keyed.push_back(Keyed{(static_cast<unsigned __int128>(id.high()) << 64) | id.low(), k});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  std::vector<uint32_t> out;
  out.reserve(count);
  for (const Keyed& k : keyed) out.push_back(k.at);
  return out;
}

class PartnerNumbering {
 public:
  // Appends the number of each of `ids` (by first appearance) to `numbers`.
  void number(std::span<const core::NodeId> ids, std::vector<uint32_t>& numbers);
  // Room for `count` distinct ids without growing.
  void reserve(size_t count) { seen_.reserve(count); }
  // The distinct ids met so far.
  size_t distinct() const { return first_seen_.size(); }
  // The distinct ids ascending; rewrites `numbers` (all that number()
  // appended) into positions in them. The numbering is spent.
  std::vector<core::NodeId> finish_ascending(std::vector<uint32_t>& numbers);

 private:
  core::IdIndex seen_;
  std::vector<core::NodeId> first_seen_;
};

storage::CsrPartnerRanks rank_block_partners(const storage::CsrAdjacency& block);

}  // namespace velkor::query::walker
