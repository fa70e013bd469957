// File: storage/store/azure_store.h
//
// AzureStore: the ObjectStore of one container of an Azure Blob Storage
// account (or of the local storage emulator), over the Blob REST API.
// Requests are authorised with the account's shared key (SharedKey
// signature of each request) or with a SAS token appended to the URL; with
// neither, they are sent anonymously.
//
// Conditional writes: create-if-absent sends If-None-Match: *, an update
// sends If-Match with the expected entity tag (an update that names only a
// version is refused). Entity tags are reported without their quotes.
//
// Multipart uploads stage each part as an uncommitted block and commit the
// block list on complete(); uncommitted blocks never form a visible blob, so
// abort() has nothing to remove (the service drops them after a week).
//
// describe() is "MicrosoftAzure { account: <a>, container: <c> }". No key,
// SAS token or signature ever appears in an error, the description or a log.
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

struct AzureSettings {
  std::string account;
  std::string container;
  // The account's blob endpoint ("http://127.0.0.1:10000/devstoreaccount1");
  // absent: https://<account>.blob.core.windows.net, or the emulator's
  // default when `use_emulator`.
  std::optional<std::string> endpoint;
  bool allow_http = false;
  bool use_emulator = false;
  std::optional<std::string> access_key;  // Base64 shared key
  std::optional<std::string> sas_token;   // query text, with or without "?"
  HttpClientOptions http;
  // Entries per list request (0: the service's default, at most 1000 or 5000).
  int list_page_size = 0;
};

// The storage emulator's well-known development account and key.
inline constexpr char kAzureEmulatorAccount[] = "devstoreaccount1";
inline constexpr char kAzureEmulatorKey[] =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

class AzureStore final : public ObjectStore, public std::enable_shared_from_this<AzureStore> {
 public:
  // Checks the settings (names, endpoint, key encoding); sends no request.
  static StoreResult<std::shared_ptr<AzureStore>> open(AzureSettings settings);

  std::string describe() const override;

  StoreResult<PutResult> put(const ObjectPath& path, std::string_view data,
                             const PutOptions& options) override;
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override;
  // Create-if-absent: the block list is committed with If-None-Match: *.
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart_opts(const ObjectPath& path,
                                                                   const PutOptions& options) override;
  bool streams_conditional_uploads() const override { return true; }
  StoreResult<GetResult> get(const ObjectPath& path, const GetOptions& options) override;
  StoreResult<void> delete_object(const ObjectPath& path) override;
  StoreResult<std::vector<ObjectMeta>> list(const std::optional<ObjectPath>& prefix) override;
  StoreResult<ListResult> list_with_delimiter(const std::optional<ObjectPath>& prefix) override;
  StoreResult<void> copy(const ObjectPath& from, const ObjectPath& to) override;

  using ObjectStore::get;
  using ObjectStore::put;

  // Creates the container (provisioning and tests); an existing one is
  // success.
  StoreResult<void> create_container();

 private:
  friend class AzureUpload;

  // One request of the Blob REST API on a blob (`blob` non-empty) or on the
  // container.
  struct Call {
    std::string method;
    std::string blob;
    QueryPairs query;
    HttpHeaders headers;
    std::string_view body;
    bool has_body = false;
  };
  StoreResult<HttpResponse> send(const Call& call) const;
  StoreError error_of(const HttpResponse& response, const std::string& blob, RequestKind kind) const;

  AzureStore(AzureSettings settings, Endpoint endpoint, std::string key);
  std::string url_path(const std::string& blob) const;
  std::string shared_key_signature(const Call& call, const std::string& encoded_path,
                                   const HttpHeaders& headers) const;
  ObjectMeta meta_from_headers(const ObjectPath& path, const HttpResponse& response) const;
  StoreResult<std::vector<ObjectMeta>> list_pages(const std::optional<ObjectPath>& prefix, ListResult* delimited);

  const AzureSettings settings_;
  const Endpoint endpoint_;
  const std::string key_;  // decoded shared key; empty when not signing
  SecretList secrets_;
  HttpClient http_;
};

}  // namespace velkor::storage
