/*
 * Wraps OpenSSL digests, HMAC and RSA signing, along with hex, Base64 and percent-encoding, as
 * functions from byte strings to byte strings. Binary results travel in std::string with an
 * explicit length, so they may contain zero bytes. The text forms are layered on the raw ones:
 * sha256_hex() runs sha256() through hex_lower(), and base64url_encode() rewrites the output of
 * base64_encode(), which calls the core codec. Nothing is kept between calls. Only rs256_sign()
 * and base64_decode() report failure to the caller.
 */
#include "storage/store/cloud_crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <cstdint>
#include <memory>
#include <span>

#include "core/base64.h"

namespace velkor::storage {
namespace {

// This deleter and the two below let unique_ptr release the OpenSSL objects on every return path
// of rs256_sign().
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Returns 0 to 15, or -1 for a character that is not a hex digit, which uri_decode() uses to leave
// a broken escape alone. Both cases are accepted: 'c' and 'C' give 12.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string sha256(std::string_view data) {
  // The buffer fits the largest digest OpenSSL has; len then says how many bytes were written, 32
  // for SHA-256.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC() takes the key length as an int, so the key size must fit in one. The key is raw bytes;
  // a Base64 key has to be decoded first.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable is unsigned so that bytes from 0x80 up do not become negative indexes. 0xAF
  // gives "af".
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

namespace {
std::span<const uint8_t> as_bytes(std::string_view text) {
  // The span refers to the caller's memory without copying, so it must not outlive `text`.
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
}  // namespace

std::string base64_encode(std::string_view bytes) { return core::base64_encode(as_bytes(bytes)); }

std::optional<std::string> base64_decode(std::string_view text) {
  auto bytes = core::base64_decode(text);
  if (!bytes.ok()) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::string base64url_encode(std::string_view bytes) {
  // Starts from the padded standard form, then drops the padding and swaps the two characters that
  // are special in URLs. The bytes FB FF encode to "+/8=" and end up as "-_8".
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

core::Result<std::string, std::string> rs256_sign(std::string_view pem_key, std::string_view data) {
  // The BIO reads pem_key in place, so the view must stay valid until the key has been parsed.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem_key.data(), static_cast<int>(pem_key.size())));
  if (!bio) return core::Err(std::string("cannot read the private key"));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return core::Err(std::string("the private key is not a PEM RSA key"));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  size_t sig_len = 0;
  // Passing a null output buffer signs nothing and only sets sig_len to the largest size the
  // signature can have, which sizes the string below.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &sig_len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return core::Err(std::string("cannot sign with the private key"));
  }
  std::string sig(sig_len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return core::Err(std::string("cannot sign with the private key"));
  }
  // The second call stores the actual length in sig_len, which may be below the bound.
  sig.resize(sig_len);
  return sig;
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // The ranges are spelled out, so the result does not depend on the locale as isalnum() would.
    // Everything else is escaped byte by byte: "=" becomes "%3D" and a two-byte UTF-8 character
    // becomes two escapes.
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

std::string uri_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%" or "%2" at the end is copied as is. "%41%zz"
    // decodes to "A%zz": the first escape is 4 * 16 + 1 = 65, the second has no hex digits.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace velkor::storage
