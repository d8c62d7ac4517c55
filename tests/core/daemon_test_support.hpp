#pragma once

// Stand-ins for the daemon on the loopback address: a real HTTP server that records what it was
// sent, and a raw socket server for answers no HTTP server would give.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/client.hpp"
#include "product.hpp"
#include "scratch_env_cli.hpp"

namespace corvanta::testing {

struct Recorded {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;
  int remote_port = 0;

  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// An httplib server on an ephemeral loopback port. Handlers are added before start().
class TestServer {
 public:
  TestServer() {
    // Overlapping slow calls must not queue behind each other in the server.
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  }
  ~TestServer() { stop(); }

  void start() {
    port = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    // stop() is only heard once the loop runs.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  void record(const httplib::Request& request) {
    // Where suites share one network (no namespace of their own, see tests/CMakeLists.txt), a
    // development daemon's service discovery visits every loopback listener: its probes are
    // not the core's calls.
    if (request.get_header_value("User-Agent") == "corvanta-daemon") return;
    std::lock_guard lock(mutex_);
    requests_.push_back(
        {request.method, request.target, request.headers, request.body, request.remote_port});
  }
  std::vector<Recorded> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  httplib::Server server;
  int port = 0;

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Recorded> requests_;
};

// A listening loopback socket that answers every connection with fixed bytes and then keeps it
// open until stopped, or that never accepts at all.
class RawServer {
 public:
  enum class Mode { NeverAccept, AnswerAndHold, AnswerAndClose };

  RawServer(Mode mode, std::string answer) : mode_(mode), answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    if (mode_ != Mode::NeverAccept) thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  int port = 0;

 private:
  bool wait_readable(int fd) {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    std::vector<int> held;
    while (wait_readable(listener_)) {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      // Take the request head first so that the client is reading when the answer comes.
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && wait_readable(connection)) {
        ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      ::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      if (mode_ == Mode::AnswerAndClose) {
        ::close(connection);
      } else {
        held.push_back(connection);
      }
    }
    for (int fd : held) ::close(fd);
  }

  Mode mode_;
  std::string answer_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A loopback port that nothing listens on.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A home folder holding the per-user token, set as HOME, and an endpoint whose production token
// file sits in the same scratch folder (absent until a test writes it).
class TokenHome {
 public:
  explicit TokenHome(const std::string& user_token = "user-token\n")
      : home_env_("HOME", folder.path().string()) {
    write_file(folder / product::kUserTokenFile, user_token, 0600);
  }
  daemon::Endpoint endpoint(const std::string& base_url) const {
    // The stand-in daemon is this test program: a run as a plain user trusts its own listener.
    return {base_url, folder / "production-api-token", "core_tests"};
  }
  fs::path production_file() const { return folder / "production-api-token"; }
  fs::path user_file() const { return folder / product::kUserTokenFile; }

  TempFolder folder;

 private:
  ScopedEnv home_env_;
};

inline const std::string kConnectPrefix =
    "无法连接 daemon（" + std::string(product::kDaemonAddress) + "）：";
inline constexpr const char* kConnectSuffix = "。请确认 corvanta-daemon 已启动";
inline constexpr const char* kInvalidJsonPrefix = "daemon 响应不是合法 JSON：";

}  // namespace corvanta::testing
