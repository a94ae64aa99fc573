/*
 * Lets one copy of the program own a data folder and passes the command lines of later copies to
 * it. InstanceClaim::claim tries an flock on a file in the folder; the winner listens on a Unix
 * socket there and keeps both descriptors in an InstanceLock. A copy that finds the lock held
 * connects to that socket, sends its working directory and arguments, and waits for a one-byte
 * status. The owner's side runs accept_peer, read_hand_over and answer_hand_over, in that order.
 * Both sides check that the peer runs as the same user.
 */
#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace brisel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor, with -1 for none. Early returns in claim rely on the destructor, and for
// the lock file that close also gives up the flock; release() passes the descriptor on unclosed.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string errno_text(std::string_view what) {
  // errno has to be read before any cleanup. In a return statement this string is built before the
  // local Fd objects close and can change it.
  return std::string(what) + ": " + std::strerror(errno);
}

// The socket's address through the folder's open descriptor: a data folder's path may be
// longer than a socket address holds, the descriptor's path never is.
std::optional<sockaddr_un> socket_address(int dir_fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // With dir_fd 5 the path is /proc/self/fd/5/ and the socket's name, so the address works only
  // while that descriptor is open.
  const std::string path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + std::string(kInstanceSocketName);
  if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // The kernel supplies these credentials, not the peer. A failed query counts as a different
  // user.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

// Listens on the folder's socket: any socket file left there by a copy that ended goes
// first (the lock, held now, says no copy uses it).
std::expected<Fd, std::string> listen_in(int dir_fd) {
  const auto address = socket_address(dir_fd);
  if (!address) return std::unexpected(std::string("socket path too long"));
  // Non-blocking, so that accept_peer returns none instead of waiting when no connection is
  // queued.
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return std::unexpected(errno_text("socket"));
  // The file the bind makes takes its mode from the socket's, less the umask.
  (void)::fchmod(listener.get(), 0600);
  (void)::unlinkat(dir_fd, std::string(kInstanceSocketName).c_str(), 0);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return std::unexpected(errno_text("bind"));
  (void)::fchmodat(dir_fd, std::string(kInstanceSocketName).c_str(), 0600, 0);
  if (::listen(listener.get(), 8) != 0) return std::unexpected(errno_text("listen"));
  return listener;
}

bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return instead of a SIGPIPE that could
    // end the process. The deadline matters only once the socket's buffer is full.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, static_cast<int>(left));
      continue;
    }
    return false;
  }
  return true;
}

// Hands the message over one connection and waits for the one-byte answer.
std::optional<int> hand_over_to(int fd, const HandOver& hand_over, Clock::time_point deadline) {
  // The shutdown after this marks the end of the message: read_hand_over decodes only at end of
  // stream and would otherwise wait until its limit ran out.
  if (!write_all(fd, encode_hand_over(hand_over), deadline)) return std::nullopt;
  (void)::shutdown(fd, SHUT_WR);
  for (;;) {
    // Cut to whole milliseconds, so 0.4 ms left counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    unsigned char status = 0;
    const ssize_t n = ::recv(fd, &status, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero bytes mean the peer closed without answering. A real answer is 0 to 255.
    if (n != 1) return std::nullopt;
    return static_cast<int>(status);
  }
}

}  // namespace

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)), listen_fd_(std::exchange(other.listen_fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // What this object holds is closed before it takes over the other's descriptors, in the
    // destructor's order.
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    listen_fd_ = std::exchange(other.listen_fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  // The listener goes before the lock, so a copy that then gets the lock does not overlap with a
  // socket still listening here.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  // The socket file stays: the next copy to take the lock replaces it.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::optional<int> InstanceLock::accept_peer() const {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // A stranger's connection is closed and the next one tried, so it cannot hide a valid one
    // queued behind it. The caller owns the returned descriptor, which answer_hand_over closes.
    if (same_user(fd)) return fd;
    ::close(fd);
  }
}

std::optional<HandOver> read_hand_over(int fd, std::chrono::milliseconds limit) {
  constexpr std::size_t kMaxHandOver = 64 * 1024;
  const auto deadline = Clock::now() + limit;
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      // Checked before appending, so the buffer stays within 65536 bytes: a message of exactly
      // that size passes, one byte more is refused.
      if (buffer.size() + static_cast<std::size_t>(n) > kMaxHandOver) return std::nullopt;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return decode_hand_over(buffer);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    // Reached only when nothing is waiting to be read. No outcome of this function closes fd.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(left));
  }
}

std::string encode_hand_over(const HandOver& hand_over) {
  // Each part carries its own terminator, so empty arguments survive: cwd "/a" with arguments "b"
  // and "" becomes /a NUL b NUL NUL, six bytes. A NUL inside a part would split it on decoding.
  std::string out = hand_over.cwd;
  out.push_back('\0');
  for (const auto& arg : hand_over.args) {
    out += arg;
    out.push_back('\0');
  }
  return out;
}

std::optional<HandOver> decode_hand_over(std::string_view bytes) {
  // The closing NUL ensures that each find below succeeds, so end + 1 cannot wrap. It also rejects
  // a message cut off inside an argument.
  if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
  HandOver out;
  bool first = true;
  while (!bytes.empty()) {
    const auto end = bytes.find('\0');
    std::string part(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
    if (first) {
      out.cwd = std::move(part);
      first = false;
    } else {
      out.args.push_back(std::move(part));
    }
  }
  if (out.args.empty()) return std::nullopt;  // the program's own name comes first, always
  return out;
}

void answer_hand_over(int fd, int status) {
  // Only the low eight bits travel: 256 arrives as 0 and -1 as 255.
  const auto byte = static_cast<char>(static_cast<unsigned char>(status));
  (void)::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

std::expected<InstanceClaimOutcome, std::string> InstanceClaim::claim(const std::filesystem::path& dir,
                                                                      const HandOver& hand_over,
                                                                      std::chrono::milliseconds limit) {
  // Creates the last path component only. EEXIST passes even for a plain file, which O_DIRECTORY
  // then refuses.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text("data folder"));
  // The lock and the socket are both reached through this descriptor, so they stay in the same
  // folder even if the path is renamed meanwhile.
  Fd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return std::unexpected(errno_text("data folder"));
  struct stat info {};
  if (::fstat(dir_fd.get(), &info) != 0 || info.st_uid != ::geteuid())
    return std::unexpected(std::string("the data folder is not the user's"));
  // O_NOFOLLOW refuses a symbolic link in the lock file's place. O_CLOEXEC keeps an executed child
  // from inheriting the descriptor and with it the lock.
  Fd lock(::openat(dir_fd.get(), std::string(kInstanceLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                   0600));
  if (lock.get() < 0) return std::unexpected(errno_text("lock file"));

  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto listener = listen_in(dir_fd.get());
      if (!listener) return std::unexpected(listener.error());
      InstanceClaimOutcome outcome;
      // Both descriptors are released only now: had listen_in failed, closing the lock would have
      // freed the folder for another copy.
      outcome.lock.emplace(InstanceLock(lock.release(), listener->release()));
      return outcome;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(errno_text("lock"));
    // Held: the copy that holds it listens once it has taken it; one that is just starting
    // may not yet, and one that has just ended leaves the lock a moment later.
    if (const auto address = socket_address(dir_fd.get())) {
      // Each round uses a fresh socket, and a failed connect is no error yet: the loop goes back
      // to the lock, whose holder may have ended.
      Fd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (peer.get() >= 0 &&
          ::connect(peer.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
        if (!same_user(peer.get())) return std::unexpected(std::string("the socket belongs to another user"));
        const auto answer = hand_over_to(peer.get(), hand_over, deadline);
        // No retry once connected, since the message may have arrived and a second one could
        // repeat it.
        if (!answer) return std::unexpected(std::string("the running copy did not answer"));
        InstanceClaimOutcome outcome;
        outcome.handed_over = *answer;
        return outcome;
      }
    }
    // Checked after the attempts, so even a zero limit tries the lock and the connection once.
    if (Clock::now() >= deadline) return std::unexpected(std::string("the running copy could not be reached"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace brisel::platform
