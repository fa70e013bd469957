// File: storage/store/cloud_support.h
//
// Pieces that the S3, GCS and Azure back ends share: turning an HTTP
// outcome into a StoreError of the right kind, removing secrets from error
// texts, timestamps of the REST APIs, the HTTP Range header of a GetRange,
// and the reading of a ranged response.
//
// Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/store/http_client.h"
#include "storage/store/object_store.h"

namespace velkor::storage {

// Texts that must never reach an error message: keys, tokens, signatures.
// redact() replaces every occurrence of each with "***".
class SecretList {
 public:
  void add(std::string_view secret);
  std::string redact(std::string text) const;

 private:
  std::vector<std::string> secrets_;
};

// What a request was doing, which decides how a status maps to a kind.
enum class RequestKind : unsigned char { kRead, kCreate, kUpdate, kOther };

// The error of a non-success response for object `path` of back end
// `store`: 404 -> not-found (a precondition failure for a conditional
// update), 412 -> already-exists for a create, precondition otherwise,
// 409 -> already-exists for a create (a concurrent conditional write),
// 304 -> not-modified, anything else generic. `detail` is the service's
// error code and message, already free of secrets.
StoreError status_error(std::string_view store, std::string_view path, RequestKind kind, long status,
                        std::string_view detail);

// The generic error of a transport failure.
StoreError transport_error(std::string_view store, const HttpTransportError& error,
                           const SecretList& secrets);

// RFC 1123 date of an HTTP header ("Sun, 06 Nov 1994 08:49:37 GMT").
std::chrono::system_clock::time_point parse_http_date(std::string_view text);
// RFC 3339 timestamp of a JSON or XML listing ("2024-01-02T03:04:05.678Z"),
// read by core/rfc3339.h. Both return the epoch for text they cannot read.
std::chrono::system_clock::time_point parse_rfc3339(std::string_view text);

// Strips the surrounding double quotes of an entity tag, if any.
std::string unquote_etag(std::string_view etag);

// The value of a Range header ("bytes=2-4", "bytes=7-", "bytes=-3") for a
// range that can be expressed as one, or nullopt for an empty bounded range
// (start == end), which HTTP cannot express.
std::optional<std::string> range_header(const GetRange& range, bool suffix_supported);

// The total object size from a Content-Range header ("bytes 2-4/10").
std::optional<uint64_t> content_range_total(std::string_view value);
std::optional<uint64_t> content_range_start(std::string_view value);

}  // namespace velkor::storage

namespace velkor::storage {

// One fetch of a (possibly ranged) GET: the result as the server sent it
// (meta.size the whole object's size, range_start the first byte sent), or
// `unsatisfiable` when the server answered 416.
struct FetchOutcome {
  GetResult result;
  bool unsatisfiable = false;
};

// Resolves a ranged get on top of a back end's `head` and `fetch` (which
// sends a GET with the given Range header value). Ranges HTTP cannot
// express (empty ones, suffixes where `suffix_supported` is false) and
// unsatisfiable ones fall back on a head and the shared range rules, so
// every back end answers every range alike.
template <class HeadFn, class FetchFn>
StoreResult<GetResult> ranged_get(const GetRange& range, bool suffix_supported, std::string_view store,
                                  const HeadFn& head, const FetchFn& fetch);

// A get (head, ranged or whole) from a back end whose HEAD and GET answers
// carry the object's metadata in headers (S3, Azure). `send(method,
// headers)` sends a HEAD or GET for the object with those headers,
// `error_of(response)` is the error of a non-success read and
// `meta_of(response)` reads the metadata. `conditions` go on every request;
// a range is asked for in header `range_header_name`.
template <class SendFn, class ErrorFn, class MetaFn>
StoreResult<GetResult> header_described_get(const GetOptions& options, const HttpHeaders& conditions,
                                            std::string_view range_header_name, bool suffix_supported,
                                            std::string_view store, const SendFn& send,
                                            const ErrorFn& error_of, const MetaFn& meta_of);

// Cuts a whole-object response down to `range`.
StoreResult<GetResult> slice_whole(GetResult whole, const GetRange& range, std::string_view store);

}  // namespace velkor::storage

#include "storage/store/store_support.h"

namespace velkor::storage {

template <class HeadFn, class FetchFn>
StoreResult<GetResult> ranged_get(const GetRange& range, bool suffix_supported, std::string_view store,
                                  const HeadFn& head, const FetchFn& fetch) {
  if (auto header = range_header(range, suffix_supported)) {
    VELKOR_ASSIGN_OR_RETURN(FetchOutcome got, fetch(*header));
    if (!got.unsatisfiable) {
      if (got.result.range_start == 0 && got.result.bytes.size() == got.result.meta.size) {
        return slice_whole(std::move(got.result), range, store);
      }
      return std::move(got.result);
    }
  }
  VELKOR_ASSIGN_OR_RETURN(ObjectMeta meta, head());
  VELKOR_ASSIGN_OR_RETURN(auto span, resolve_range(range, meta.size, store));
  if (span.first == span.second) return GetResult{std::move(meta), span.first, std::string()};
  VELKOR_ASSIGN_OR_RETURN(FetchOutcome got,
                          fetch(*range_header(GetRange::bounded(span.first, span.second), true)));
  if (got.unsatisfiable) {
    return core::Err(StoreError::generic(std::string(store), "object changed while it was read"));
  }
  if (got.result.range_start == 0 && got.result.bytes.size() == got.result.meta.size) {
    return slice_whole(std::move(got.result), range, store);
  }
  return std::move(got.result);
}

template <class SendFn, class ErrorFn, class MetaFn>
StoreResult<GetResult> header_described_get(const GetOptions& options, const HttpHeaders& conditions,
                                            std::string_view range_header_name, bool suffix_supported,
                                            std::string_view store, const SendFn& send,
                                            const ErrorFn& error_of, const MetaFn& meta_of) {
  auto success = [](const HttpResponse& response) { return response.status >= 200 && response.status < 300; };
  auto head = [&]() -> StoreResult<ObjectMeta> {
    VELKOR_ASSIGN_OR_RETURN(HttpResponse response, send("HEAD", conditions));
    if (!success(response)) return core::Err(error_of(response));
    return meta_of(response);
  };
  auto fetch = [&](const std::optional<std::string>& range) -> StoreResult<FetchOutcome> {
    HttpHeaders headers = conditions;
    if (range) headers.emplace_back(std::string(range_header_name), *range);
    VELKOR_ASSIGN_OR_RETURN(HttpResponse response, send("GET", headers));
    if (response.status == 416) return FetchOutcome{{}, true};
    if (!success(response)) return core::Err(error_of(response));
    FetchOutcome out;
    out.result.meta = meta_of(response);
    if (auto content_range = response.header("content-range"); content_range && response.status == 206) {
      out.result.range_start = content_range_start(*content_range).value_or(0);
    }
    out.result.bytes = std::move(response.body);
    return out;
  };

  if (options.head) {
    VELKOR_ASSIGN_OR_RETURN(ObjectMeta meta, head());
    return GetResult{std::move(meta), 0, std::string()};
  }
  if (options.range) return ranged_get(*options.range, suffix_supported, store, head, fetch);
  VELKOR_ASSIGN_OR_RETURN(FetchOutcome whole, fetch(std::nullopt));
  return std::move(whole.result);
}

}  // namespace velkor::storage

namespace velkor::storage {

// A service endpoint split for request building and signing:
// "http://127.0.0.1:9000/base" -> scheme "http", authority
// "127.0.0.1:9000" (the Host header), base_path "/base" (no trailing "/").
struct Endpoint {
  std::string scheme;
  std::string authority;
  std::string base_path;

  std::string origin() const { return scheme + "://" + authority; }
};

// Parses an endpoint URL; the error names what is wrong (never a secret,
// since endpoints hold none). Plain http requires `allow_http`.
core::Result<Endpoint, std::string> parse_endpoint(std::string_view url, bool allow_http);

// The text of a query string from decoded pairs, each key and value
// percent-encoded.
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace velkor::storage
