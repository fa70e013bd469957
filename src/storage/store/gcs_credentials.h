// File: storage/store/gcs_credentials.h
//
// OAuth2 access tokens for Google Cloud Storage from a service-account key:
// the key file's JSON is read, a JSON Web Token signed with RS256 asserts
// the account, and the token endpoint exchanges it for a bearer token,
// which is cached until shortly before it expires.
//
// No key, assertion or token is ever placed in an error text.
//
// Thread safety: GcsTokenSource::token() may be called from many threads;
// the cache is guarded by mutex_ and one refresh runs at a time.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/store/http_client.h"
#include "storage/store/store_error.h"

namespace velkor::storage {

struct ServiceAccountKey {
  std::string client_email;
  std::string private_key;  // PEM
  std::string token_uri = "https://oauth2.googleapis.com/token";
};

// Reads a service-account key file's JSON text.
core::Result<ServiceAccountKey, std::string> parse_service_account_key(std::string_view json);

inline constexpr char kGcsScope[] = "https://www.googleapis.com/auth/devstorage.full_control";

// The signed assertion "header.claims.signature" of `key` at `now`, valid
// for one hour.
core::Result<std::string, std::string> service_account_assertion(const ServiceAccountKey& key,
                                                                 std::chrono::system_clock::time_point now);

class GcsTokenSource {
 public:
  GcsTokenSource(ServiceAccountKey key, const HttpClient& http) : key_(std::move(key)), http_(http) {}

  // A valid bearer token, fetched or refreshed when needed.
  core::Result<std::string, StoreError> token() const;

 private:
  const ServiceAccountKey key_;
  const HttpClient& http_;
  mutable std::mutex mutex_;
  mutable std::string token_;                                  // guarded by mutex_
  mutable std::chrono::steady_clock::time_point expires_at_;  // guarded by mutex_
};

}  // namespace velkor::storage
