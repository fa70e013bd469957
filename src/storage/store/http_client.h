// File: storage/store/http_client.h
//
// HttpClient: the small HTTP layer under the cloud object stores, over
// libcurl. HTTPS uses HTTP/2 when the server offers it (HTTP/1.1 otherwise)
// and verifies the server against the system's trusted roots; plain HTTP is
// refused unless the client was built with `allow_http` (emulators on
// loopback). Redirects are not followed.
//
// Retries: a request that fails to connect or transfer (but not a TLS
// verification failure or a refused protocol), or that is answered
// with 429 or a 5xx status, is sent again up to `max_retries` times, after
// an exponential backoff with jitter. No attempt starts, and no backoff
// sleeps, past the request's deadline (the earliest of the one given to
// send(), the thread's DeadlineScope and the policy's retry_timeout); each
// attempt's timeout is cut to the time left. Requests must therefore be idempotent or conditional, which
// every object-store request is.
//
// Secrets: the client keeps no log and turns on no verbose output; a
// transport error's text is curl's own message (host and port at most,
// never a header, a query or a body).
//
// Thread safety: send() may be called from many threads at once. Easy
// handles are pooled (guarded by mutex_) so that connections are reused.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace velkor::storage {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
using Deadline = std::chrono::steady_clock::time_point;

struct HttpRequest {
  std::string method;  // "GET", "HEAD", "PUT", "POST", "DELETE"
  std::string url;     // fully encoded
  HttpHeaders headers;
  std::string_view body;  // must outlive send()
  bool has_body = false;  // sends Content-Length (0 for an empty body)
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names in lower case, in arrival order
  std::string body;

  // The last value of header `lower_name`, if present.
  std::optional<std::string> header(std::string_view lower_name) const;
};

// A failure to get any HTTP response (connection refused, timeout, TLS).
struct HttpTransportError {
  std::string message;
  // False for failures that another attempt cannot cure: a refused
  // certificate, a disabled protocol, a malformed URL.
  bool transient = true;
};

struct RetryPolicy {
  int max_retries = 4;
  std::chrono::milliseconds initial_backoff{50};
  std::chrono::milliseconds max_backoff{2000};
  // The total time a request may take, retries included, when the caller
  // gives no earlier deadline.
  std::chrono::milliseconds retry_timeout{std::chrono::minutes(3)};
};

struct HttpClientOptions {
  bool allow_http = false;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
  RetryPolicy retry;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request`, retrying transient failures; a non-transient status
  // (2xx, 3xx, 4xx but 429) is returned as a response, not an error. The
  // last transient response is returned once retries are spent.
  core::Result<HttpResponse, HttpTransportError> send(const HttpRequest& request,
                                                      std::optional<Deadline> deadline = {}) const;

  const HttpClientOptions& options() const { return options_; }

  // Whether `status` is worth another attempt.
  static bool is_transient(long status) { return status == 429 || status >= 500; }

 private:
  struct Handle;
  std::unique_ptr<Handle> acquire() const;
  void release(std::unique_ptr<Handle> handle) const;
  core::Result<HttpResponse, HttpTransportError> attempt(Handle& handle, const HttpRequest& request,
                                                         std::chrono::milliseconds timeout) const;

  HttpClientOptions options_;
  mutable std::mutex mutex_;
  mutable std::vector<std::unique_ptr<Handle>> idle_;  // guarded by mutex_
};

}  // namespace velkor::storage
