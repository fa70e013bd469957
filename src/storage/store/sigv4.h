// File: storage/store/sigv4.h
//
// AWS Signature Version 4 for S3 and S3-compatible stores: builds the
// canonical request, the string to sign and the Authorization header of one
// request, and adds the x-amz-date, x-amz-content-sha256 and (for temporary
// credentials) x-amz-security-token headers that the signature covers.
//
// The request is given in parts so that the canonical form is exact: the
// path already URI-encoded once (S3 does not encode it again), the query as
// decoded key/value pairs (encoded and sorted here), and the headers to sign.
//
// Pure functions of their inputs; safe from any thread. The secret key
// appears only inside the HMAC chain, never in a returned text but the
// signature itself.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/store/http_client.h"

namespace velkor::storage {

struct AwsCredentials {
  std::string key_id;
  std::string secret_key;
  std::optional<std::string> session_token;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct SigV4Input {
  std::string method;
  std::string encoded_path;  // e.g. "/bucket/a%20b"
  QueryPairs query;          // decoded pairs
  HttpHeaders headers;       // every header to sign, host included
  std::string payload_hash;  // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

// "20150830T123600Z" for the given instant.
std::string amz_date(std::chrono::system_clock::time_point now);

std::string sigv4_canonical_query(const QueryPairs& query);
std::string sigv4_canonical_request(const SigV4Input& input);
std::string sigv4_string_to_sign(std::string_view canonical_request, std::string_view amz_date,
                                 std::string_view region, std::string_view service);
// The derived signing key (raw bytes) of one day, region and service.
std::string sigv4_signing_key(std::string_view secret_key, std::string_view date,
                              std::string_view region, std::string_view service);

// The value of the Authorization header. `input.headers` must already hold
// x-amz-date (and the other x-amz headers to sign).
std::string sigv4_authorization(const SigV4Input& input, const AwsCredentials& credentials,
                                std::string_view amz_date, std::string_view region,
                                std::string_view service);

// Adds x-amz-date, x-amz-content-sha256, x-amz-security-token and
// Authorization to `input.headers` for a request made at `now`.
void sigv4_sign(SigV4Input& input, const AwsCredentials& credentials, std::string_view region,
                std::string_view service, std::chrono::system_clock::time_point now);

}  // namespace velkor::storage
