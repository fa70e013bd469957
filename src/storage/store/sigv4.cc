#include "storage/store/sigv4.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "storage/store/cloud_crypto.h"

namespace velkor::storage {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trims the value and folds runs of blanks into one, as the canonical
// headers require.
std::string canonical_value(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

struct CanonicalHeaders {
  std::string block;   // "name:value\n" lines
  std::string signed_names;  // "a;b;c"
};

CanonicalHeaders canonical_headers(const HttpHeaders& headers) {
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const auto& [name, value] : headers) {
    std::string key = lower(name);
    auto it = std::find_if(sorted.begin(), sorted.end(), [&](const auto& h) { return h.first == key; });
    if (it != sorted.end()) {
      it->second += "," + canonical_value(value);
    } else {
      sorted.emplace_back(std::move(key), canonical_value(value));
    }
  }
  std::sort(sorted.begin(), sorted.end());
  CanonicalHeaders out;
  for (const auto& [name, value] : sorted) {
    out.block += name + ":" + value + "\n";
    if (!out.signed_names.empty()) out.signed_names += ";";
    out.signed_names += name;
  }
  return out;
}

}  // namespace

std::string amz_date(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return buffer;
}

std::string sigv4_canonical_query(const QueryPairs& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [key, value] : query) encoded.emplace_back(uri_encode(key), uri_encode(value));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [key, value] : encoded) {
    if (!out.empty()) out += "&";
    out += key + "=" + value;
  }
  return out;
}

std::string sigv4_canonical_request(const SigV4Input& input) {
  CanonicalHeaders headers = canonical_headers(input.headers);
  return input.method + "\n" + input.encoded_path + "\n" + sigv4_canonical_query(input.query) + "\n" +
         headers.block + "\n" + headers.signed_names + "\n" + input.payload_hash;
}

std::string sigv4_string_to_sign(std::string_view canonical_request, std::string_view date_time,
                                 std::string_view region, std::string_view service) {
  std::string scope = std::string(date_time.substr(0, 8)) + "/" + std::string(region) + "/" +
                      std::string(service) + "/aws4_request";
  return "AWS4-HMAC-SHA256\n" + std::string(date_time) + "\n" + scope + "\n" +
         sha256_hex(canonical_request);
}

std::string sigv4_signing_key(std::string_view secret_key, std::string_view date,
                              std::string_view region, std::string_view service) {
  std::string key = hmac_sha256("AWS4" + std::string(secret_key), date);
  key = hmac_sha256(key, region);
  key = hmac_sha256(key, service);
  return hmac_sha256(key, "aws4_request");
}

std::string sigv4_authorization(const SigV4Input& input, const AwsCredentials& credentials,
                                std::string_view date_time, std::string_view region,
                                std::string_view service) {
  std::string canonical = sigv4_canonical_request(input);
  std::string to_sign = sigv4_string_to_sign(canonical, date_time, region, service);
  std::string date(date_time.substr(0, 8));
  std::string signature =
      hex_lower(hmac_sha256(sigv4_signing_key(credentials.secret_key, date, region, service), to_sign));
  return "AWS4-HMAC-SHA256 Credential=" + credentials.key_id + "/" + date + "/" + std::string(region) +
         "/" + std::string(service) + "/aws4_request, SignedHeaders=" +
         canonical_headers(input.headers).signed_names + ", Signature=" + signature;
}

void sigv4_sign(SigV4Input& input, const AwsCredentials& credentials, std::string_view region,
                std::string_view service, std::chrono::system_clock::time_point now) {
  std::string date_time = amz_date(now);
  input.headers.emplace_back("x-amz-date", date_time);
  input.headers.emplace_back("x-amz-content-sha256", input.payload_hash);
  if (credentials.session_token) input.headers.emplace_back("x-amz-security-token", *credentials.session_token);
  std::string authorization = sigv4_authorization(input, credentials, date_time, region, service);
  input.headers.emplace_back("Authorization", std::move(authorization));
}

}  // namespace velkor::storage
