/*
 * Answers navigation questions from other processes of the same user over a Unix stream socket.
 * The static start function makes the listening socket, and the main loop then drives everything
 * through watches that carry a raw pointer to the host. Each accepted client gets its own buffer,
 * from which whole length-prefixed questions are cut, put to the judge and answered on the same
 * socket. A read that ends or fails leads to the client's watch, descriptor and map entry going
 * together.
 */
#include "platform/gtk/navigation_guard_host.hpp"

#include <glib-unix.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/gtk/navigation_guard_protocol.hpp"
#include "support/guarded.hpp"

namespace brisel::platform::gtk {

namespace {

// Gives two hex digits per byte, so 16 bytes make 32 characters. Any failure of the random source
// gives an empty string, which start takes as a reason to give up.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t have = 0;
  while (have < bytes) {
    const ssize_t n = ::getrandom(raw.data() + have, bytes - have, 0);
    if (n <= 0) return {};
    have += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : raw) {
    // A plain char may be negative, and its shifted value would then index outside the table.
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

// Only processes of this user may put questions: WebKit's web processes run as the user.
bool same_user(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid();
}

// Puts a four-byte length, lowest byte first, before the payload: 300 bytes give 2C 01 00 00.
// read_client expects the same layout.
std::string frame(std::string_view payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  std::string out(4, '\0');
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  out.append(payload);
  return out;
}

}  // namespace

struct NavigationGuardHost::Callbacks {
  static gboolean listener(gint, GIOCondition, gpointer data) {
    static_cast<NavigationGuardHost*>(data)->accept_clients();
    return G_SOURCE_CONTINUE;
  }
  static gboolean client(gint fd, GIOCondition condition, gpointer data) {
    auto* host = static_cast<NavigationGuardHost*>(data);
    auto it = host->clients_.find(fd);
    if (it == host->clients_.end()) return G_SOURCE_REMOVE;
    // A hang-up or error without readable data ends the client at once.
    const bool keep = (condition & G_IO_IN) != 0 ? host->read_client(it->second) : false;
    if (keep) return G_SOURCE_CONTINUE;
    // Removing the source from inside its own callback: G_SOURCE_REMOVE does it.
    it->second.source = 0;
    host->drop(fd);
    return G_SOURCE_REMOVE;
  }
};

std::unique_ptr<NavigationGuardHost> NavigationGuardHost::start(Judge judge) {
  const std::string suffix = random_hex(16);
  if (suffix.empty()) return nullptr;
  const std::string address = "brisel-navigation-" + std::to_string(::getpid()) + "-" + suffix;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  // The zero byte left at sun_path[0] puts the name in Linux's abstract namespace, so no socket
  // file is left to delete.
  std::memcpy(name.sun_path + 1, address.data(), address.size());
  // Every counted byte belongs to an abstract name, so the length stops at the address and leaves
  // out the array's zero padding.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&name), length) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<NavigationGuardHost>(new NavigationGuardHost(fd, address, std::move(judge)));
}

NavigationGuardHost::NavigationGuardHost(int listener, std::string address, Judge judge)
    : listener_(listener), address_(std::move(address)), judge_(std::move(judge)) {
  listener_source_ = g_unix_fd_add(listener_, G_IO_IN, &Callbacks::listener, this);
}

// Watches go before their descriptors are closed, and all of them before the object they point to.
NavigationGuardHost::~NavigationGuardHost() {
  while (!clients_.empty()) drop(clients_.begin()->first);
  if (listener_source_ != 0) g_source_remove(listener_source_);
  if (listener_ >= 0) ::close(listener_);
}

void NavigationGuardHost::accept_clients() {
  while (true) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (!same_user(fd)) {
      ::close(fd);
      continue;
    }
    Client client;
    client.fd = fd;
    client.source =
        g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &Callbacks::client, this);
    clients_.emplace(fd, std::move(client));
  }
}

// Drains the socket, then answers each complete question; false tells the caller to drop the
// client.
bool NavigationGuardHost::read_client(Client& client) {
  char chunk[65536];
  while (true) {
    const ssize_t n = ::recv(client.fd, chunk, sizeof chunk, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      return false;
    }
    client.buffer.append(chunk, static_cast<std::size_t>(n));
    if (client.buffer.size() > navigation_guard::kMaxMessage + 4) return false;
  }
  while (client.buffer.size() >= 4) {
    const auto* header = reinterpret_cast<const unsigned char*>(client.buffer.data());
    const std::uint32_t size = header[0] | (header[1] << 8) | (header[2] << 16) | (std::uint32_t{header[3]} << 24);
    if (size > navigation_guard::kMaxMessage) return false;
    // An incomplete question stays buffered until more bytes arrive.
    if (client.buffer.size() < 4 + std::size_t{size}) break;
    const std::string question = client.buffer.substr(4, size);
    client.buffer.erase(0, 4 + std::size_t{size});
    answer(client, question);
  }
  return true;
}

// A question is sequence, page and text, split at the first two newlines: "7\n42\nabc" asks the
// judge about page 42 and "abc", and yields "7\n1" or "7\n0". Malformed ones get no reply.
void NavigationGuardHost::answer(Client& client, std::string_view question) {
  const std::size_t first = question.find('\n');
  const std::size_t second = first == std::string_view::npos ? first : question.find('\n', first + 1);
  if (second == std::string_view::npos) return;
  const std::string_view sequence = question.substr(0, first);
  std::uint64_t page = 0;
  for (const char c : question.substr(first + 1, second - first - 1)) {
    if (c < '0' || c > '9') return;
    page = page * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Without a judge, or when it throws, the answer stays 0.
  bool load = false;
  support::guarded("brisel-gtk navigation judge", [&] { load = judge_ && judge_(page, question.substr(second + 1)); });
  const std::string reply = frame(std::string(sequence) + (load ? "\n1" : "\n0"));
  // The guard waits for this answer, so its socket has room: a failed send means it is gone.
  (void)::send(client.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void NavigationGuardHost::drop(int fd) {
  auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  // Zero means the client callback is running and removes its own source by its return value.
  if (it->second.source != 0) g_source_remove(it->second.source);
  ::close(fd);
  clients_.erase(it);
}

}  // namespace brisel::platform::gtk
