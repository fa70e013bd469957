// File: storage/store/object_store.h
//
// ObjectStore: the one interface of every object-store back end (in-memory,
// local directory, S3, GCS, Azure Blob). Operations are synchronous and
// blocking; callers that want concurrency (uploading a flush's tables,
// fetching several tables) run them on the client's I/O pool.
//
// Conditional writes are what the namespace protocols rely on:
//   PutMode::create()            fails with kAlreadyExists when the object exists;
//   PutMode::update({etag,ver})  fails with kPrecondition unless the current
//                                entity tag / version match (absent = any).
// A get or head of a missing object fails with kNotFound.
//
// Thread safety: every implementation is safe to call from many threads at
// once; handles are shared as std::shared_ptr<ObjectStore>.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/store/object_path.h"
#include "storage/store/store_error.h"

namespace velkor::storage {

template <class T>
using StoreResult = core::Result<T, StoreError>;

struct ObjectMeta {
  ObjectPath location;
  std::chrono::system_clock::time_point last_modified;
  uint64_t size = 0;
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

// The expected state of a conditional update; an absent field matches any.
struct UpdateVersion {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
  friend bool operator==(const UpdateVersion&, const UpdateVersion&) = default;
};

struct PutMode {
  enum class Kind : unsigned char { kOverwrite, kCreate, kUpdate };
  Kind kind = Kind::kOverwrite;
  UpdateVersion expected;  // used by kUpdate only

  static PutMode overwrite() { return {}; }
  static PutMode create() { return {Kind::kCreate, {}}; }
  static PutMode update(UpdateVersion v) { return {Kind::kUpdate, std::move(v)}; }
};

struct PutOptions {
  PutMode mode;
  // The object is written once and read back seldom (a log segment read
  // only by recovery): a local store may write it past the page cache,
  // which is faster for large objects and spares the cache. A hint only.
  bool seldom_read = false;
};

// The entity tag and version of the object a put wrote, when the back end
// reports them.
struct PutResult {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

// A byte range of a ranged get: [start, end) when `end` is set, else from
// `start` to the end of the object; `suffix` asks for the last `start` bytes.
struct GetRange {
  uint64_t start = 0;
  std::optional<uint64_t> end;
  bool suffix = false;

  static GetRange bounded(uint64_t start, uint64_t end) { return {start, end, false}; }
  static GetRange from(uint64_t start) { return {start, std::nullopt, false}; }
  static GetRange last(uint64_t n) { return {n, std::nullopt, true}; }
};

struct GetOptions {
  std::optional<GetRange> range;
  bool head = false;  // metadata only, no bytes
  std::optional<std::string> if_match;
  std::optional<std::string> if_none_match;
  // A buffer the caller allocated for the bytes, which a back end may read
  // into and hand back as the result's bytes: memory the caller's thread
  // already holds is cheaper to fill than fresh pages. Ignored by back ends
  // that do not read into memory of their own.
  std::string* buffer = nullptr;
  // The caller knows the object is never rewritten once written (a table or
  // a side-car, named by its table's fresh id): a back end may keep what it
  // opened for later reads of it.
  bool immutable = false;
};

struct GetResult {
  ObjectMeta meta;
  uint64_t range_start = 0;  // offset of `bytes` within the object
  std::string bytes;         // empty for a head request
};

struct ListResult {
  std::vector<ObjectPath> common_prefixes;
  std::vector<ObjectMeta> objects;
};

// One multipart upload of one object. Parts are uploaded in call order;
// complete() makes the object visible atomically. An upload dropped without
// complete() or abort() leaves no visible object.
class MultipartUpload {
 public:
  virtual ~MultipartUpload() = default;
  virtual StoreResult<void> put_part(std::string_view data) = 0;
  virtual StoreResult<PutResult> complete() = 0;
  virtual StoreResult<void> abort() = 0;
  // Whether rewrite_head is offered: the parts are still with this process
  // (a local file, memory) until complete().
  virtual bool rewrites_head() const { return false; }
  // Replaces the object's first head.size() bytes, already sent, by `head`
  // at complete(): for a writer whose header learns a count only once the
  // rest has gone out. The last call wins. Errors: generic where
  // rewrites_head() is false; at complete() when fewer bytes were sent.
  virtual StoreResult<void> rewrite_head(std::string_view head);
  // Debug form: the upload's type and fields, e.g.
  // FsyncMultipartUpload { inner: LocalUpload { .. }, fs_path: "/d/a" }.
  // Holds no secret. The default names no fields.
  virtual std::string debug() const { return "MultipartUpload"; }
};

// What the reads through one store handle fetched: gets (whole, ranged or
// a batch of ranges) and their bytes.
struct ReadTally {
  uint64_t reads = 0;
  uint64_t bytes = 0;
  friend bool operator==(const ReadTally&, const ReadTally&) = default;
};

// A byte range [start, end) of get_ranges.
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // The description shown to users (Client.store_repr), e.g.
  // "InMemory" or "LocalFileObjectStore(./data)". Holds no secret.
  virtual std::string describe() const = 0;
  // Whether a small read costs about a system call (a local file, memory)
  // rather than a network round trip: readers then fetch only the bytes they
  // need instead of gathering them into fewer, larger requests.
  virtual bool small_reads_are_cheap() const { return false; }
  // Whether put() takes an object of any size in one call as cheaply as a
  // multipart upload of it (a local directory, memory): a caller that holds
  // the object whole then puts it at once rather than in parts.
  virtual bool whole_puts_are_cheap() const { return false; }
  // The reads made so far, by the back ends that count them (a local
  // directory); zeros elsewhere. Only grows.
  virtual ReadTally read_tally() const { return {}; }

  virtual StoreResult<PutResult> put(const ObjectPath& path, std::string_view data,
                                     const PutOptions& options) = 0;
  virtual StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) = 0;
  // A multipart upload whose completion obeys `options.mode` as put() does:
  // with PutMode::create(), complete() fails with kAlreadyExists when an
  // object exists at `path` by then and leaves that object untouched; a
  // failed, aborted or dropped upload leaves no object. The default takes
  // put_multipart(path) for an overwrite and otherwise keeps the parts in
  // memory and writes them with one conditional put() at completion; a
  // back end that can complete an upload conditionally overrides it and
  // says so through streams_conditional_uploads().
  virtual StoreResult<std::unique_ptr<MultipartUpload>> put_multipart_opts(const ObjectPath& path,
                                                                           const PutOptions& options);
  // Whether put_multipart_opts with a condition sends its parts on as they
  // come (true) or holds them all until completion (false, the default).
  virtual bool streams_conditional_uploads() const { return false; }
  virtual StoreResult<GetResult> get(const ObjectPath& path, const GetOptions& options) = 0;
  // Deleting a missing object succeeds.
  virtual StoreResult<void> delete_object(const ObjectPath& path) = 0;
  // Every object below `prefix` (segment-wise; all of them when absent), all
  // pages gathered, in ascending path order.
  virtual StoreResult<std::vector<ObjectMeta>> list(const std::optional<ObjectPath>& prefix) = 0;
  // As list(), keeping only the paths that sort strictly after `offset`.
  virtual StoreResult<std::vector<ObjectMeta>> list_with_offset(
      const std::optional<ObjectPath>& prefix, const ObjectPath& offset);
  // The objects directly below `prefix` and the common prefixes one level
  // deeper ("directories").
  virtual StoreResult<ListResult> list_with_delimiter(const std::optional<ObjectPath>& prefix) = 0;
  // Copies `from` to `to`, overwriting `to`.
  virtual StoreResult<void> copy(const ObjectPath& from, const ObjectPath& to) = 0;

  // Operations with a default built on the ones above; a back end may do
  // them natively.
  //
  // Deletes every path, in order, and reports one result per path (a
  // missing object succeeds); a failure does not stop the paths after it.
  virtual std::vector<StoreResult<void>> delete_stream(const std::vector<ObjectPath>& paths);
  // The bytes of each range of one object, in the order asked. Ranges at
  // most range_coalesce_gap() bytes apart are fetched by one ranged get. An
  // end beyond the object is cut to its size; a start beyond it, or after
  // its end, is the ranged get's error.
  static constexpr uint64_t kRangeCoalesceGap = 1 << 20;
  virtual StoreResult<std::vector<std::string>> get_ranges(const ObjectPath& path,
                                                           const std::vector<ByteRange>& ranges);
  // The widest gap between two ranges that get_ranges reads through rather
  // than asking twice: wide where a request costs a round trip (the
  // default, kRangeCoalesceGap), small where it costs a system call.
  virtual uint64_t range_coalesce_gap() const { return kRangeCoalesceGap; }
  // Moves `from` to `to`, overwriting `to`: a copy, then a delete of `from`.
  // Not atomic: a failure of the delete leaves both objects.
  virtual StoreResult<void> rename(const ObjectPath& from, const ObjectPath& to);

  // Conveniences over the operations above.
  StoreResult<PutResult> put(const ObjectPath& path, std::string_view data) {
    return put(path, data, PutOptions{});
  }
  StoreResult<GetResult> get(const ObjectPath& path) { return get(path, GetOptions{}); }
  StoreResult<std::string> get_range(const ObjectPath& path, uint64_t start, uint64_t end);
  // get_range of an object never rewritten once written (GetOptions::immutable).
  StoreResult<std::string> get_immutable_range(const ObjectPath& path, uint64_t start, uint64_t end);
  StoreResult<ObjectMeta> head(const ObjectPath& path);
};

}  // namespace velkor::storage
