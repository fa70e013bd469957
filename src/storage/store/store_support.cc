/*
 * Decides range, condition and version questions from values the caller already holds, without
 * touching a store, so back ends give the same answers and error texts. The checks return an empty
 * success or a StoreError that is ready to pass on. split_listing works on a finished flat listing
 * and takes over its entries.
 */
#include "storage/store/store_support.h"

#include <algorithm>

namespace velkor::storage {

StoreResult<std::pair<uint64_t, uint64_t>> resolve_range(const GetRange& range, uint64_t size,
                                                         std::string_view store) {
  // For a suffix range, `start` holds the number of bytes wanted, not an offset. Last 3 of 10
  // gives [7, 10); last 99 is cut to 10 and gives [0, 10).
  if (range.suffix) {
    uint64_t n = std::min(range.start, size);
    return std::pair<uint64_t, uint64_t>{size - n, size};
  }
  uint64_t end = range.end.value_or(size);
  // Checked before the size, so a reversed range is reported as such even when it also starts past
  // the end.
  if (range.end && end < range.start) {
    return core::Err(StoreError::generic(std::string(store),
                                         "Range started at " + std::to_string(range.start) +
                                             " and ended at " + std::to_string(end)));
  }
  // A start equal to the size passes and yields an empty interval: from 10 on 10 bytes is [10,
  // 10).
  if (range.start > size) {
    return core::Err(StoreError::generic(
        std::string(store), "Wanted range starting at " + std::to_string(range.start) +
                                ", but object was only " + std::to_string(size) + " bytes long"));
  }
  return std::pair<uint64_t, uint64_t>{range.start, std::min(end, size)};
}

StoreResult<void> check_get_conditions(const GetOptions& options, const ObjectMeta& meta) {
  const std::string current = meta.e_tag.value_or("");
  // if_match is tested first, so a request that fails both conditions reports kPrecondition.
  if (options.if_match && *options.if_match != "*" && *options.if_match != current) {
    return core::Err(StoreError::precondition(
        meta.location.text(), "If-Match \"" + *options.if_match + "\" does not match \"" + current + "\""));
  }
  if (options.if_none_match && (*options.if_none_match == "*" || *options.if_none_match == current)) {
    return core::Err(StoreError::not_modified(
        meta.location.text(), "If-None-Match \"" + *options.if_none_match + "\" matches \"" + current + "\""));
  }
  return {};
}

std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(\"" + *value + "\")";
}

StoreResult<void> check_update_version(const ObjectPath& path, const UpdateVersion& expected,
                                       const std::optional<std::string>& current_e_tag,
                                       const std::optional<std::string>& current_version) {
  auto matches = [](const std::optional<std::string>& want, const std::optional<std::string>& have) {
    return !want || (have && *want == *have);
  };
  if (matches(expected.e_tag, current_e_tag) && matches(expected.version, current_version)) return {};
  return core::Err(StoreError::precondition(
      path.text(), "CAS failed: expected e_tag=" + debug_optional(expected.e_tag) +
                       " version=" + debug_optional(expected.version) +
                       ", found e_tag=" + debug_optional(current_e_tag) +
                       " version=" + debug_optional(current_version)));
}

ListResult split_listing(const std::optional<ObjectPath>& prefix, std::vector<ObjectMeta> all) {
  // Number of segments in the prefix. The listed objects must lie below it, so they have at least
  // depth + 1 segments; the slice below relies on that.
  const size_t depth = prefix ? prefix->segments().size() : 0;
  ListResult result;
  for (ObjectMeta& meta : all) {
    std::vector<std::string_view> segments = meta.location.segments();
    if (segments.size() == depth + 1) {
      result.objects.push_back(std::move(meta));
      continue;
    }
    // Keeps the prefix plus one segment: at depth 1, "l/b/1" is cut to "l/b".
    std::vector<std::string_view> head(segments.begin(), segments.begin() + static_cast<long>(depth) + 1);
    std::string text;
    for (std::string_view s : head) {
      if (!text.empty()) text.push_back('/');
      text += s;
    }
    ObjectPath common = ObjectPath::parse(text).value();
    result.common_prefixes.push_back(std::move(common));
  }
  // Siblings such as "l/b/1" and "l/b/2" each pushed "l/b". Sorting brings equal prefixes
  // together, which std::unique needs to drop the repeats.
  std::sort(result.common_prefixes.begin(), result.common_prefixes.end());
  result.common_prefixes.erase(std::unique(result.common_prefixes.begin(), result.common_prefixes.end()),
                               result.common_prefixes.end());
  return result;
}

}  // namespace velkor::storage
