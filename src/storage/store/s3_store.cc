/*
 * Speaks the S3 REST protocol for the store interface. Each operation fills a Call, and send()
 * turns it into a signed HTTP request; the operation then judges the status itself and lets
 * error_of() build the error, with secrets redacted. Listings share one loop that follows
 * continuation tokens until the last page. A multipart upload holds a shared pointer to its store
 * and sends parts as its buffer fills, then names them all, in order, in the completion request.
 */
#include "storage/store/s3_store.h"

#include <pugixml.hpp>

#include <algorithm>

#include "storage/store/cloud_crypto.h"

namespace velkor::storage {
namespace {

constexpr std::string_view kStore = "S3";
// The payload hash of a call without a body, which spares hashing nothing each time.
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// "Code: Message" of an S3 error document. Only these two fields are read:
// other fields of some errors (SignatureDoesNotMatch) echo the signature.
std::string error_detail(const std::string& body) {
  pugi::xml_document doc;
  // An empty or unparsable body gives no detail rather than an error of its own. A document
  // without an Error element ends the same way, since pugixml reads a missing child as empty text.
  if (body.empty() || !doc.load_buffer(body.data(), body.size())) return "";
  pugi::xml_node error = doc.child("Error");
  std::string code = error.child_value("Code");
  std::string message = error.child_value("Message");
  if (code.empty()) return message;
  return message.empty() ? code : code + ": " + message;
}

// Keys in a listing come from the server and may have been written by other programs, so they are
// checked like any outside text.
StoreResult<ObjectPath> path_of_key(std::string_view key) {
  auto parsed = ObjectPath::parse(key);
  if (!parsed.ok()) return core::Err(StoreError::generic(std::string(kStore), parsed.error().message()));
  return std::move(parsed).value();
}

std::string prefix_text(const std::optional<ObjectPath>& prefix) {
  // The closing "/" makes the prefix match whole segments: "a/b/" does not select "a/bc". No
  // prefix, or an empty one, gives "" and so selects the whole bucket.
  return prefix && !prefix->empty() ? prefix->text() + "/" : "";
}

bool is_success(long status) { return status >= 200 && status < 300; }

}  // namespace

// Buffers parts up to the minimum part size; the S3 multipart upload is
// started lazily by the first full part. A create-if-absent upload sends
// its condition with the completion (or with the single put of an upload
// that never filled a part).
class S3Upload final : public MultipartUpload {
 public:
  S3Upload(std::shared_ptr<S3Store> store, ObjectPath path, PutOptions options)
      : store_(std::move(store)), path_(std::move(path)), options_(std::move(options)) {}
  ~S3Upload() override {
    // An upload that was started but neither completed nor aborted is cancelled here, so its parts
    // do not stay behind in the bucket. A destructor cannot report a failure, so the result is
    // dropped.
    if (upload_id_ && !finished_) (void)abort();
  }

  StoreResult<void> put_part(std::string_view data) override {
    buffer_.append(data);
    // The whole buffer goes out as one part, which may exceed the minimum. With a minimum of 5,
    // two pieces of 3 bytes are held at 3 and sent together at 6.
    if (buffer_.size() >= store_->settings_.min_part_size) return flush();
    return {};
  }

  StoreResult<PutResult> complete() override {
    finished_ = true;
    // No part was ever sent, so a single put does the work, and it applies the options' mode
    // itself.
    if (!upload_id_) return store_->put(path_, buffer_, options_);
    // Sends what is left. It may be smaller than the minimum part size, which S3 permits for the
    // last part.
    if (!buffer_.empty() || parts_.empty()) VELKOR_TRY(flush());
    const bool create = options_.mode.kind == PutMode::Kind::kCreate;
    std::string body = "<CompleteMultipartUpload>";
    // Part numbers start at 1, so parts_[0] is part 1, the same numbering flush() used when
    // sending.
    for (size_t i = 0; i < parts_.size(); ++i) {
      body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + parts_[i] + "</ETag></Part>";
    }
    body += "</CompleteMultipartUpload>";
    S3Store::Call call{"POST", path_.text(), {{"uploadId", *upload_id_}}, {{"content-type", "application/xml"}}, body, true};
    // The condition is judged at completion, not at the start: an object created at this path
    // while the parts were being sent still makes the upload fail.
    if (create) call.headers.emplace_back("if-none-match", "*");
    VELKOR_ASSIGN_OR_RETURN(HttpResponse response, store_->send(call));
    // S3 may report a failed completion inside a 200 answer.
    if (!is_success(response.status) || response.body.find("<Error>") != std::string::npos) {
      return core::Err(store_->error_of(response, path_.text(), create ? RequestKind::kCreate : RequestKind::kOther));
    }
    PutResult result;
    pugi::xml_document doc;
    // The object exists by now, so an answer that cannot be parsed costs only the entity tag and
    // does not fail the upload.
    if (doc.load_buffer(response.body.data(), response.body.size())) {
      std::string etag = doc.child("CompleteMultipartUploadResult").child_value("ETag");
      if (!etag.empty()) result.e_tag = etag;
    }
    result.version = response.header("x-amz-version-id");
    return result;
  }

  StoreResult<void> abort() override {
    finished_ = true;
    // Nothing was started on the server, so there is nothing to cancel there.
    if (!upload_id_) return {};
    S3Store::Call call{"DELETE", path_.text(), {{"uploadId", *upload_id_}}, {}, {}, false};
    VELKOR_ASSIGN_OR_RETURN(HttpResponse response, store_->send(call));
    // A 404 means the upload is already gone, which is what an abort wants.
    if (!is_success(response.status) && response.status != 404) {
      return core::Err(store_->error_of(response, path_.text(), RequestKind::kOther));
    }
    return {};
  }

 private:
  StoreResult<void> start() {
    S3Store::Call call{"POST", path_.text(), {{"uploads", ""}}, {{"content-type", "application/octet-stream"}}, {}, true};
    VELKOR_ASSIGN_OR_RETURN(HttpResponse response, store_->send(call));
    if (!is_success(response.status)) return core::Err(store_->error_of(response, path_.text(), RequestKind::kOther));
    pugi::xml_document doc;
    if (!doc.load_buffer(response.body.data(), response.body.size())) {
      return core::Err(StoreError::generic(std::string(kStore), "malformed answer to a multipart upload start"));
    }
    std::string id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
    // Every later request of this upload names it by this id, so going on without one is
    // impossible.
    if (id.empty()) return core::Err(StoreError::generic(std::string(kStore), "multipart upload start gave no upload id"));
    upload_id_ = std::move(id);
    return {};
  }

  StoreResult<void> flush() {
    if (!upload_id_) VELKOR_TRY(start());
    // parts_ grows and buffer_ is emptied only after a success. If a part fails, the next flush
    // sends the same bytes, with any added since, under the same number.
    std::string number = std::to_string(parts_.size() + 1);
    S3Store::Call call{"PUT", path_.text(), {{"partNumber", number}, {"uploadId", *upload_id_}}, {}, buffer_, true};
    VELKOR_ASSIGN_OR_RETURN(HttpResponse response, store_->send(call));
    if (!is_success(response.status)) return core::Err(store_->error_of(response, path_.text(), RequestKind::kOther));
    auto etag = response.header("etag");
    // The completion request must list the tag of each part, so a part without one could not be
    // completed.
    if (!etag) return core::Err(StoreError::generic(std::string(kStore), "part upload gave no entity tag"));
    parts_.push_back(*etag);
    buffer_.clear();
    return {};
  }

  std::shared_ptr<S3Store> store_;
  ObjectPath path_;
  PutOptions options_;
  std::string buffer_;
  std::optional<std::string> upload_id_;
  // Entity tags in part order: entry i belongs to part i + 1.
  std::vector<std::string> parts_;
  bool finished_ = false;
};

StoreResult<std::shared_ptr<S3Store>> S3Store::open(S3Settings settings) {
  if (settings.bucket.empty()) return core::Err(StoreError::generic(std::string(kStore), "missing bucket name"));
  if (settings.region.empty()) settings.region = "us-east-1";
  std::string url = settings.endpoint.value_or("https://s3." + settings.region + ".amazonaws.com");
  auto endpoint = parse_endpoint(url, settings.allow_http);
  if (!endpoint.ok()) return core::Err(StoreError::generic(std::string(kStore), endpoint.error()));
  // Dotted bucket names do not match the service certificate's wildcard
  // as virtual hosts, so they use path style too.
  bool path_style = settings.endpoint.has_value() || settings.bucket.find('.') != std::string::npos;
  // Virtual-host style puts the bucket in front of the host, so the bucket "logs" is reached at a
  // host starting with "logs.s3.". The URL path then leaves the bucket out.
  if (!path_style) endpoint->authority = settings.bucket + "." + endpoint->authority;
  // The HTTP client gets the same setting that the endpoint was just parsed with, so the two
  // cannot disagree about plain HTTP.
  settings.http.allow_http = settings.allow_http;
  return std::shared_ptr<S3Store>(new S3Store(std::move(settings), std::move(endpoint).value(), path_style));
}

S3Store::S3Store(S3Settings settings, Endpoint endpoint, bool path_style)
    : settings_(std::move(settings)), endpoint_(std::move(endpoint)), path_style_(path_style),
      http_(settings_.http) {
  // Gathered once, so that error texts can be redacted before they reach a caller.
  if (settings_.credentials) {
    secrets_.add(settings_.credentials->secret_key);
    if (settings_.credentials->session_token) secrets_.add(*settings_.credentials->session_token);
  }
}

std::string S3Store::describe() const { return "AmazonS3(" + settings_.bucket + ")"; }

std::string S3Store::object_url_path(const std::string& key) const {
  std::string out = endpoint_.base_path;
  if (path_style_) out += "/" + uri_encode(settings_.bucket);
  // With no base path, bucket "b" and key "k" give "/b/k" in path style and "/k" as a virtual
  // host. An empty key addresses the bucket itself: "/b" in the first style, and "/" in the
  // second, where the path would otherwise be empty.
  if (!key.empty() || !path_style_) out += "/" + uri_encode(key, true);
  return out;
}

StoreResult<HttpResponse> S3Store::send(const Call& call) const {
  SigV4Input input;
  input.method = call.method;
  // The same encoded path is signed here and put into the URL below. Were the two encoded
  // differently, S3 would compute another signature and refuse the request.
  input.encoded_path = object_url_path(call.key);
  input.query = call.query;
  input.headers = call.headers;
  // Added before signing, because Signature Version 4 requires the host header to be signed.
  input.headers.emplace_back("host", endpoint_.authority);
  input.payload_hash = call.has_body ? sha256_hex(call.body) : std::string(kEmptyHash);
  // Without credentials the request goes out unsigned, as for a bucket open to the public.
  if (settings_.credentials) {
    sigv4_sign(input, *settings_.credentials, settings_.region, "s3", std::chrono::system_clock::now());
  }
  HttpRequest request;
  request.method = call.method;
  request.url = endpoint_.origin() + input.encoded_path;
  if (!call.query.empty()) request.url += "?" + encode_query(call.query);
  // Taken from the signing input and not from the call, since the call lacks the host header added
  // above.
  request.headers = std::move(input.headers);
  request.body = call.body;
  request.has_body = call.has_body;
  auto response = http_.send(request);
  // Only a failed exchange is an error here. A response of any status goes back to the caller,
  // because its meaning depends on the operation: a 404 is a success for a delete but not for a
  // read.
  if (!response.ok()) return core::Err(transport_error(kStore, response.error(), secrets_));
  return std::move(response).value();
}

// The kind tells status_error which operation the status answers, and the server's detail is
// redacted before it goes into the error.
StoreError S3Store::error_of(const HttpResponse& response, const std::string& key, RequestKind kind) const {
  return status_error(kStore, key, kind, response.status, secrets_.redact(error_detail(response.body)));
}

ObjectMeta S3Store::meta_from_headers(const ObjectPath& path, const HttpResponse& response) const {
  ObjectMeta meta;
  meta.location = path;
  // Looked at first, because in a ranged answer content-length counts only the bytes sent. For
  // "bytes 0-9/500" the object's size is 500, not 10.
  if (auto range = response.header("content-range")) {
    meta.size = content_range_total(*range).value_or(0);
  } else if (auto length = response.header("content-length")) {
    meta.size = std::strtoull(length->c_str(), nullptr, 10);
  }
  meta.e_tag = response.header("etag");
  meta.version = response.header("x-amz-version-id");
  if (auto modified = response.header("last-modified")) meta.last_modified = parse_http_date(*modified);
  return meta;
}

StoreResult<PutResult> S3Store::put(const ObjectPath& path, std::string_view data, const PutOptions& options) {
  Call call{"PUT", path.text(), {}, {{"content-type", "application/octet-stream"}}, data, true};
  RequestKind kind = RequestKind::kOther;
  switch (options.mode.kind) {
    case PutMode::Kind::kOverwrite:
      break;
    case PutMode::Kind::kCreate:
      kind = RequestKind::kCreate;
      // "*" matches any existing object, so S3 refuses the put when the key is already taken.
      call.headers.emplace_back("if-none-match", "*");
      break;
    case PutMode::Kind::kUpdate:
      kind = RequestKind::kUpdate;
      // Refused before sending: without the if-match header, the put would overwrite whatever is
      // there.
      if (!options.mode.expected.e_tag) {
        return core::Err(StoreError::not_supported("S3 conditional updates need an entity tag"));
      }
      call.headers.emplace_back("if-match", *options.mode.expected.e_tag);
      break;
  }
  VELKOR_ASSIGN_OR_RETURN(HttpResponse response, send(call));
  if (!is_success(response.status)) return core::Err(error_of(response, path.text(), kind));
  return PutResult{response.header("etag"), response.header("x-amz-version-id")};
}

StoreResult<std::unique_ptr<MultipartUpload>> S3Store::put_multipart(const ObjectPath& path) {
  // The upload keeps the store alive.
  return std::unique_ptr<MultipartUpload>(new S3Upload(shared_from_this(), path, PutOptions{}));
}

StoreResult<std::unique_ptr<MultipartUpload>> S3Store::put_multipart_opts(const ObjectPath& path,
                                                                          const PutOptions& options) {
  // S3Upload puts a condition on its completion only for a create. An update therefore takes the
  // default, which buffers the parts and ends in put(), where if-match is sent.
  if (options.mode.kind == PutMode::Kind::kUpdate) return ObjectStore::put_multipart_opts(path, options);
  return std::unique_ptr<MultipartUpload>(new S3Upload(shared_from_this(), path, options));
}

StoreResult<GetResult> S3Store::get(const ObjectPath& path, const GetOptions& options) {
  HttpHeaders conditions;
  if (options.if_match) conditions.emplace_back("if-match", *options.if_match);
  if (options.if_none_match) conditions.emplace_back("if-none-match", *options.if_none_match);

  auto send_one = [&](const char* method, const HttpHeaders& headers) {
    return send(Call{method, path.text(), {}, headers, {}, false});
  };
  auto error = [&](const HttpResponse& response) { return error_of(response, path.text(), RequestKind::kRead); };
  auto meta = [&](const HttpResponse& response) { return meta_from_headers(path, response); };
  // The shared helper drives the request; the three lambdas give it this store's way of sending,
  // of building an error and of reading metadata from headers.
  return header_described_get(options, conditions, "range", /*suffix_supported=*/true, kStore, send_one, error, meta);
}

StoreResult<void> S3Store::delete_object(const ObjectPath& path) {
  VELKOR_ASSIGN_OR_RETURN(HttpResponse response, send(Call{"DELETE", path.text(), {}, {}, {}, false}));
  // A missing object counts as deleted, as the interface promises.
  if (!is_success(response.status) && response.status != 404) {
    return core::Err(error_of(response, path.text(), RequestKind::kOther));
  }
  return {};
}

// Gathers all pages into one list. With `delimited` set, S3 groups deeper keys into common
// prefixes, which are appended there while the direct objects are still returned. An error on any
// page fails the whole listing, so a caller never takes a partial list for a full one.
StoreResult<std::vector<ObjectMeta>> S3Store::list_pages(const std::optional<ObjectPath>& prefix,
                                                         const std::optional<ObjectPath>& start_after,
                                                         ListResult* delimited) {
  std::vector<ObjectMeta> objects;
  std::optional<std::string> token;
  const std::string prefix_key = prefix_text(prefix);
  do {
    // Built afresh for each page, since the filters must be repeated beside the continuation
    // token.
    QueryPairs query{{"list-type", "2"}};
    if (!prefix_key.empty()) query.emplace_back("prefix", prefix_key);
    if (delimited) query.emplace_back("delimiter", "/");
    if (start_after) query.emplace_back("start-after", start_after->text());
    if (token) query.emplace_back("continuation-token", *token);
    // Zero leaves the page size to the server.
    if (settings_.list_page_size > 0) query.emplace_back("max-keys", std::to_string(settings_.list_page_size));
    VELKOR_ASSIGN_OR_RETURN(HttpResponse response, send(Call{"GET", "", query, {}, {}, false}));
    if (!is_success(response.status)) return core::Err(error_of(response, prefix_key, RequestKind::kOther));
    pugi::xml_document doc;
    if (!doc.load_buffer(response.body.data(), response.body.size())) {
      return core::Err(StoreError::generic(std::string(kStore), "malformed list answer"));
    }
    pugi::xml_node root = doc.child("ListBucketResult");
    for (pugi::xml_node item : root.children("Contents")) {
      ObjectMeta meta;
      VELKOR_ASSIGN_OR_RETURN(meta.location, path_of_key(item.child_value("Key")));
      meta.size = std::strtoull(item.child_value("Size"), nullptr, 10);
      std::string etag = item.child_value("ETag");
      if (!etag.empty()) meta.e_tag = etag;
      meta.last_modified = parse_rfc3339(item.child_value("LastModified"));
      objects.push_back(std::move(meta));
    }
    if (delimited) {
      for (pugi::xml_node common : root.children("CommonPrefixes")) {
        // S3 reports a common prefix with its delimiter, as in "a/b/". The end is trimmed to "a/b"
        // because parse refuses an empty last segment.
        std::string text = common.child_value("Prefix");
        while (!text.empty() && text.back() == '/') text.pop_back();
        VELKOR_ASSIGN_OR_RETURN(ObjectPath p, path_of_key(text));
        delimited->common_prefixes.push_back(std::move(p));
      }
    }
    // Cleared on every page, so the loop ends unless this page says that more follow.
    token.reset();
    if (std::string(root.child_value("IsTruncated")) == "true") {
      std::string next = root.child_value("NextContinuationToken");
      // Without this check the loop would stop here and return the first pages as if they were
      // everything.
      if (next.empty()) return core::Err(StoreError::generic(std::string(kStore), "truncated list without a continuation token"));
      token = std::move(next);
    }
  } while (token);
  // Puts the result into ascending path order over all pages, whatever order the server answered
  // in.
  std::sort(objects.begin(), objects.end(), [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
  return objects;
}

StoreResult<std::vector<ObjectMeta>> S3Store::list(const std::optional<ObjectPath>& prefix) {
  return list_pages(prefix, std::nullopt, nullptr);
}

StoreResult<std::vector<ObjectMeta>> S3Store::list_with_offset(const std::optional<ObjectPath>& prefix,
                                                               const ObjectPath& offset) {
  // The server skips up to and including the offset through start-after, so the earlier keys are
  // never fetched, unlike in the default that lists everything and filters.
  return list_pages(prefix, offset, nullptr);
}

StoreResult<ListResult> S3Store::list_with_delimiter(const std::optional<ObjectPath>& prefix) {
  ListResult result;
  // The call fills two parts of `result`: the common prefixes through the pointer, the objects
  // through its return value.
  VELKOR_ASSIGN_OR_RETURN(result.objects, list_pages(prefix, std::nullopt, &result));
  // A prefix may be reported again on a later page.
  std::sort(result.common_prefixes.begin(), result.common_prefixes.end());
  // std::unique removes only neighbouring duplicates, so it depends on the sort before it.
  result.common_prefixes.erase(std::unique(result.common_prefixes.begin(), result.common_prefixes.end()),
                               result.common_prefixes.end());
  return result;
}

StoreResult<void> S3Store::copy(const ObjectPath& from, const ObjectPath& to) {
  std::string source = "/" + settings_.bucket + "/" + uri_encode(from.text(), true);
  VELKOR_ASSIGN_OR_RETURN(HttpResponse response,
                          send(Call{"PUT", to.text(), {}, {{"x-amz-copy-source", source}}, {}, true}));
  // A 404 is reported against `from` as a failed read, since the copy had nothing to read; other
  // failures name `to`.
  if (response.status == 404) return core::Err(error_of(response, from.text(), RequestKind::kRead));
  // A copy can fail after S3 has already answered 200.
  if (!is_success(response.status) || response.body.find("<Error>") != std::string::npos) {
    return core::Err(error_of(response, to.text(), RequestKind::kOther));
  }
  return {};
}

StoreResult<void> S3Store::create_bucket() {
  std::string body;
  // S3 takes us-east-1 as the default and does not accept it as a location constraint, so the body
  // stays empty there.
  if (settings_.region != "us-east-1") {
    body = "<CreateBucketConfiguration><LocationConstraint>" + settings_.region +
           "</LocationConstraint></CreateBucketConfiguration>";
  }
  VELKOR_ASSIGN_OR_RETURN(HttpResponse response, send(Call{"PUT", "", {}, {}, body, true}));
  if (is_success(response.status)) return {};
  // error_detail puts the code first, so a match at position 0 tests the code and not the message.
  // A bucket this account already owns counts as created, while any other 409, such as a name held
  // by another account, stays an error.
  if (response.status == 409 && error_detail(response.body).rfind("BucketAlreadyOwnedByYou", 0) == 0) return {};
  return core::Err(error_of(response, settings_.bucket, RequestKind::kOther));
}

}  // namespace velkor::storage
