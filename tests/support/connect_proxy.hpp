// A small HTTP proxy on loopback that opens CONNECT tunnels, as a company's proxy does: it
// resolves names from its own table (so a name the test machine cannot resolve is reachable
// only through it), can demand credentials, and records every CONNECT it was asked for.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brisel::test {

// Runs a one-process CONNECT proxy on its own threads: one accepts clients, and each client gets
// another that reads the request head, records it, checks credentials, connects upstream and then
// copies bytes both ways. Each blocking poll also watches the read end of one stop pipe, which is
// how the destructor ends them all. The mutex guards the recorded requests and the list of client
// threads, the state shared between threads that changes while they run.
class ConnectProxy {
 public:
  struct Options {
    // Host names (as in the CONNECT line) and the IPv4 addresses they stand for; a name
    // missing here is used as written.
    std::map<std::string, std::string> hosts;
    // The whole "Proxy-Authorization" value it demands (407 without it).
    std::optional<std::string> authorization;
  };

  struct Request {
    std::string target;  // "host:port"
    std::string authorization;
  };

  // The zero port lets the kernel pick a free one, which getsockname reads back. If any socket
  // step fails, port() stays 0 and no thread starts.
  explicit ConnectProxy(Options options = {}) : options_(std::move(options)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    // The pipe must exist before the accept thread, whose first poll already watches it.
    if (::pipe2(stop_.data(), O_CLOEXEC) != 0) return;
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~ConnectProxy() {
    // Nobody reads this byte, so the pipe stays readable and wakes every polling thread, not just
    // one.
    if (stop_[1] >= 0) (void)::write(stop_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> tunnels;
    {
      // With the accept thread joined, no thread can be added any more. The joins happen outside
      // the lock because a client thread may still need it to record its request.
      std::lock_guard lock(mutex_);
      tunnels.swap(tunnels_);
    }
    for (auto& t : tunnels) t.join();
    // Closed only after the joins, so no thread polls a descriptor number that has been reused.
    for (const int fd : {listener_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }

  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Counts recorded requests with exactly this "host:port", including those answered 407 or 502.
  [[nodiscard]] std::size_t tunnels_to(const std::string& target) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.target == target ? 1 : 0;
    return n;
  }

 private:
  // Blocks without a timeout. False means fd has an event, possibly a hangup, which the caller's
  // next call on it reveals; a failed poll counts as stopping.
  bool stopping(int fd, short events) const {
    std::array<pollfd, 2> fds{pollfd{fd, events, 0}, pollfd{stop_[0], POLLIN, 0}};
    return ::poll(fds.data(), fds.size(), -1) < 0 || fds[1].revents != 0;
  }

  void accept_loop() {
    for (;;) {
      if (stopping(listener_, POLLIN)) return;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      tunnels_.emplace_back([this, client] {
        serve(client);
        ::close(client);
      });
    }
  }

  // The leading line break ties the match to the start of a header line; the 4 is that break plus
  // ": ". Gives an empty string when the header is absent.
  static std::string header(const std::string& head, const std::string& name) {
    const auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto start = at + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
  }

  void serve(int client) {
    std::string head;
    char byte = 0;
    // Byte by byte: nothing after the request's head may be taken from the tunnel.
    while (head.size() < 8192 && !head.ends_with("\r\n\r\n")) {
      if (stopping(client, POLLIN) || ::read(client, &byte, 1) != 1) return;
      head.push_back(byte);
    }
    // For "CONNECT host:443 HTTP/1.1" the spaces are at 7 and 16, so the target is the 8
    // characters from 8, "host:443".
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    if (head.rfind("CONNECT ", 0) != 0 || second_space == std::string::npos) {
      reply(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    Request request{head.substr(first_space + 1, second_space - first_space - 1), header(head, "Proxy-Authorization")};
    {
      // Recorded before the credentials check, so refused requests show up too.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (options_.authorization && request.authorization != *options_.authorization) {
      reply(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n");
      return;
    }
    const auto colon = request.target.rfind(':');
    std::string host = request.target.substr(0, colon);
    // inet_pton does no name lookup, so a name that is neither mapped nor a dotted IPv4 address
    // ends in 502.
    if (const auto mapped = options_.hosts.find(host); mapped != options_.hosts.end()) host = mapped->second;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(request.target.substr(colon + 1))));
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
        ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(upstream);
      reply(client, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
      return;
    }
    // Sent before relaying starts, so no upstream byte can precede the reply.
    reply(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    relay(client, upstream);
    ::close(upstream);
  }

  // MSG_NOSIGNAL keeps a vanished peer from killing the test process with SIGPIPE.
  static void reply(int fd, const std::string& text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

  // Either side closing, or a short send, ends both directions.
  void relay(int a, int b) const {
    std::array<char, 16384> buffer{};
    for (;;) {
      std::array<pollfd, 3> fds{pollfd{a, POLLIN, 0}, pollfd{b, POLLIN, 0}, pollfd{stop_[0], POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0 || fds[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        // Reading an idle side would block and stall the other direction.
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
        if (n <= 0) return;
        if (::send(fds[1 - i].fd, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  // Client threads read this without the lock, since it does not change after construction.
  Options options_;
  int listener_ = -1;
  std::array<int, 2> stop_{-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> tunnels_;
  std::vector<Request> requests_;
};

}  // namespace brisel::test
