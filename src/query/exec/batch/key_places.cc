// KeyPlaces: a scan's places among a block's or columns' keys, by one
// merge (key_places.h).
#include "query/exec/batch/key_places.h"

namespace velkor::query::batch {

KeyPlaces KeyPlaces::of(std::span<const core::NodeId> scan_ids, std::span<const core::NodeId> keys) {
  KeyPlaces out;
  if (scan_ids.empty()) return out;
  for (size_t p = 1; p < scan_ids.size(); ++p) {
    if (!(scan_ids[p - 1] < scan_ids[p])) return out;
  }
  out.keys_.assign(scan_ids.size(), kNone);
  size_t k = 0;
  for (size_t p = 0; p < scan_ids.size() && k < keys.size(); ++p) {
    while (k < keys.size() && keys[k] < scan_ids[p]) ++k;
    if (k < keys.size() && keys[k] == scan_ids[p]) out.keys_[p] = static_cast<uint32_t>(k);
  }
  return out;
}

}  // namespace velkor::query::batch
