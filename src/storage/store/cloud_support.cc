/*
 * Translates between HTTP and the store's own terms for the cloud back ends. On the way out it
 * writes Range headers, query strings and split endpoints; on the way back it reads dates, entity
 * tags and Content-Range values and maps failures to StoreError kinds. Unreadable input gives an
 * empty optional or the epoch, except that a bad endpoint gives an error text. The functions share
 * no state; a SecretList belongs to its caller and must be filled before redact is called.
 */
#include "storage/store/cloud_support.h"

#include <curl/curl.h>

#include <charconv>
#include <ctime>

#include "core/rfc3339.h"

namespace velkor::storage {

void SecretList::add(std::string_view secret) {
  // An empty secret must be kept out: find would match it at every position, and redact would
  // insert "***" without end.
  if (!secret.empty()) secrets_.emplace_back(secret);
}

std::string SecretList::redact(std::string text) const {
  for (const std::string& secret : secrets_) {
    // The search resumes after the three characters just written, so a secret made of asterisks
    // cannot match its own replacement.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

StoreError status_error(std::string_view store, std::string_view path, RequestKind kind, long status,
                        std::string_view detail) {
  std::string cause = "HTTP status " + std::to_string(status);
  if (!detail.empty()) cause += ": " + std::string(detail);
  std::string where(path);
  switch (status) {
    case 404:
      // An update expects an existing object, so its absence means the condition failed, not a
      // plain not-found.
      if (kind == RequestKind::kUpdate) return StoreError::precondition(where, cause);
      return StoreError::not_found(where, cause);
    case 409:
      if (kind == RequestKind::kCreate) return StoreError::already_exists(where, cause);
      if (kind == RequestKind::kUpdate) return StoreError::precondition(where, cause);
      // A 409 for a read or another request has no special meaning here and ends as the generic
      // error below.
      break;
    case 412:
      if (kind == RequestKind::kCreate) return StoreError::already_exists(where, cause);
      return StoreError::precondition(where, cause);
    case 304:
      return StoreError::not_modified(where, cause);
    default:
      break;
  }
  return StoreError::generic(std::string(store), "request for " + where + " failed: " + cause);
}

StoreError transport_error(std::string_view store, const HttpTransportError& error,
                           const SecretList& secrets) {
  return StoreError::generic(std::string(store), secrets.redact(error.message));
}

std::chrono::system_clock::time_point parse_http_date(std::string_view text) {
  std::string copy(text);
  time_t t = curl_getdate(copy.c_str(), nullptr);
  // curl_getdate returns -1 for text it cannot parse. Dates before 1970 are negative too and also
  // become the epoch.
  if (t < 0) return {};
  return std::chrono::system_clock::from_time_t(t);
}

std::chrono::system_clock::time_point parse_rfc3339(std::string_view text) {
  using std::chrono::system_clock;
  auto parsed = core::parse_rfc3339(text);
  if (!parsed.ok()) return {};
  // Beyond what the clock's duration holds (about 1678..2262 with
  // nanoseconds) the conversion would overflow: treat it as unreadable.
  constexpr int64_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count() - 1;
  if (parsed->seconds > kLimit || parsed->seconds < -kLimit) return {};
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(parsed->seconds) + std::chrono::nanoseconds(parsed->nanos)));
}

std::string unquote_etag(std::string_view etag) {
  // The length check stops a lone quote from counting as both the opening and the closing one. A
  // weak tag such as W/"x" does not start with a quote and is returned whole.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return std::string(etag);
}

std::optional<std::string> range_header(const GetRange& range, bool suffix_supported) {
  if (range.suffix) {
    if (!suffix_supported) return std::nullopt;
    // For a suffix, start holds the number of bytes wanted from the end: 3 gives "bytes=-3".
    return "bytes=-" + std::to_string(range.start);
  }
  if (!range.end) return "bytes=" + std::to_string(range.start) + "-";
  if (*range.end <= range.start) return std::nullopt;
  // GetRange ends before its end, while HTTP includes the last byte: 2 to 5 becomes "bytes=2-4".
  return "bytes=" + std::to_string(range.start) + "-" + std::to_string(*range.end - 1);
}

namespace {
std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits, so "", "*", "12x" and values beyond 64 bits are all refused.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}
}  // namespace

std::optional<uint64_t> content_range_total(std::string_view value) {
  size_t slash = value.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return parse_u64(value.substr(slash + 1));
}

std::optional<uint64_t> content_range_start(std::string_view value) {
  size_t space = value.find(' ');
  size_t dash = value.find('-');
  if (space == std::string_view::npos || dash == std::string_view::npos || dash < space) return std::nullopt;
  return parse_u64(value.substr(space + 1, dash - space - 1));
}

}  // namespace velkor::storage

namespace velkor::storage {

// Serves ranged_get when the server sent the whole object despite the Range header. `whole` must
// hold every byte, because the span counts from the object's start: 2 to 5 of "0123456789" leaves
// "234" and range_start 2.
StoreResult<GetResult> slice_whole(GetResult whole, const GetRange& range, std::string_view store) {
  VELKOR_ASSIGN_OR_RETURN(auto span, resolve_range(range, whole.meta.size, store));
  whole.bytes = whole.bytes.substr(span.first, span.second - span.first);
  whole.range_start = span.first;
  return whole;
}

}  // namespace velkor::storage

#include "storage/store/cloud_crypto.h"

namespace velkor::storage {

core::Result<Endpoint, std::string> parse_endpoint(std::string_view url, bool allow_http) {
  // User information, a query or a fragment could hold a secret (a pasted
  // SAS URL, say): such an endpoint is refused without being echoed.
  if (url.find_first_of("@?#") != std::string_view::npos) {
    return core::Err(std::string("endpoint must be scheme://host[:port][/path], without user, query or fragment"));
  }
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return core::Err("endpoint '" + std::string(url) + "' has no scheme");
  Endpoint out;
  out.scheme = std::string(url.substr(0, sep));
  if (out.scheme != "https" && out.scheme != "http") {
    return core::Err("endpoint '" + std::string(url) + "' must use http or https");
  }
  if (out.scheme == "http" && !allow_http) {
    return core::Err("endpoint '" + std::string(url) + "' uses plain HTTP, which is not allowed (set allow_http)");
  }
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find('/');
  out.authority = std::string(rest.substr(0, slash));
  if (out.authority.empty()) return core::Err("endpoint '" + std::string(url) + "' has no host");
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    out.base_path = std::string(path);
  }
  return out;
}

std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Pairs keep their order, which matters if the text is signed: {"a","1"}, {"b",""} gives
    // "a=1&b=".
    out += out.empty() ? "" : "&";
    out += uri_encode(key) + "=" + uri_encode(value);
  }
  return out;
}

}  // namespace velkor::storage
