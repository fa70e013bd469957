/*
 * Turns a location and the parts of a name into an object path by joining them as one text and
 * cutting it again at every slash. The named functions only choose fixed parts and pass them to
 * object_path, so a prefix such as "/a//b/" is normalised in one place.
 */
#include "storage/namespace_paths.h"

#include <vector>

namespace velkor::storage {

ObjectPath object_path_from_text(std::string_view joined) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // With <=, a text ending in a slash yields one last empty piece, dropped below. For "a/b" the
  // pieces start at 0 and 2; start then becomes 4 and ends the loop.
  while (start <= joined.size()) {
    size_t slash = joined.find('/', start);
    if (slash == std::string_view::npos) slash = joined.size();
    pieces.push_back(joined.substr(start, slash - start));
    start = slash + 1;
  }
  return ObjectPath::from_segments(pieces);  // drops empty pieces, encodes the rest
}

ObjectPath object_path(const NamespaceLocation& location, std::initializer_list<std::string_view> parts) {
  std::string joined;
  if (!location.store_prefix.empty()) joined.append(location.store_prefix).push_back('/');
  joined.append(location.ns);
  for (std::string_view part : parts) joined.append("/").append(part);
  return object_path_from_text(joined);
}

std::string number_name(uint64_t number) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Filled from the last digit: 42 puts 'a' at 15 and '2' at 14, the rest staying '0'. The fixed
  // width makes names sort as their numbers do.
  for (int i = 15; i >= 0; --i, number >>= 4) out[static_cast<size_t>(i)] = kHex[number & 0xF];
  return out;
}

ObjectPath namespace_root(const NamespaceLocation& location) { return object_path(location, {}); }

ObjectPath wal_segment_path(const NamespaceLocation& location, uint64_t seq) {
  // The temporary name lives until the call returns, so the view of it in the list stays valid.
  return object_path(location, {"wal", number_name(seq) + ".wal"});
}

ObjectPath wal_prefix_path(const NamespaceLocation& location) { return object_path(location, {"wal"}); }

ObjectPath manifest_body_path(const NamespaceLocation& location, uint64_t version) {
  return object_path(location, {"manifest", "v" + number_name(version) + ".json"});
}

ObjectPath manifest_pointer_path(const NamespaceLocation& location, uint64_t version) {
  return object_path(location, {"manifest", "pointer", "p" + number_name(version) + ".json"});
}

ObjectPath manifest_pointer_prefix(const NamespaceLocation& location) {
  return object_path(location, {"manifest", "pointer"});
}

ObjectPath current_manifest_path(const NamespaceLocation& location) {
  return object_path(location, {"manifest", "current.json"});
}

}  // namespace velkor::storage
