/*
 * Turns property values into text keys and maps label, property and value key to the ids of staged
 * nodes. value_key builds the key, slot joins it to the label and property, catch_up fills the map
 * from the staged list, and find looks up the same joined bytes. The position reached in the list
 * is kept between calls, so catch_up has to run after staging and before find for new entries to
 * be seen.
 */
#include "storage/session/staged_value_index.h"

#include <cmath>
#include <cstring>

#include "core/write_record.h"

namespace velkor::storage {
namespace {

// Integers beyond this magnitude are not all exact as doubles.
constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53

}  // namespace

std::optional<std::string> value_key(const core::PropertyValue& value) {
  if (const std::string* text = value.get_if<std::string>()) {
    std::string key;
    key.reserve(text->size() + 1);
    key += 's';
    key += *text;
    return key;
  }
  if (const int64_t* i = value.get_if<int64_t>()) return "n" + std::to_string(*i);
  if (const double* f = value.get_if<double>()) {
    // An integral float takes the integer's key: 2.0 and 2 both give "n2", and -0.0 gives "n0".
    // 2.5, infinities and NaN fail this test and are keyed by their bits. The bound also keeps the
    // cast to int64_t in range.
    if (std::isfinite(*f) && std::trunc(*f) == *f && std::fabs(*f) <= kExactIntegerLimit) {
      return "n" + std::to_string(static_cast<int64_t>(*f));
    }
    uint64_t bits = 0;
    static_assert(sizeof bits == sizeof *f);
    std::memcpy(&bits, f, sizeof bits);
    return "f" + std::to_string(bits);
  }
  if (const bool* b = value.get_if<bool>()) return std::string(*b ? "b1" : "b0");
  return std::nullopt;
}

std::string StagedValueIndex::slot(uint32_t label_id, std::string_view property, std::string_view key) {
  std::string out;
  out.reserve(4 + property.size() + 1 + key.size());
  out.append(reinterpret_cast<const char*>(&label_id), sizeof label_id);
  out += property;
  out += '\0';
  out += key;
  return out;
}

StorageResult<void> StagedValueIndex::catch_up(const StagedList& staged) {
  for (; indexed_ < staged.size(); ++indexed_) {
    const StagedMutation& m = staged[indexed_];
    if (!m.key.is_node() || m.value.is_tombstone()) continue;
    auto decoded = core::decode_node_json(m.value.record());
    // Returning here leaves indexed_ at the failing entry, so the next call tries that entry
    // again.
    if (!decoded.ok()) return core::Err(StorageError(std::move(decoded).error()));
    for (const auto& [property, value] : decoded->properties) {
      std::optional<std::string> key = value_key(value);
      if (!key) continue;
      for (uint32_t label : decoded->labels) {
        std::vector<core::NodeId>& ids = ids_[slot(label, property, *key)];
        // Only the last id is compared: puts of A, A, B, A under one slot list A, B, A.
        if (ids.empty() || ids.back() != m.key.id) {
          ids.push_back(m.key.id);
          ++listed_;
        }
      }
    }
  }
  return {};
}

void StagedValueIndex::clear() {
  ids_.clear();
  indexed_ = 0;
  listed_ = 0;
}

const std::vector<core::NodeId>& StagedValueIndex::find(uint32_t label_id, std::string_view property,
                                                        std::string_view key) const {
  // Static, so that the reference returned on a miss stays valid after the call.
  static const std::vector<core::NodeId> kNone;
  auto it = ids_.find(slot(label_id, property, key));
  return it == ids_.end() ? kNone : it->second;
}

}  // namespace velkor::storage
