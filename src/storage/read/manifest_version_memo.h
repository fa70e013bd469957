// File: storage/read/manifest_version_memo.h
//
// ManifestVersionMemo: one value a client derives from the manifest of a
// given version (the planner's statistics, the plans of its statements),
// kept while that version stays
// the one its statements read, so each statement does not derive it again.
// A manifest version names one immutable manifest within a client's store,
// so the version alone tells whether the value still holds. The value is
// opaque here: the layer that derives it knows its type.
//
//   auto memo = std::make_shared<ManifestVersionMemo>();
//   if (auto held = memo->get(version)) ...      // else derive, then
//   memo->put(version, derived);
//
// Thread safety: safe from many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace velkor::storage {

class ManifestVersionMemo {
 public:
  // The value held for `version`, or null.
  std::shared_ptr<const void> get(uint64_t version) const {
    std::lock_guard lock(mutex_);
    return value_ && version_ == version ? value_ : nullptr;
  }

  // Holds `value` for `version`, replacing what an older version had.
  void put(uint64_t version, std::shared_ptr<const void> value) {
    std::lock_guard lock(mutex_);
    version_ = version;
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  uint64_t version_ = 0;                // guarded by mutex_
  std::shared_ptr<const void> value_;   // guarded by mutex_
};

}  // namespace velkor::storage
