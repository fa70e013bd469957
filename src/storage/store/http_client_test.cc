// The HTTP layer against small servers on loopback: a scripted plain HTTP
// server for retries and deadlines, and a TLS server with a self-signed
// certificate for verification.
#include "storage/store/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "storage/store/loopback_server.h"
#include "storage/store/request_deadline.h"

namespace velkor::storage {
namespace {

using testing::LoopbackServer;
using testing::ScriptedServer;

using namespace std::chrono_literals;

HttpClientOptions fast_retries(int max_retries) {
  HttpClientOptions options;
  options.allow_http = true;
  options.retry.max_retries = max_retries;
  options.retry.initial_backoff = 1ms;
  options.retry.max_backoff = 5ms;
  return options;
}

TEST(HttpClient, RetriesTransientStatusesThenSucceeds) {
  ScriptedServer server({"503 Service Unavailable", "429 Too Many Requests", "200 OK"});
  HttpClient client(fast_retries(4));
  auto response = client.send(HttpRequest{"GET", server.url(), {}, {}, false});
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "body2");
  EXPECT_EQ(response->header("x-test"), "yes");
  EXPECT_EQ(server.requests(), 3);
}

TEST(HttpClient, RetryCountIsBoundedAndClientErrorsAreFinal) {
  struct Case {
    std::string status;
    int max_retries;
    long expected_status;
    int expected_requests;
  };
  for (const Case& c : {Case{"500 Internal Server Error", 2, 500, 3}, Case{"404 Not Found", 5, 404, 1},
                        Case{"412 Precondition Failed", 5, 412, 1}, Case{"409 Conflict", 5, 409, 1}}) {
    ScriptedServer server({c.status});
    HttpClient client(fast_retries(c.max_retries));
    auto response = client.send(HttpRequest{"GET", server.url(), {}, {}, false});
    ASSERT_TRUE(response.ok());
    EXPECT_EQ(response->status, c.expected_status) << c.status;
    EXPECT_EQ(server.requests(), c.expected_requests) << c.status;
  }
}

TEST(HttpClient, DeadlineCutsRetriesShort) {
  ScriptedServer server({"503 Service Unavailable"});
  HttpClientOptions options = fast_retries(10);
  options.retry.initial_backoff = 400ms;
  options.retry.max_backoff = 400ms;
  HttpClient client(options);
  auto start = std::chrono::steady_clock::now();
  auto response = client.send(HttpRequest{"GET", server.url(), {}, {}, false}, start + 150ms);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 350ms);

  auto late = client.send(HttpRequest{"GET", server.url(), {}, {}, false}, start - 1ms);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "deadline exceeded before the request was sent");
}

TEST(HttpClient, DeadlineScopeOfTheCallerHolds) {
  ScriptedServer server({"503 Service Unavailable"});
  HttpClientOptions options = fast_retries(10);
  options.retry.initial_backoff = 400ms;
  options.retry.max_backoff = 400ms;
  HttpClient client(options);
  auto start = std::chrono::steady_clock::now();
  {
    DeadlineScope outer(start + 150ms);
    DeadlineScope inner(start + std::chrono::hours(1));  // cannot extend the outer one
    EXPECT_EQ(current_request_deadline(), start + 150ms);
    auto response = client.send(HttpRequest{"GET", server.url(), {}, {}, false});
    ASSERT_TRUE(response.ok());
    EXPECT_EQ(response->status, 503);
  }
  EXPECT_EQ(server.requests(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 350ms);
  EXPECT_EQ(current_request_deadline(), std::nullopt);
}

TEST(HttpClient, SendsBodiesWithExactLengthAndOnlyGivenHeaders) {
  ScriptedServer server({"200 OK"});
  HttpClient client(fast_retries(0));
  ASSERT_TRUE(client.send(HttpRequest{"PUT", server.url(), {{"X-Custom", "v"}}, "hello", true}).ok());
  std::string request = server.last_request();
  EXPECT_EQ(request.rfind("PUT /x HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Content-Length: 5\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("X-Custom: v\r\n"), std::string::npos);
  EXPECT_EQ(request.find("Expect:"), std::string::npos);
  EXPECT_EQ(request.find("Content-Type:"), std::string::npos);
  EXPECT_EQ(request.substr(request.size() - 5), "hello");

  // An empty body still says so: stores refuse a PUT without a length.
  ASSERT_TRUE(client.send(HttpRequest{"PUT", server.url(), {}, {}, true}).ok());
  EXPECT_NE(server.last_request().find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(HttpClient, PlainHttpNeedsAllowHttp) {
  ScriptedServer server({"200 OK"});
  HttpClient client(HttpClientOptions{});
  auto response = client.send(HttpRequest{"GET", server.url(), {}, {}, false});
  ASSERT_FALSE(response.ok());
  EXPECT_FALSE(response.error().transient);
  EXPECT_EQ(server.requests(), 0);
}

TEST(HttpClient, RefusesAnUntrustedCertificateWithoutRetrying) {
  // A self-signed certificate for 127.0.0.1: no system root vouches for it.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  {
    LoopbackServer server([ctx](int fd) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        SSL_write(ssl, reply, sizeof reply - 1);
      }
      SSL_free(ssl);
    });
    HttpClient client(fast_retries(3));
    auto response = client.send(
        HttpRequest{"GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/x", {}, {}, false});
    ASSERT_FALSE(response.ok());
    EXPECT_FALSE(response.error().transient) << response.error().message;
    EXPECT_NE(response.error().message.find("certificate"), std::string::npos) << response.error().message;
    EXPECT_EQ(server.connections(), 1);
  }
  SSL_CTX_free(ctx);
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace
}  // namespace velkor::storage
