// File: storage/read/derived_object_fetch.h
//
// fetch_derived_object: the bytes of a derived object written beside a
// table (a side-car named after it), straight from the store and past the
// byte cache; none when it has no name or cannot be read, so that the
// caller works from the table itself.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "storage/read/snapshot.h"

namespace velkor::storage {

// `relative`: the object's path under the namespace's table folder.
inline std::optional<std::string> fetch_derived_object(const Snapshot& snap, const std::optional<std::string>& relative) {
  if (!relative) return std::nullopt;
  auto path = snap.sst_object_path(*relative);
  if (!path.ok()) return std::nullopt;
  auto parsed = ObjectPath::parse(*path);
  if (!parsed.ok()) return std::nullopt;
  auto fetched = snap.view().ns.store->get(*parsed);
  if (!fetched.ok()) return std::nullopt;
  return std::move(fetched->bytes);
}

}  // namespace velkor::storage
