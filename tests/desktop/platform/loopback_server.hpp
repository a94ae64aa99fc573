// A tiny HTTP server on 127.0.0.1 (or another local address) for desktop tests: fixed pages by path, every request
// recorded (method, target, Cookie header). One connection at a time, Connection: close.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brisel::test {

// Serves canned HTML and redirects from a background thread and keeps a list of the requests it
// has parsed. The constructor binds, listens and starts the thread, so the origin is known as soon
// as the object exists. The thread accepts one client at a time, reads its head, looks the path up
// and closes the connection. Test code fills the page tables and reads the requests from its own
// thread, so one mutex guards both. The destructor stops the thread before it closes the socket.
struct HttpRequest {
  std::string method;
  // As the client sent it, query included: the lookup strips the query only from its own copy.
  std::string target;
  // Empty when the request had no Cookie header.
  std::string cookie;
};

// This machine's first IPv4 address that is not a loopback one, if it has any. WebKit sends
// fetch metadata only to secure and loopback origins: a plain-http page elsewhere gets none.
inline std::optional<std::string> non_loopback_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    // An interface can be listed without an address, so the null test must come before the family
    // is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  // The text was copied into a string, so it outlives the freed list. Empty when no interface
  // qualified.
  return found;
}

class LoopbackServer {
 public:
  explicit LoopbackServer(const std::string& address = "127.0.0.1") : address_(address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    // Port 0 lets the kernel pick a free port, so several servers can run side by side;
    // getsockname then tells which one it was.
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    // Started last: the thread uses the listening socket and the members, which are all
    // initialised by now. A client that connects before the first accept waits in the backlog.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread holds this object's address, so the object must stay where it is.
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    // The order matters: serve() sees the flag, join waits for a request still being handled, and
    // only then is the descriptor closed.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  // Has no trailing slash, so callers append a path that starts with one.
  [[nodiscard]] std::string origin() const { return "http://" + address_ + ":" + std::to_string(port_); }

  // A page for a path (without query); unknown paths get fallback_ (404 when empty).
  void page(const std::string& path, std::string html) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(html);
  }
  // A 302 to the location for a path.
  void redirect(const std::string& path, std::string location) {
    std::lock_guard lock(mutex_);
    redirects_[path] = std::move(location);
  }
  void fallback(std::string html) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(html);
  }

  // Returns a copy, so the caller can walk it while the thread goes on recording.
  [[nodiscard]] std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Targets of requests whose path starts with the prefix (beacons: "/log?...").
  [[nodiscard]] std::vector<std::string> targets(const std::string& prefix) const {
    std::vector<std::string> out;
    // requests() takes the lock itself; holding the mutex here as well would deadlock, as it is
    // not recursive.
    for (const auto& r : requests())
      if (r.target.rfind(prefix, 0) == 0) out.push_back(r.target);
    return out;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout lets an idle loop look at stop_ again.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      handle(client);
      ::close(client);
    }
  }

  // The name must be given in lower case, since only the received key is lowered. The search
  // starts after the first line break, which skips the request line; the first match wins.
  static std::string header_value(const std::string& head, const std::string& name) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      const std::size_t colon = head.find(':', pos);
      const std::size_t end = head.find("\r\n", pos);
      // A line without a colon finds one in a later line, past its own end, and is skipped.
      if (colon == std::string::npos || end == std::string::npos || colon > end) continue;
      std::string key = head.substr(pos, colon - pos);
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == name) {
        std::string value = head.substr(colon + 1, end - colon - 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        return value;
      }
    }
    return {};
  }

  void handle(int client) {
    std::string data;
    char buffer[4096];
    // One limit of two seconds covers head and body together, so a stalled client cannot hold the
    // thread for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (data.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t head_end = data.find("\r\n\r\n");
    if (head_end == std::string::npos) return;
    // Keeps the line break of the last header, which header_value needs to find that line's end.
    const std::string head = data.substr(0, head_end + 2);
    HttpRequest request;
    const std::size_t sp1 = head.find(' ');
    const std::size_t sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    request.method = head.substr(0, sp1);
    request.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    request.cookie = header_value(head, "cookie");
    // Drain a small body so the client sees a clean answer.
    const std::string length = header_value(head, "content-length");
    std::size_t want = length.empty() ? 0 : std::stoul(length);
    // Body bytes that came with the head: 100 bytes read with head_end at 80 leave 16.
    std::size_t have = data.size() - head_end - 4;
    while (have < want && std::chrono::steady_clock::now() < deadline) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }

    std::string path = request.target.substr(0, request.target.find('?'));
    std::string status = "200 OK";
    std::string body;
    std::string extra_headers;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer goes out, so a client that has its answer finds its request
      // listed.
      requests_.push_back(request);
      auto it = pages_.find(path);
      // A redirect wins over a page set for the same path.
      if (auto r = redirects_.find(path); r != redirects_.end()) {
        status = "302 Found";
        extra_headers = "Location: " + r->second + "\r\n";
      } else if (it != pages_.end()) {
        body = it->second;
      } else if (!fallback_.empty() && request.method == "GET" && path != "/log") {
        body = fallback_;
      } else {
        status = request.method == "GET" ? "404 Not Found" : "204 No Content";
      }
    }
    std::string response = "HTTP/1.1 " + status + "\r\n" + extra_headers +
                           "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < response.size()) {
      // A client that has gone away gives an error here instead of a SIGPIPE that would end the
      // test process. A send may take only part, hence the loop.
      const ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }

  std::string address_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards the two maps, fallback_ and requests_. The address, descriptor and port are set before
  // the thread starts and need no lock.
  mutable std::mutex mutex_;
  std::map<std::string, std::string> pages_;
  std::map<std::string, std::string> redirects_;
  std::string fallback_;
  std::vector<HttpRequest> requests_;
};

}  // namespace brisel::test
