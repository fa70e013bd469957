/*
 * Implements the object store on the JSON API of Google Cloud Storage. Operations describe a
 * request as a Call and pass it to send(), which adds the bearer token and reports only transport
 * failures; each operation then judges the HTTP status itself and words a refusal through
 * error_of(). An object's generation serves as both its version and its entity tag, so conditional
 * reads and writes become generation conditions. Large writes go through an upload object that
 * buffers parts, opens a session on demand and must end in complete() or abort().
 */
#include "storage/store/gcs_store.h"

#include <algorithm>
#include <charconv>

#include "storage/store/cloud_crypto.h"
#include "storage/store/cloud_json.h"
#include "storage/store/store_support.h"

namespace velkor::storage {
namespace {

constexpr std::string_view kStore = "GCS";
// The service takes the chunks of a resumable upload, except the last, only in multiples of 256
// KiB.
constexpr size_t kChunkQuantum = 256 * 1024;

bool is_success(long status) { return status >= 200 && status < 300; }

// Two shapes are understood: "error" as plain text, and "error" as an object with a "message".
// Anything else, including a body that is not JSON, gives an empty detail, and the status alone
// then describes the failure.
std::string error_detail(const HttpResponse& response) {
  auto document = parse_json(response.body);
  if (!document) return "";
  if (const JsonValue* error = document->find("error")) {
    if (error->kind == JsonValue::Kind::kString) return error->text;
    return error->string_at("message").value_or("");
  }
  return "";
}

// Names sent by the service pass through the same parser as any other path. One that it rejects
// becomes a generic error, which ends the operation that was reading the answer.
StoreResult<ObjectPath> path_of_name(std::string_view name) {
  auto parsed = ObjectPath::parse(name);
  if (!parsed.ok()) return core::Err(StoreError::generic(std::string(kStore), parsed.error().message()));
  return std::move(parsed).value();
}

// A generation as the JSON API writes it: decimal digits only.
bool is_generation(std::string_view text) {
  // The number must fill the whole text and fit 64 bits: "12a" leaves a character unread, "-1" is
  // refused for an unsigned value, and an overlong number sets the error code.
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

}  // namespace

// Buffers parts into chunks of a resumable upload session, opened by the
// first full chunk.
// A create-if-absent upload opens its session with ifGenerationMatch=0,
// which the service checks when the object is finalised.
class GcsUpload final : public MultipartUpload {
 public:
  GcsUpload(std::shared_ptr<GcsStore> store, ObjectPath path, PutOptions options)
      : store_(std::move(store)), path_(std::move(path)), options_(std::move(options)) {}
  // An upload dropped while its session is open is cancelled on the service. The outcome is
  // discarded because a destructor has no way to report it.
  ~GcsUpload() override {
    if (session_ && !finished_) (void)abort();
  }

  // Data collects in buffer_ until a full chunk is present, so many calls return without any
  // request. After a failed send, buffer_ and sent_ are unchanged, because both are updated only
  // once the chunk was accepted.
  StoreResult<void> put_part(std::string_view data) override {
    buffer_.append(data);
    // The configured size is rounded down to a multiple of the quantum, with one quantum as the
    // minimum: 1000000 becomes 786432, and 100000 becomes 262144.
    size_t chunk = std::max(kChunkQuantum, store_->settings_.chunk_size / kChunkQuantum * kChunkQuantum);
    if (buffer_.size() < chunk) return {};
    if (!session_) VELKOR_TRY(start());
    size_t send_size = buffer_.size() / kChunkQuantum * kChunkQuantum;
    std::string range = "bytes " + std::to_string(sent_) + "-" + std::to_string(sent_ + send_size - 1) + "/*";
    VELKOR_ASSIGN_OR_RETURN(HttpResponse response, send_chunk(std::string_view(buffer_).substr(0, send_size), range));
    // 308 is how the service acknowledges a chunk of an unfinished upload. Any other status here,
    // even a success, is treated as an error.
    if (response.status != 308) return core::Err(store_->error_of(response, path_.text(), request_kind()));
    sent_ += send_size;
    buffer_.erase(0, send_size);
    return {};
  }

  StoreResult<PutResult> complete() override {
    finished_ = true;
    // Without a session no chunk was ever filled, so the buffered data, possibly none, goes out as
    // one plain put. The same options are passed on, which keeps a create-if-absent condition in
    // force.
    if (!session_) return store_->put(path_, buffer_, options_);
    uint64_t total = sent_ + buffer_.size();
    // The last range names the total, which finalises the object: after 1048576 sent bytes, a rest
    // of 51424 is "bytes 1048576-1099999/1100000". With nothing left over there is no first and
    // last byte to name, so only the total is given after a star.
    std::string range = buffer_.empty() ? "bytes */" + std::to_string(total)
                                        : "bytes " + std::to_string(sent_) + "-" + std::to_string(total - 1) + "/" +
                                              std::to_string(total);
    VELKOR_ASSIGN_OR_RETURN(HttpResponse response, send_chunk(buffer_, range));
    if (!is_success(response.status)) return core::Err(store_->error_of(response, path_.text(), request_kind()));
    VELKOR_ASSIGN_OR_RETURN(ObjectMeta meta, store_->meta_from_json(response.body));
    return PutResult{meta.e_tag, meta.version};
  }

  // Without a session nothing exists on the service and no request is made. Otherwise the session
  // URI is deleted, and a 404 counts as done because the session is already gone.
  StoreResult<void> abort() override {
    finished_ = true;
    if (!session_) return {};
    GcsStore::Call call{"DELETE", "", {}, {}, {}, false, *session_};
    VELKOR_ASSIGN_OR_RETURN(HttpResponse response, store_->send(call));
    // 499 is the service's answer to a cancelled session.
    if (!is_success(response.status) && response.status != 499 && response.status != 404) {
      return core::Err(store_->error_of(response, path_.text(), RequestKind::kOther));
    }
    return {};
  }

 private:
  // Opens the session; the service returns its URI in the Location header. A success without that
  // header is an error too, since later chunks would have nowhere to go.
  StoreResult<void> start() {
    GcsStore::Call call{"POST", store_->upload_url_path(), {{"uploadType", "resumable"}, {"name", path_.text()}},
                        {{"Content-Type", "application/json"}}, "{}", true, ""};
    if (create()) call.query.emplace_back("ifGenerationMatch", "0");
    VELKOR_ASSIGN_OR_RETURN(HttpResponse response, store_->send(call));
    auto location = response.header("location");
    if (!is_success(response.status) || !location) {
      return core::Err(store_->error_of(response, path_.text(), request_kind()));
    }
    session_ = std::move(*location);
    return {};
  }

  StoreResult<HttpResponse> send_chunk(std::string_view data, const std::string& range) {
    // The session URI is passed as the absolute URL, so the path and query stay empty and the URI
    // is used exactly as the service gave it.
    GcsStore::Call call{"PUT", "", {}, {{"Content-Range", range}}, data, true, *session_};
    return store_->send(call);
  }

  bool create() const { return options_.mode.kind == PutMode::Kind::kCreate; }
  // Only creation needs its own kind, so that a 409 or 412 reads as already-exists. Updates do not
  // reach this class, because put_multipart_opts() hands them to the base class.
  RequestKind request_kind() const { return create() ? RequestKind::kCreate : RequestKind::kOther; }

  // Shared ownership keeps the store, with its HTTP client and tokens, alive for as long as the
  // upload exists.
  std::shared_ptr<GcsStore> store_;
  ObjectPath path_;
  PutOptions options_;
  std::string buffer_;
  std::optional<std::string> session_;  // the session URI
  // Bytes the service has accepted so far, which is also the object offset of the first byte in
  // buffer_.
  uint64_t sent_ = 0;
  // Set by complete() and abort(), and tells the destructor that it has no session to cancel.
  bool finished_ = false;
};

// The bucket name and endpoint are checked before a store is built, so a store in hand has both.
// It is created under a shared_ptr because uploads later call shared_from_this().
StoreResult<std::shared_ptr<GcsStore>> GcsStore::open(GcsSettings settings) {
  if (settings.bucket.empty()) return core::Err(StoreError::generic(std::string(kStore), "missing bucket name"));
  auto endpoint = parse_endpoint(settings.endpoint.value_or("https://storage.googleapis.com"), settings.allow_http);
  if (!endpoint.ok()) return core::Err(StoreError::generic(std::string(kStore), endpoint.error()));
  // The HTTP client gets the same choice as the endpoint check, overriding whatever the nested
  // settings said.
  settings.http.allow_http = settings.allow_http;
  return std::shared_ptr<GcsStore>(new GcsStore(std::move(settings), std::move(endpoint).value()));
}

// The client is built from the member settings_, as the parameter has been moved from by then.
// Members initialise in declaration order, so settings_ must stay declared before http_.
GcsStore::GcsStore(GcsSettings settings, Endpoint endpoint)
    : settings_(std::move(settings)), endpoint_(std::move(endpoint)), http_(settings_.http) {
  // Without a service account tokens_ stays null, and send() then adds no Authorization header.
  // The token source keeps a reference to http_, so it must not outlive this store.
  if (settings_.service_account) {
    secrets_.add(settings_.service_account->private_key);
    tokens_ = std::make_unique<GcsTokenSource>(*settings_.service_account, http_);
  }
}

std::string GcsStore::describe() const { return "GoogleCloudStorage(" + settings_.bucket + ")"; }

std::string GcsStore::object_url_path(const ObjectPath& path) const {
  return endpoint_.base_path + "/storage/v1/b/" + uri_encode(settings_.bucket) + "/o/" + uri_encode(path.text());
}

std::string GcsStore::upload_url_path() const {
  return endpoint_.base_path + "/upload/storage/v1/b/" + uri_encode(settings_.bucket) + "/o";
}

// Any HTTP status, including 404 or 412, comes back as a value; an error means that no token could
// be had or the transport failed. Callers must therefore check the status themselves.
StoreResult<HttpResponse> GcsStore::send(const Call& call) const {
  HttpRequest request;
  request.method = call.method;
  request.url = call.absolute_url.empty() ? endpoint_.origin() + call.url_path : call.absolute_url;
  if (!call.query.empty()) request.url += (request.url.find('?') == std::string::npos ? "?" : "&") + encode_query(call.query);
  request.headers = call.headers;
  if (tokens_) {
    VELKOR_ASSIGN_OR_RETURN(std::string token, tokens_->token());
    request.headers.emplace_back("Authorization", "Bearer " + token);
  }
  request.body = call.body;
  request.has_body = call.has_body;
  auto response = http_.send(request);
  if (!response.ok()) return core::Err(transport_error(kStore, response.error(), secrets_));
  return std::move(response).value();
}

// The detail comes from the service and could echo a secret, so it is redacted before it enters
// the message. The request kind decides what an ambiguous status such as 412 means.
StoreError GcsStore::error_of(const HttpResponse& response, const std::string& name, RequestKind kind) const {
  return status_error(kStore, name, kind, response.status, secrets_.redact(error_detail(response)));
}

// Reads one object resource. A missing size reads as 0, a missing or unreadable update time as the
// epoch, and a missing generation leaves both the version and the entity tag unset.
StoreResult<ObjectMeta> GcsStore::meta_from_json(std::string_view body) const {
  auto document = parse_json(body);
  if (!document || document->kind != JsonValue::Kind::kObject) {
    return core::Err(StoreError::generic(std::string(kStore), "malformed object resource"));
  }
  ObjectMeta meta;
  VELKOR_ASSIGN_OR_RETURN(meta.location, path_of_name(document->string_at("name").value_or("")));
  meta.size = std::strtoull(document->string_at("size").value_or("0").c_str(), nullptr, 10);
  meta.version = document->string_at("generation");
  // The resource's own etag is not used. Callers hand this value back as a condition, and the
  // conditions sent to the service compare generations.
  meta.e_tag = meta.version;
  meta.last_modified = parse_rfc3339(document->string_at("updated").value_or(""));
  return meta;
}

// The mode becomes a generation condition on a single upload: none for overwrite, 0 for create,
// and the expected generation for update. It also selects the request kind, so a 412 reads as
// already-exists for a create and as a failed precondition for an update.
StoreResult<PutResult> GcsStore::put(const ObjectPath& path, std::string_view data, const PutOptions& options) {
  Call call{"POST", upload_url_path(), {{"uploadType", "media"}, {"name", path.text()}},
            {{"Content-Type", "application/octet-stream"}}, data, true, ""};
  RequestKind kind = RequestKind::kOther;
  switch (options.mode.kind) {
    case PutMode::Kind::kOverwrite:
      break;
    case PutMode::Kind::kCreate:
      kind = RequestKind::kCreate;
      // Generation 0 matches only when no live object has this name, so the service itself decides
      // between racing creators.
      call.query.emplace_back("ifGenerationMatch", "0");
      break;
    case PutMode::Kind::kUpdate: {
      kind = RequestKind::kUpdate;
      const UpdateVersion& expected = options.mode.expected;
      // Both fields carry the generation in this store, so two different values can never match
      // one object. The update fails here without a request.
      if (expected.version && expected.e_tag && *expected.version != *expected.e_tag) {
        return core::Err(StoreError::precondition(path.text(), "entity tag and version name different generations"));
      }
      // Either field alone is enough. With neither there is nothing to compare, and sending the
      // write anyway would turn it into an unconditional overwrite.
      std::optional<std::string> generation = expected.version ? expected.version : expected.e_tag;
      if (!generation) return core::Err(StoreError::not_supported("GCS conditional updates need a generation"));
      // Text such as "abc" cannot name an existing object's generation, so the answer is a failed
      // precondition and not a malformed request to the service.
      if (!is_generation(*generation)) {
        return core::Err(StoreError::precondition(path.text(), "'" + *generation + "' is not a generation"));
      }
      call.query.emplace_back("ifGenerationMatch", *generation);
      break;
    }
  }
  VELKOR_ASSIGN_OR_RETURN(HttpResponse response, send(call));
  if (!is_success(response.status)) return core::Err(error_of(response, path.text(), kind));
  VELKOR_ASSIGN_OR_RETURN(ObjectMeta meta, meta_from_json(response.body));
  return PutResult{meta.e_tag, meta.version};
}

StoreResult<std::unique_ptr<MultipartUpload>> GcsStore::put_multipart(const ObjectPath& path) {
  return std::unique_ptr<MultipartUpload>(new GcsUpload(shared_from_this(), path, PutOptions{}));
}

StoreResult<std::unique_ptr<MultipartUpload>> GcsStore::put_multipart_opts(const ObjectPath& path,
                                                                           const PutOptions& options) {
  // GcsUpload sets a condition only for creation, so an update must not reach it, where the
  // expected version would be silently ignored.
  if (options.mode.kind == PutMode::Kind::kUpdate) return ObjectStore::put_multipart_opts(path, options);
  return std::unique_ptr<MultipartUpload>(new GcsUpload(shared_from_this(), path, options));
}

StoreResult<GetResult> GcsStore::get(const ObjectPath& path, const GetOptions& options) {
  QueryPairs conditions;
  // Only a tag that is a plain generation can be sent as a condition. Other forms are left out of
  // the query and decided by check(), which runs on the returned metadata in either case.
  if (options.if_match && is_generation(*options.if_match)) conditions.emplace_back("ifGenerationMatch", *options.if_match);
  if (options.if_none_match && is_generation(*options.if_none_match)) {
    conditions.emplace_back("ifGenerationNotMatch", *options.if_none_match);
  }
  auto check = [&](const ObjectMeta& meta) -> StoreResult<void> { return check_get_conditions(options, meta); };

  // Without alt=media the object's URL returns its metadata as JSON, so no content is transferred.
  auto head = [&]() -> StoreResult<ObjectMeta> {
    VELKOR_ASSIGN_OR_RETURN(HttpResponse response, send(Call{"GET", object_url_path(path), conditions, {}, {}, false, ""}));
    if (!is_success(response.status)) return core::Err(error_of(response, path.text(), RequestKind::kRead));
    VELKOR_ASSIGN_OR_RETURN(ObjectMeta meta, meta_from_json(response.body));
    VELKOR_TRY(check(meta));
    return meta;
  };
  auto fetch = [&](const std::optional<std::string>& range) -> StoreResult<FetchOutcome> {
    Call call{"GET", object_url_path(path), conditions, {}, {}, false, ""};
    call.query.emplace_back("alt", "media");
    if (range) call.headers.emplace_back("Range", *range);
    VELKOR_ASSIGN_OR_RETURN(HttpResponse response, send(call));
    // An unsatisfiable range is reported as a flag in the outcome and not as an error, leaving the
    // decision to ranged_get().
    if (response.status == 416) return FetchOutcome{{}, true};
    if (!is_success(response.status)) return core::Err(error_of(response, path.text(), RequestKind::kRead));
    FetchOutcome out;
    ObjectMeta& meta = out.result.meta;
    meta.location = path;
    meta.version = response.header("x-goog-generation");
    meta.e_tag = meta.version;
    // The size must be that of the whole object, not of this body. For "bytes 2-4/10" the body
    // holds 3 bytes while the size is 10; the body's length is used only when neither header is
    // present.
    if (auto stored = response.header("x-goog-stored-content-length")) {
      meta.size = std::strtoull(stored->c_str(), nullptr, 10);
    } else if (auto content_range = response.header("content-range")) {
      meta.size = content_range_total(*content_range).value_or(0);
    } else {
      meta.size = response.body.size();
    }
    if (auto modified = response.header("last-modified")) meta.last_modified = parse_http_date(*modified);
    // Only a 206 holds a slice. If the range was not applied, the body begins at byte 0 and
    // range_start keeps its default.
    if (auto content_range = response.header("content-range"); content_range && response.status == 206) {
      out.result.range_start = content_range_start(*content_range).value_or(0);
    }
    VELKOR_TRY(check(meta));
    out.result.bytes = std::move(response.body);
    return out;
  };

  if (options.head) {
    VELKOR_ASSIGN_OR_RETURN(ObjectMeta meta, head());
    return GetResult{std::move(meta), 0, std::string()};
  }
  if (options.range) return ranged_get(*options.range, /*suffix_supported=*/true, kStore, head, fetch);
  VELKOR_ASSIGN_OR_RETURN(FetchOutcome whole, fetch(std::nullopt));
  return std::move(whole.result);
}

StoreResult<void> GcsStore::delete_object(const ObjectPath& path) {
  VELKOR_ASSIGN_OR_RETURN(HttpResponse response, send(Call{"DELETE", object_url_path(path), {}, {}, {}, false, ""}));
  // Deleting an object that is already gone succeeds, so a delete can be repeated.
  if (!is_success(response.status) && response.status != 404) {
    return core::Err(error_of(response, path.text(), RequestKind::kOther));
  }
  return {};
}

// Follows page tokens until none is returned and gathers all objects in memory. A non-null
// `delimited` asks for one level only and receives the common prefixes, while the objects are
// always the return value. An error on any page discards the pages already read.
StoreResult<std::vector<ObjectMeta>> GcsStore::list_pages(const std::optional<ObjectPath>& prefix,
                                                          const std::optional<ObjectPath>& start_offset,
                                                          ListResult* delimited) {
  std::vector<ObjectMeta> objects;
  std::string page_token;
  // The slash keeps the match on whole path segments: "a/" finds "a/x" but not "ab/x", which a
  // bare "a" would also match.
  const std::string prefix_text = prefix && !prefix->empty() ? prefix->text() + "/" : "";
  const std::string list_path = endpoint_.base_path + "/storage/v1/b/" + uri_encode(settings_.bucket) + "/o";
  do {
    QueryPairs query;
    if (!prefix_text.empty()) query.emplace_back("prefix", prefix_text);
    if (delimited) query.emplace_back("delimiter", "/");
    if (start_offset) query.emplace_back("startOffset", start_offset->text());
    if (!page_token.empty()) query.emplace_back("pageToken", page_token);
    if (settings_.list_page_size > 0) query.emplace_back("maxResults", std::to_string(settings_.list_page_size));
    VELKOR_ASSIGN_OR_RETURN(HttpResponse response, send(Call{"GET", list_path, query, {}, {}, false, ""}));
    if (!is_success(response.status)) return core::Err(error_of(response, prefix_text, RequestKind::kOther));
    auto document = parse_json(response.body);
    if (!document) return core::Err(StoreError::generic(std::string(kStore), "malformed list answer"));
    if (const JsonValue* items = document->find("items")) {
      for (const JsonValue& item : items->items) {
        ObjectMeta meta;
        VELKOR_ASSIGN_OR_RETURN(meta.location, path_of_name(item.string_at("name").value_or("")));
        meta.size = std::strtoull(item.string_at("size").value_or("0").c_str(), nullptr, 10);
        meta.version = item.string_at("generation");
        meta.e_tag = meta.version;
        meta.last_modified = parse_rfc3339(item.string_at("updated").value_or(""));
        // startOffset is inclusive; the interface's offset is not.
        if (start_offset && !(*start_offset < meta.location)) continue;
        objects.push_back(std::move(meta));
      }
    }
    if (delimited) {
      if (const JsonValue* prefixes = document->find("prefixes")) {
        for (const JsonValue& p : prefixes->items) {
          // Common prefixes arrive with the delimiter, as in "a/b/", and the trailing slash is
          // removed before parsing to give "a/b".
          std::string text = p.text;
          while (!text.empty() && text.back() == '/') text.pop_back();
          VELKOR_ASSIGN_OR_RETURN(ObjectPath common, path_of_name(text));
          delimited->common_prefixes.push_back(std::move(common));
        }
      }
    }
    page_token = document->string_at("nextPageToken").value_or("");
  } while (!page_token.empty());
  // Sorting by ObjectPath's own comparison fixes the order for callers, whatever order the service
  // used.
  std::sort(objects.begin(), objects.end(), [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
  return objects;
}

StoreResult<std::vector<ObjectMeta>> GcsStore::list(const std::optional<ObjectPath>& prefix) {
  return list_pages(prefix, std::nullopt, nullptr);
}

StoreResult<std::vector<ObjectMeta>> GcsStore::list_with_offset(const std::optional<ObjectPath>& prefix,
                                                                const ObjectPath& offset) {
  return list_pages(prefix, offset, nullptr);
}

StoreResult<ListResult> GcsStore::list_with_delimiter(const std::optional<ObjectPath>& prefix) {
  ListResult result;
  // One call fills both halves: the objects come back as the value, and the prefixes are appended
  // through the pointer.
  VELKOR_ASSIGN_OR_RETURN(result.objects, list_pages(prefix, std::nullopt, &result));
  // A prefix may be reported again on a later page.
  std::sort(result.common_prefixes.begin(), result.common_prefixes.end());
  // std::unique drops only neighbouring duplicates, so it relies on the sort just before it.
  result.common_prefixes.erase(std::unique(result.common_prefixes.begin(), result.common_prefixes.end()),
                               result.common_prefixes.end());
  return result;
}

StoreResult<void> GcsStore::copy(const ObjectPath& from, const ObjectPath& to) {
  std::string url_path = object_url_path(from) + "/rewriteTo/b/" + uri_encode(settings_.bucket) + "/o/" + uri_encode(to.text());
  std::string token;
  // Large copies across locations take several calls, each carrying on
  // from the previous one's token; within one bucket one call suffices.
  for (int round = 0; round < 1000; ++round) {
    Call call{"POST", url_path, {}, {{"Content-Type", "application/json"}}, "{}", true, ""};
    if (!token.empty()) call.query.emplace_back("rewriteToken", token);
    VELKOR_ASSIGN_OR_RETURN(HttpResponse response, send(call));
    // A 404 is reported as not-found for the source path, while other refusals name the
    // destination.
    if (response.status == 404) return core::Err(error_of(response, from.text(), RequestKind::kRead));
    if (!is_success(response.status)) return core::Err(error_of(response, to.text(), RequestKind::kOther));
    auto document = parse_json(response.body);
    if (!document) return core::Err(StoreError::generic(std::string(kStore), "malformed copy answer"));
    const JsonValue* done = document->find("done");
    // An answer without a "done" field counts as finished; only an explicit value other than true
    // continues the loop.
    if (!done || (done->kind == JsonValue::Kind::kBool && done->boolean)) return {};
    token = document->string_at("rewriteToken").value_or("");
    // Going on without a token would start the copy from the beginning in the next round, so this
    // ends as an error.
    if (token.empty()) return core::Err(StoreError::generic(std::string(kStore), "unfinished copy gave no token"));
  }
  // Reached only after 1000 rounds without completion, a bound that keeps a service that never
  // finishes from holding the caller forever.
  return core::Err(StoreError::generic(std::string(kStore), "copy of " + from.text() + " did not finish"));
}

StoreResult<void> GcsStore::create_bucket(std::string_view project) {
  std::string body = "{\"name\":" + json_quote(settings_.bucket) + "}";
  Call call{"POST", endpoint_.base_path + "/storage/v1/b", {{"project", std::string(project)}},
            {{"Content-Type", "application/json"}}, body, true, ""};
  VELKOR_ASSIGN_OR_RETURN(HttpResponse response, send(call));
  // 409 means that the bucket already exists, which counts as success, so the call can be
  // repeated.
  if (is_success(response.status) || response.status == 409) return {};
  return core::Err(error_of(response, settings_.bucket, RequestKind::kOther));
}

}  // namespace velkor::storage
