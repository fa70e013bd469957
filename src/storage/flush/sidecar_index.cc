/*
 * Turns ordered property texts or label ids into flat byte strings, an entry count followed by the
 * entries. The map and view forms of the unique index both end in the visitor form, so all three
 * share one layout. Each encoder adds up the size, reserves it, writes, and asserts that the two
 * agree.
 */
#include "storage/flush/sidecar_index.h"

#include <cassert>

#include "storage/wal/mem_codec.h"

namespace velkor::storage {
namespace {

void append_ids(std::string& out, const std::vector<core::NodeId>& ids) {
  put_le64(out, ids.size());
  for (const core::NodeId& id : ids) out.append(reinterpret_cast<const char*>(id.data()), core::NodeId::kSize);
}

}  // namespace

std::string encode_unique_property_index(const std::map<std::string, core::NodeId>& entries) {
  std::vector<UniqueEntryView> views;
  views.reserve(entries.size());
  // The views borrow the map's keys, which stay in place for the whole call.
  for (const auto& [key, id] : entries) views.push_back(UniqueEntryView{key, id});
  return encode_unique_property_index_views(std::span<const UniqueEntryView>(views));
}

std::string encode_unique_property_index_views(std::span<const UniqueEntryView> entries) {
  uint64_t count = 0;
  return encode_unique_property_index_each(
      [entries](const UniqueEntryVisit& visit) {
        for (const auto& [key, id] : entries) visit(key, id);
      },
      count);
}

std::string encode_unique_property_index_each(const std::function<void(const UniqueEntryVisit&)>& for_each,
                                              uint64_t& count) {
  count = 0;
  size_t total = 8;
  for_each([&](std::string_view key, const core::NodeId&) {
    ++count;
    // An entry has an 8-byte length and a 16-byte id around its key, so the key "ab" takes 26
    // bytes.
    total += 24 + key.size();
  });
  std::string out;
  out.reserve(total);
  put_le64(out, count);
  // This pass must visit the same entries as the first, because the count is already written ahead
  // of them.
  for_each([&out](std::string_view key, const core::NodeId& id) {
    put_le64(out, key.size());
    out.append(key);
    out.append(reinterpret_cast<const char*>(id.data()), core::NodeId::kSize);
  });
  assert(out.size() == total);
  return out;
}

std::string encode_equality_property_index(const std::map<std::string, std::vector<core::NodeId>>& entries) {
  size_t total = 8;
  // The first 16 is two 8-byte counts, key length and number of ids: "ab" with three ids takes 16
  // + 2 + 48 = 66 bytes.
  for (const auto& [key, ids] : entries) total += 16 + key.size() + 16 * ids.size();
  std::string out;
  out.reserve(total);
  put_le64(out, entries.size());
  for (const auto& [key, ids] : entries) {
    put_le64(out, key.size());
    out.append(key);
    append_ids(out, ids);
  }
  assert(out.size() == total);
  return out;
}

std::string encode_label_index(const std::map<uint32_t, std::vector<core::NodeId>>& entries) {
  size_t total = 8;
  // The 12 is a 4-byte label and an 8-byte id count, so a label with two ids takes 44 bytes.
  for (const auto& [label, ids] : entries) total += 12 + 16 * ids.size();
  std::string out;
  out.reserve(total);
  put_le64(out, entries.size());
  for (const auto& [label, ids] : entries) {
    put_le32(out, label);
    append_ids(out, ids);
  }
  assert(out.size() == total);
  return out;
}

}  // namespace velkor::storage
