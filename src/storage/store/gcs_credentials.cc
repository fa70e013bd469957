/*
 * Turns a service-account key into bearer tokens for Google Cloud Storage. The parsed key feeds a
 * signed assertion, which the token source posts to the key's token endpoint in exchange for an
 * access token. The token and its expiry are the only state that changes, and both are stored only
 * after a complete answer, so a failed refresh leaves the earlier values in place.
 */
#include "storage/store/gcs_credentials.h"

#include "storage/store/cloud_crypto.h"
#include "storage/store/cloud_json.h"

namespace velkor::storage {
namespace {

constexpr char kStore[] = "GCS";
// Tokens are refreshed this long before they expire.
constexpr auto kRefreshMargin = std::chrono::minutes(5);

}  // namespace

// The email and private key must be present and not empty, while a missing or empty token_uri
// keeps the default endpoint. The private key's format is not checked here, so a malformed one
// shows up only when an assertion is signed.
core::Result<ServiceAccountKey, std::string> parse_service_account_key(std::string_view json) {
  auto document = parse_json(json);
  if (!document || document->kind != JsonValue::Kind::kObject) {
    return core::Err(std::string("the service-account key is not a JSON object"));
  }
  ServiceAccountKey key;
  auto email = document->string_at("client_email");
  auto private_key = document->string_at("private_key");
  if (!email || email->empty()) return core::Err(std::string("the service-account key has no client_email"));
  if (!private_key || private_key->empty()) return core::Err(std::string("the service-account key has no private_key"));
  key.client_email = std::move(*email);
  key.private_key = std::move(*private_key);
  if (auto uri = document->string_at("token_uri"); uri && !uri->empty()) key.token_uri = std::move(*uri);
  return key;
}

core::Result<std::string, std::string> service_account_assertion(const ServiceAccountKey& key,
                                                                 std::chrono::system_clock::time_point now) {
  // The claims hold whole seconds since the epoch: issued at 1700000000, the assertion expires at
  // 1700003600.
  long long issued = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string header = R"({"alg":"RS256","typ":"JWT"})";
  std::string claims = "{\"iss\":" + json_quote(key.client_email) + ",\"scope\":" + json_quote(kGcsScope) +
                       ",\"aud\":" + json_quote(key.token_uri) + ",\"iat\":" + std::to_string(issued) +
                       ",\"exp\":" + std::to_string(issued + 3600) + "}";
  // The signature covers the encoded text, so the very string that was signed must also be the one
  // sent.
  std::string signing_input = base64url_encode(header) + "." + base64url_encode(claims);
  auto signature = rs256_sign(key.private_key, signing_input);
  if (!signature.ok()) return core::Err(std::move(signature).error());
  return signing_input + "." + base64url_encode(*signature);
}

// The lock is held across the HTTP exchange, so callers arriving during a refresh wait and then
// find the new token in the cache.
core::Result<std::string, StoreError> GcsTokenSource::token() const {
  std::lock_guard lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  // With a lifetime of 3600 seconds and a margin of 300, a token is reused for just under 3300
  // seconds. A lifetime of 300 or less makes each call fetch again.
  if (!token_.empty() && now + kRefreshMargin < expires_at_) return token_;

  // The claims need wall-clock time, whereas the cache uses the steady clock so that clock
  // adjustments cannot stretch a token's life.
  auto assertion = service_account_assertion(key_, std::chrono::system_clock::now());
  if (!assertion.ok()) return core::Err(StoreError::generic(kStore, "cannot sign the token request: " + assertion.error()));
  std::string body = "grant_type=" + uri_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                     "&assertion=" + uri_encode(*assertion);
  HttpRequest request{"POST", key_.token_uri, {{"Content-Type", "application/x-www-form-urlencoded"}}, body, true};
  auto response = http_.send(request);
  if (!response.ok()) return core::Err(StoreError::generic(kStore, "token request failed: " + response.error().message));
  auto document = parse_json(response->body);
  if (response->status != 200) {
    // Only the error code and its description are read back.
    std::string detail;
    if (document) {
      detail = document->string_at("error").value_or("");
      if (auto description = document->string_at("error_description")) detail += ": " + *description;
    }
    return core::Err(StoreError::generic(
        kStore, "token request failed with HTTP status " + std::to_string(response->status) +
                    (detail.empty() ? "" : ": " + detail)));
  }
  std::optional<std::string> access_token = document ? document->string_at("access_token") : std::nullopt;
  if (!access_token || access_token->empty()) {
    return core::Err(StoreError::generic(kStore, "token answer holds no access token"));
  }
  // One hour is assumed when the answer names no lifetime. Text that does not start with a number
  // reads as 0, which makes the next call refresh.
  long long lifetime = 3600;
  if (auto expires = document->string_at("expires_in")) lifetime = std::strtoll(expires->c_str(), nullptr, 10);
  token_ = std::move(*access_token);
  // The lifetime counts from before the request was sent, so time spent on the exchange shortens
  // the cached life and never extends it.
  expires_at_ = now + std::chrono::seconds(lifetime);
  return token_;
}

}  // namespace velkor::storage
