// File: storage/store/s3_store.h
//
// S3Store: the ObjectStore of an Amazon S3 bucket, or of an S3-compatible
// store reached through an explicit endpoint (path-style requests), spoken
// over the S3 REST API and signed with AWS Signature V4.
//
// Conditional writes: create-if-absent sends If-None-Match: *, an update
// sends If-Match with the expected entity tag (S3 offers no version match
// on writes, so an update that names only a version is refused). A 412
// answer, or the 409 that S3 gives a conditional write racing another one,
// is already-exists for a create and a precondition failure for an update.
//
// Multipart uploads buffer parts until S3's minimum part size (5 MiB) is
// reached; an upload that stays below it is written with one plain put on
// complete(), so no multipart upload is ever left open by small objects.
//
// describe() is "AmazonS3(<bucket>)". No credential, token or signature
// ever appears in an error, the description or a log.
//
// Thread safety: all operations may run from many threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "storage/store/cloud_support.h"
#include "storage/store/http_client.h"
#include "storage/store/object_store.h"
#include "storage/store/sigv4.h"

namespace velkor::storage {

struct S3Settings {
  std::string bucket;
  std::string region = "us-east-1";
  // An S3-compatible endpoint ("http://127.0.0.1:9000"); requests then use
  // path style. Absent: https://<bucket>.s3.<region>.amazonaws.com.
  std::optional<std::string> endpoint;
  bool allow_http = false;
  // Absent: requests are sent unsigned (public buckets).
  std::optional<AwsCredentials> credentials;
  HttpClientOptions http;
  // Entries per list request (0: the service's default, at most 1000 or 5000).
  int list_page_size = 0;
  // Parts smaller than this are buffered (S3's minimum part size).
  size_t min_part_size = 5 * 1024 * 1024;
};

class S3Store final : public ObjectStore, public std::enable_shared_from_this<S3Store> {
 public:
  // Checks the settings (bucket, endpoint); sends no request.
  static StoreResult<std::shared_ptr<S3Store>> open(S3Settings settings);

  std::string describe() const override;

  StoreResult<PutResult> put(const ObjectPath& path, std::string_view data,
                             const PutOptions& options) override;
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override;
  // Create-if-absent: the completion carries If-None-Match: *.
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart_opts(const ObjectPath& path,
                                                                   const PutOptions& options) override;
  bool streams_conditional_uploads() const override { return true; }
  StoreResult<GetResult> get(const ObjectPath& path, const GetOptions& options) override;
  StoreResult<void> delete_object(const ObjectPath& path) override;
  StoreResult<std::vector<ObjectMeta>> list(const std::optional<ObjectPath>& prefix) override;
  StoreResult<std::vector<ObjectMeta>> list_with_offset(const std::optional<ObjectPath>& prefix,
                                                        const ObjectPath& offset) override;
  StoreResult<ListResult> list_with_delimiter(const std::optional<ObjectPath>& prefix) override;
  StoreResult<void> copy(const ObjectPath& from, const ObjectPath& to) override;

  using ObjectStore::get;
  using ObjectStore::put;

  // Creates the bucket (provisioning and tests); an existing bucket owned
  // by the caller is success.
  StoreResult<void> create_bucket();

 private:
  friend class S3Upload;

  // One request of the S3 REST API: method, object key (empty for the
  // bucket), decoded query, extra headers and body.
  struct Call {
    std::string method;
    std::string key;
    QueryPairs query;
    HttpHeaders headers;
    std::string_view body;
    bool has_body = false;
  };
  // Signs and sends `call`; a transport failure is a generic error.
  StoreResult<HttpResponse> send(const Call& call) const;
  // The error of a non-success response to a request on `key`.
  StoreError error_of(const HttpResponse& response, const std::string& key, RequestKind kind) const;

  S3Store(S3Settings settings, Endpoint endpoint, bool path_style);
  std::string object_url_path(const std::string& key) const;
  StoreResult<std::vector<ObjectMeta>> list_pages(const std::optional<ObjectPath>& prefix,
                                                  const std::optional<ObjectPath>& start_after,
                                                  ListResult* delimited);
  ObjectMeta meta_from_headers(const ObjectPath& path, const HttpResponse& response) const;


  const S3Settings settings_;
  const Endpoint endpoint_;
  const bool path_style_;
  SecretList secrets_;
  HttpClient http_;
};

}  // namespace velkor::storage
