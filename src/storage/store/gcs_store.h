// File: storage/store/gcs_store.h
//
// GcsStore: the ObjectStore of a Google Cloud Storage bucket over the JSON
// API, authorised with OAuth2 bearer tokens from a service-account key, or
// anonymous (emulators, public buckets).
//
// Entity tag and version: both are the object's generation, the number GCS
// gives every write of an object. That makes every conditional operation
// one atomic generation precondition: create-if-absent is
// ifGenerationMatch=0, an update is ifGenerationMatch=<generation> (from
// the expected version, else the expected entity tag), and a get's
// If-Match / If-None-Match become ifGenerationMatch / ifGenerationNotMatch
// (checked again on the answer, for emulators that ignore them on reads).
//
// Multipart uploads are resumable uploads: parts are buffered and sent in
// chunks that are multiples of 256 KiB; an upload that never fills a chunk
// is written with one plain upload on complete(); abort() cancels the
// session.
//
// describe() is "GoogleCloudStorage(<bucket>)". No key, assertion or token
// ever appears in an error, the description or a log.
//
// Thread safety: all operations may run from many threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "storage/store/cloud_support.h"
#include "storage/store/gcs_credentials.h"
#include "storage/store/http_client.h"
#include "storage/store/object_store.h"
#include "storage/store/sigv4.h"

namespace velkor::storage {

struct GcsSettings {
  std::string bucket;
  // Absent: https://storage.googleapis.com.
  std::optional<std::string> endpoint;
  bool allow_http = false;
  // Absent: requests are anonymous.
  std::optional<ServiceAccountKey> service_account;
  HttpClientOptions http;
  // Entries per list request (0: the service's default, at most 1000 or 5000).
  int list_page_size = 0;
  // Resumable uploads send chunks of this size (a multiple of 256 KiB).
  size_t chunk_size = 8 * 1024 * 1024;
};

class GcsStore final : public ObjectStore, public std::enable_shared_from_this<GcsStore> {
 public:
  // Checks the settings; sends no request.
  static StoreResult<std::shared_ptr<GcsStore>> open(GcsSettings settings);

  std::string describe() const override;

  StoreResult<PutResult> put(const ObjectPath& path, std::string_view data,
                             const PutOptions& options) override;
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override;
  // Create-if-absent: the resumable session is opened with
  // ifGenerationMatch=0, checked when the last chunk lands.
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

  // Creates the bucket (provisioning and tests); an existing one is success.
  StoreResult<void> create_bucket(std::string_view project = "velkor");

 private:
  friend class GcsUpload;

  // One request: `url_path` is appended to the endpoint's origin unless
  // `absolute_url` is set.
  struct Call {
    std::string method;
    std::string url_path;
    QueryPairs query;
    HttpHeaders headers;
    std::string_view body;
    bool has_body = false;
    std::string absolute_url;
  };
  StoreResult<HttpResponse> send(const Call& call) const;
  StoreError error_of(const HttpResponse& response, const std::string& name, RequestKind kind) const;
  // The metadata of an object resource of the JSON API.
  StoreResult<ObjectMeta> meta_from_json(std::string_view body) const;
  std::string object_url_path(const ObjectPath& path) const;
  std::string upload_url_path() const;

  GcsStore(GcsSettings settings, Endpoint endpoint);
  StoreResult<std::vector<ObjectMeta>> list_pages(const std::optional<ObjectPath>& prefix,
                                                  const std::optional<ObjectPath>& start_offset,
                                                  ListResult* delimited);

  const GcsSettings settings_;
  const Endpoint endpoint_;
  SecretList secrets_;
  HttpClient http_;
  std::unique_ptr<GcsTokenSource> tokens_;
};

}  // namespace velkor::storage
