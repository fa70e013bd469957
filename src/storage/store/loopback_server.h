// File: storage/store/loopback_server.h  (test support, header only)
//
// Tiny servers on a loopback port for the HTTP tests: LoopbackServer hands
// each accepted connection to a function, one at a time, until destroyed;
// ScriptedServer answers the i-th request with the i-th scripted reply
// (the last one repeats) and keeps the text of the last request.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkor::storage::testing {

// Accepts connections one at a time on a loopback port and hands each to
// `serve`, until destroyed.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_fd_, 16);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      serve_(fd);
      close(fd);
    }
  }

  std::function<void(int)> serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Answers the i-th request with responses[i] (the last one repeats) and
// keeps the text of the last request.
struct Reply {
  std::string status;  // "200 OK"
  std::string body;    // empty: "body<i>"
};

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> statuses) : server_([this](int fd) { answer(fd); }) {
    for (std::string& s : statuses) replies_.push_back(Reply{std::move(s), ""});
  }
  explicit ScriptedServer(std::vector<Reply> replies)
      : replies_(std::move(replies)), server_([this](int fd) { answer(fd); }) {}
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/x"; }
  int requests() const { return server_.connections(); }
  std::string last_request() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  void answer(int fd) {
    std::string request;
    char buffer[4096];
    size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
      header_end = request.find("\r\n\r\n");
    }
    size_t length = 0;
    if (size_t at = request.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(request.substr(at + 16));
    }
    while (request.size() < header_end + 4 + length) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      last_ = request;
    }
    size_t index = std::min(served_++, replies_.size() - 1);
    std::string body = replies_[index].body.empty() ? "body" + std::to_string(index) : replies_[index].body;
    std::string response = "HTTP/1.1 " + replies_[index].status + "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nX-Test: yes\r\nConnection: close\r\n\r\n" + body;
    (void)!write(fd, response.data(), response.size());
  }

  std::vector<Reply> replies_;
  size_t served_ = 0;
  std::mutex mutex_;
  std::string last_;
  LoopbackServer server_;  // last: it serves until destroyed first
};

}  // namespace velkor::storage::testing
