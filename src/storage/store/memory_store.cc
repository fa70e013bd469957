/*
 * Keeps objects in an ordered map from path to bytes, write time and generation number, and
 * answers puts, gets, listings and copies from it. Whole puts and finished multipart uploads meet
 * in put_moved(), which checks the put mode and then lets store_locked() replace the entry. Copies
 * go straight to store_locked(), so they overwrite whatever is at the target. An upload gathers
 * its bytes privately and touches the map only when it completes.
 */
#include "storage/store/memory_store.h"

#include "storage/store/store_support.h"

namespace velkor::storage {
namespace {

constexpr std::string_view kStoreName = "InMemory";

// Buffers the parts in memory; complete() stores them as one put with the
// upload's mode.
class InMemoryUpload final : public MultipartUpload {
 public:
  InMemoryUpload(std::shared_ptr<InMemoryStore> store, ObjectPath path, PutOptions options)
      : store_(std::move(store)), path_(std::move(path)), options_(std::move(options)) {}

  StoreResult<void> put_part(std::string_view data) override {
    if (finished_) return core::Err(StoreError::generic(std::string(kStoreName), "upload already finished"));
    buffer_.append(data);
    return {};
  }
  bool rewrites_head() const override { return true; }
  // Only remembers the bytes, replacing any head given earlier. They are applied in complete(), so
  // parts may still follow this call.
  StoreResult<void> rewrite_head(std::string_view head) override {
    head_.assign(head);
    return {};
  }
  StoreResult<PutResult> complete() override {
    if (finished_) return core::Err(StoreError::generic(std::string(kStoreName), "upload already finished"));
    // Set before the checks below, so a failed complete() is final too: later parts and a second
    // complete() are refused.
    finished_ = true;
    // A head longer than the buffer would make the object grow: 4 head bytes over 3 sent bytes
    // would store 4. Equal lengths are allowed.
    if (head_.size() > buffer_.size()) {
      return core::Err(StoreError::generic(std::string(kStoreName), "head rewritten past the bytes sent"));
    }
    // Replaces as many bytes as it inserts, so the size stays as sent. An empty head changes
    // nothing.
    buffer_.replace(0, head_.size(), head_);
    return store_->put_moved(path_, std::move(buffer_), options_);
  }
  StoreResult<void> abort() override {
    finished_ = true;
    buffer_.clear();
    return {};
  }

 private:
  // Shared ownership keeps the store alive for as long as an upload is open.
  std::shared_ptr<InMemoryStore> store_;
  ObjectPath path_;
  PutOptions options_;
  std::string buffer_;
  std::string head_;  // written over the buffer's start at completion
  bool finished_ = false;
};

}  // namespace

// The constructor is private, so std::make_shared cannot reach it. The store must be owned by a
// shared_ptr because put_multipart_opts() calls shared_from_this().
std::shared_ptr<InMemoryStore> InMemoryStore::create() {
  return std::shared_ptr<InMemoryStore>(new InMemoryStore());
}

ObjectMeta InMemoryStore::meta_of(const ObjectPath& path, const Entry& entry) const {
  ObjectMeta meta;
  meta.location = path;
  meta.last_modified = entry.last_modified;
  meta.size = entry.data.size();
  meta.e_tag = std::to_string(entry.generation);
  meta.version = std::to_string(entry.generation);
  return meta;
}

// Inserts or replaces without any check, so callers settle conditions first. The counter is shared
// by all paths: writes to x, y and x again get generations 1, 2 and 3. An object deleted and
// written again therefore never gets its old tag back.
PutResult InMemoryStore::store_locked(const ObjectPath& path, std::string data) {
  Entry& entry = objects_[path];
  entry.data = std::move(data);
  entry.last_modified = std::chrono::system_clock::now();
  entry.generation = next_generation_++;
  std::string tag = std::to_string(entry.generation);
  return PutResult{tag, tag};
}

StoreResult<PutResult> InMemoryStore::put(const ObjectPath& path, std::string_view data,
                                          const PutOptions& options) {
  // The copy of the bytes is made before put_moved() takes the lock.
  return put_moved(path, std::string(data), options);
}

// The lookup, the mode check and the write share one lock hold; releasing it between them would
// let another writer invalidate the check.
StoreResult<PutResult> InMemoryStore::put_moved(const ObjectPath& path, std::string data, const PutOptions& options) {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(path);
  switch (options.mode.kind) {
    case PutMode::Kind::kOverwrite:
      break;
    case PutMode::Kind::kCreate:
      if (it != objects_.end()) {
        return core::Err(StoreError::already_exists(path.text(), "Object already exists"));
      }
      break;
    case PutMode::Kind::kUpdate: {
      // Both stay empty when the object is absent, which is how check_update_version() learns that
      // there is nothing to match. At generation 7 both are "7".
      std::optional<std::string> e_tag, version;
      if (it != objects_.end()) {
        e_tag = version = std::to_string(it->second.generation);
      }
      VELKOR_TRY(check_update_version(path, options.mode.expected, e_tag, version));
      break;
    }
  }
  return store_locked(path, std::move(data));
}

StoreResult<std::unique_ptr<MultipartUpload>> InMemoryStore::put_multipart(const ObjectPath& path) {
  return put_multipart_opts(path, PutOptions{});
}

StoreResult<std::unique_ptr<MultipartUpload>> InMemoryStore::put_multipart_opts(const ObjectPath& path,
                                                                                const PutOptions& options) {
  // The mode is not looked at yet. A create upload to a taken path opens normally and fails only
  // in complete().
  return std::unique_ptr<MultipartUpload>(new InMemoryUpload(shared_from_this(), path, options));
}

StoreResult<GetResult> InMemoryStore::get(const ObjectPath& path, const GetOptions& options) {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(path);
  if (it == objects_.end()) return core::Err(StoreError::not_found(path.text(), "Object not found"));
  GetResult result;
  result.meta = meta_of(path, it->second);
  // Comes before the head return, so metadata-only requests are held to the same conditions as
  // full reads.
  VELKOR_TRY(check_get_conditions(options, result.meta));
  if (options.head) return result;
  const std::string& data = it->second.data;
  if (!options.range) {
    result.bytes = data;
    return result;
  }
  VELKOR_ASSIGN_OR_RETURN(auto span, resolve_range(*options.range, data.size(), kStoreName));
  result.range_start = span.first;
  // The span is half open: 2 to 5 of "abcdef" yields "cde", with range_start 2.
  result.bytes = data.substr(span.first, span.second - span.first);
  return result;
}

StoreResult<void> InMemoryStore::delete_object(const ObjectPath& path) {
  std::lock_guard lock(mutex_);
  // Erasing an absent path does nothing, so deleting a missing object succeeds.
  objects_.erase(path);
  return {};
}

StoreResult<std::vector<ObjectMeta>> InMemoryStore::list(const std::optional<ObjectPath>& prefix) {
  std::lock_guard lock(mutex_);
  std::vector<ObjectMeta> out;
  auto it = prefix ? objects_.lower_bound(*prefix) : objects_.begin();
  // Paths below a prefix are not contiguous in text order ("a/b-x" sorts
  // between "a/b" and "a/b/c"), so scan on while the text prefix holds.
  for (; it != objects_.end(); ++it) {
    if (prefix && it->first.text().compare(0, prefix->text().size(), prefix->text()) != 0) break;
    // The text match above also lets through siblings such as "a/b-x"; has_prefix() drops them by
    // whole segments. An object named exactly like the prefix is left out as well.
    if (!prefix || (it->first.has_prefix(*prefix) && it->first != *prefix)) {
      out.push_back(meta_of(it->first, it->second));
    }
  }
  return out;
}

StoreResult<ListResult> InMemoryStore::list_with_delimiter(const std::optional<ObjectPath>& prefix) {
  // list() takes and releases the mutex itself. Holding it here would deadlock, since std::mutex
  // is not recursive.
  VELKOR_ASSIGN_OR_RETURN(std::vector<ObjectMeta> all, list(prefix));
  return split_listing(prefix, std::move(all));
}

StoreResult<void> InMemoryStore::copy(const ObjectPath& from, const ObjectPath& to) {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(from);
  if (it == objects_.end()) return core::Err(StoreError::not_found(from.text(), "Object not found"));
  // The data parameter is taken by value, so the bytes are copied before the map changes and
  // copying an object onto itself is harmless.
  store_locked(to, it->second.data);
  return {};
}

}  // namespace velkor::storage
