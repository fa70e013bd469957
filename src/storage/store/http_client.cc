#include "storage/store/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <thread>

#include "storage/store/request_deadline.h"

namespace velkor::storage {
namespace {

constexpr size_t kMaxIdleHandles = 16;

// libcurl wants one global initialisation before the first handle; doing it
// once per process here keeps the callers free of it.
void ensure_curl_initialised() {
  static const bool kInitialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)kInitialised;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<HttpHeaders*>(user);
  std::string_view line(data, size * count);
  // A new status line (after a 100 Continue) starts a fresh header block.
  if (line.rfind("HTTP/", 0) == 0) headers->clear();
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    headers->emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

std::chrono::milliseconds backoff_for(const RetryPolicy& policy, int retry) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  auto base = policy.initial_backoff * (1LL << std::min(retry, 20));
  base = std::min<std::chrono::milliseconds>(base, policy.max_backoff);
  std::uniform_int_distribution<long long> jitter(base.count() / 2, std::max<long long>(base.count(), 1));
  return std::chrono::milliseconds(jitter(rng));
}

}  // namespace

struct HttpClient::Handle {
  Handle() : curl(curl_easy_init()) {}
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  CURL* curl;
};

std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (it->first == lower_name) return it->second;
  }
  return std::nullopt;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  ensure_curl_initialised();
}

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Handle> HttpClient::acquire() const {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  return std::make_unique<Handle>();
}

void HttpClient::release(std::unique_ptr<Handle> handle) const {
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
}

core::Result<HttpResponse, HttpTransportError> HttpClient::attempt(
    Handle& handle, const HttpRequest& request, std::chrono::milliseconds timeout) const {
  CURL* curl = handle.curl;
  if (!curl) return core::Err(HttpTransportError{"cannot create an HTTP handle"});
  // Reset keeps the connection cache, so pooled handles reuse connections.
  curl_easy_reset(curl);
  HttpResponse response;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistFree> header_list;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next) {
      (void)header_list.release();
      header_list.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
  // curl would otherwise add its own defaults, which signatures do not cover.
  add_header("Expect:");
  if (request.has_body) {
    bool has_type = std::any_of(request.headers.begin(), request.headers.end(),
                                [](const auto& h) { return lower(h.first) == "content-type"; });
    if (!has_type) add_header("Content-Type:");
  }

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, options_.allow_http ? "http,https" : "https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(options_.connect_timeout, timeout).count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.has_body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
  }

  CURLcode code = curl_easy_perform(curl);
  // Never leave pointers into this frame in a pooled handle.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  if (code != CURLE_OK) {
    std::string message = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    bool transient = code != CURLE_PEER_FAILED_VERIFICATION && code != CURLE_SSL_CACERT_BADFILE &&
                     code != CURLE_SSL_CERTPROBLEM && code != CURLE_UNSUPPORTED_PROTOCOL &&
                     code != CURLE_URL_MALFORMAT && code != CURLE_SSL_ISSUER_ERROR;
    return core::Err(HttpTransportError{std::move(message), transient});
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

core::Result<HttpResponse, HttpTransportError> HttpClient::send(const HttpRequest& request,
                                                                std::optional<Deadline> deadline) const {
  using Clock = std::chrono::steady_clock;
  const Deadline own_deadline = Clock::now() + options_.retry.retry_timeout;
  Deadline end = deadline ? std::min(*deadline, own_deadline) : own_deadline;
  if (auto scoped = current_request_deadline()) end = std::min(end, *scoped);

  for (int retry = 0;; ++retry) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return core::Err(HttpTransportError{"deadline exceeded before the request was sent"});
    auto timeout = std::min(options_.request_timeout, left);
    auto handle = acquire();
    auto result = attempt(*handle, request, timeout);
    if (result.ok()) release(std::move(handle));  // a failed handle may hold a broken connection

    bool transient = result.ok() ? is_transient(result->status) : result.error().transient;
    if (!transient || retry >= options_.retry.max_retries) return result;
    auto pause = backoff_for(options_.retry, retry);
    if (Clock::now() + pause >= end) return result;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace velkor::storage
