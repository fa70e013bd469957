// File: storage/store/cloud_crypto.h
//
// The cryptographic and encoding primitives that cloud request signing
// needs, over OpenSSL: SHA-256, HMAC-SHA-256, RS256 (RSASSA-PKCS1-v1_5 with
// SHA-256), lower-case hex, standard and URL-safe Base64, and the
// percent-encoding rules of the cloud REST APIs.
//
// All functions are pure and safe from any thread. Key material passed in
// is never copied into an error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velkor::storage {

// Raw 32-byte digests.
std::string sha256(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);

std::string hex_lower(std::string_view bytes);
std::string sha256_hex(std::string_view data);

// Standard Base64 with padding and its decoder (nullopt on malformed or
// non-canonical input): core/base64.h over byte strings.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe Base64 without padding, as JSON Web Tokens use.
std::string base64url_encode(std::string_view bytes);

// Signs `data` with the RSA private key in PEM text `pem_key` (PKCS#8 or
// PKCS#1) using RS256. The error says what failed, never the key.
core::Result<std::string, std::string> rs256_sign(std::string_view pem_key, std::string_view data);

// Percent-encodes every byte but the RFC 3986 unreserved characters
// (A-Z a-z 0-9 - _ . ~); "/" is kept as is when `keep_slash`.
std::string uri_encode(std::string_view text, bool keep_slash = false);

// Decodes %XX escapes (and nothing else); malformed escapes stay literal.
std::string uri_decode(std::string_view text);

}  // namespace velkor::storage
