/*
 * Supplies the defaults of the store interface, built on the few operations a back end must
 * implement itself. Reads such as get_range, head and get_ranges all come down to get() with
 * different options, and rename is a copy followed by a delete. A conditional multipart upload
 * falls back to an upload that gathers its parts in memory and ends in one conditional put().
 * Errors of the underlying calls are passed on unchanged.
 */
#include "storage/store/object_store.h"

#include <algorithm>

namespace velkor::storage {
namespace {

// The parts kept in memory and written with one conditional put at
// completion: for back ends that cannot complete an upload conditionally.
class BufferedUpload final : public MultipartUpload {
 public:
  BufferedUpload(ObjectStore& store, ObjectPath path, PutOptions options)
      : store_(store), path_(std::move(path)), options_(std::move(options)) {}

  StoreResult<void> put_part(std::string_view data) override {
    if (finished_) return core::Err(StoreError::generic(store_.describe(), "upload already finished"));
    buffer_.append(data);
    return {};
  }
  bool rewrites_head() const override { return true; }
  // Only keeps the bytes; whether they fit is checked in complete(), when the number of bytes sent
  // is final.
  StoreResult<void> rewrite_head(std::string_view head) override {
    head_.assign(head);
    return {};
  }
  StoreResult<PutResult> complete() override {
    if (finished_) return core::Err(StoreError::generic(store_.describe(), "upload already finished"));
    // Set before anything can fail, so an upload whose completion failed cannot be completed a
    // second time.
    finished_ = true;
    if (head_.size() > buffer_.size()) {
      return core::Err(StoreError::generic(store_.describe(), "head rewritten past the bytes sent"));
    }
    // With "0000data" sent and the head "12", the object becomes "1200data". An empty head
    // replaces nothing, so an upload without a rewrite takes the same path.
    buffer_.replace(0, head_.size(), head_);
    auto result = store_.put(path_, buffer_, options_);
    // Swapping with an empty string gives the memory back, which clear() need not do; this happens
    // whether or not the put succeeded.
    std::string().swap(buffer_);
    return result;
  }
  StoreResult<void> abort() override {
    finished_ = true;
    std::string().swap(buffer_);
    return {};
  }
  std::string debug() const override { return "BufferedUpload { path: " + path_.text() + " }"; }

 private:
  ObjectStore& store_;  // outlives the upload (the caller holds the store)
  ObjectPath path_;
  PutOptions options_;
  std::string buffer_;
  std::string head_;  // written over the buffer's start at completion
  bool finished_ = false;
};

}  // namespace

StoreResult<void> MultipartUpload::rewrite_head(std::string_view) {
  return core::Err(StoreError::generic(debug(), "this upload cannot rewrite its first bytes"));
}

StoreResult<std::unique_ptr<MultipartUpload>> ObjectStore::put_multipart_opts(const ObjectPath& path,
                                                                              const PutOptions& options) {
  // put_multipart takes no condition, so only an overwrite may go there.
  if (options.mode.kind == PutMode::Kind::kOverwrite) return put_multipart(path);
  return std::unique_ptr<MultipartUpload>(new BufferedUpload(*this, path, options));
}

StoreResult<std::vector<ObjectMeta>> ObjectStore::list_with_offset(
    const std::optional<ObjectPath>& prefix, const ObjectPath& offset) {
  VELKOR_ASSIGN_OR_RETURN(std::vector<ObjectMeta> all, list(prefix));
  // Drops the path equal to the offset as well, and keeps the order list() gave.
  std::erase_if(all, [&](const ObjectMeta& m) { return !(offset < m.location); });
  return all;
}

StoreResult<std::string> ObjectStore::get_range(const ObjectPath& path, uint64_t start,
                                                uint64_t end) {
  GetOptions options;
  options.range = GetRange::bounded(start, end);
  VELKOR_ASSIGN_OR_RETURN(GetResult result, get(path, options));
  // A member of a local is not moved implicitly on return; without the move the bytes would be
  // copied.
  return std::move(result.bytes);
}

StoreResult<std::string> ObjectStore::get_immutable_range(const ObjectPath& path, uint64_t start, uint64_t end) {
  GetOptions options;
  options.range = GetRange::bounded(start, end);
  options.immutable = true;
  VELKOR_ASSIGN_OR_RETURN(GetResult result, get(path, options));
  return std::move(result.bytes);
}

std::vector<StoreResult<void>> ObjectStore::delete_stream(const std::vector<ObjectPath>& paths) {
  std::vector<StoreResult<void>> out;
  out.reserve(paths.size());
  // A failure is stored like a success, so out[i] always belongs to paths[i].
  for (const ObjectPath& path : paths) out.push_back(delete_object(path));
  return out;
}

StoreResult<std::vector<std::string>> ObjectStore::get_ranges(const ObjectPath& path,
                                                              const std::vector<ByteRange>& ranges) {
  // All ranges are checked before the first get, so one reversed range fails the call without any
  // request being made.
  for (const ByteRange& r : ranges) {
    if (r.end < r.start) {
      return core::Err(StoreError::generic(describe(), "Range started at " + std::to_string(r.start) +
                                                           " and ended at " + std::to_string(r.end)));
    }
  }
  // Fetch groups of ranges (in start order) whose gaps are small, then cut
  // each range out of its group's bytes.
  std::vector<size_t> order(ranges.size());
  // Indexes are sorted rather than the ranges, so that each result can be put back at the position
  // its range was asked in.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranges[a].start < ranges[b].start; });
  std::vector<std::string> out(ranges.size());
  const uint64_t gap = range_coalesce_gap();
  size_t first = 0;
  while (first < order.size()) {
    const uint64_t start = ranges[order[first]].start;
    uint64_t end = ranges[order[first]].end;
    size_t last = first + 1;
    // With a gap of 10, the ranges [0,5), [12,20) and [40,50) take two gets: 12 is within 5 + 10
    // and joins the first group, whose end becomes 20, while 40 lies beyond 30 and starts the
    // next.
    while (last < order.size() && ranges[order[last]].start <= end + gap) {
      // A later range may end inside an earlier one: after [0,100), the range [10,20) must not
      // pull the end back to 20.
      end = std::max(end, ranges[order[last]].end);
      ++last;
    }
    GetOptions options;
    options.range = GetRange::bounded(start, end);
    VELKOR_ASSIGN_OR_RETURN(GetResult got, get(path, options));
    for (size_t i = first; i < last; ++i) {
      const ByteRange& r = ranges[order[i]];
      // Also keeps the length below from wrapping: past this check the start is at most the
      // object's size, and at most the range's own end.
      if (r.start > got.meta.size) {
        return core::Err(StoreError::generic(describe(), "Wanted range starting at " + std::to_string(r.start) +
                                                             ", but object was only " +
                                                             std::to_string(got.meta.size) + " bytes long"));
      }
      // The bytes begin at range_start, not at the object's start: in a group read from 100, the
      // range [120,130) lies at offset 20.
      const uint64_t offset = r.start - got.range_start;
      const uint64_t length = std::min(r.end, got.meta.size) - r.start;
      if (offset + length > got.bytes.size()) {
        return core::Err(StoreError::generic(describe(), "ranged get of " + path.text() + " returned " +
                                                             std::to_string(got.bytes.size()) + " bytes, fewer than asked"));
      }
      // A range fetched alone and whole is handed over, not copied.
      if (last == first + 1 && offset == 0 && length == got.bytes.size()) {
        // The move is possible only in a group of one, since other ranges of a group would still
        // need the bytes.
        out[order[i]] = std::move(got.bytes);
      } else {
        out[order[i]] = got.bytes.substr(offset, length);
      }
    }
    first = last;
  }
  return out;
}

StoreResult<void> ObjectStore::rename(const ObjectPath& from, const ObjectPath& to) {
  // The copy comes first, so if it fails `from` has not been deleted.
  VELKOR_TRY(copy(from, to));
  return delete_object(from);
}

StoreResult<ObjectMeta> ObjectStore::head(const ObjectPath& path) {
  GetOptions options;
  options.head = true;
  VELKOR_ASSIGN_OR_RETURN(GetResult result, get(path, options));
  return std::move(result.meta);
}

}  // namespace velkor::storage
