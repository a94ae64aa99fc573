// One running copy per data folder when there is no session bus to find it on: the first
// copy holds a lock file in the data folder and listens on a unix socket beside it; a later
// launch finds the lock held and hands its arguments over that socket instead of starting.
// The folder is the user's alone (0700) and the socket 0600, and the running copy answers
// only peers of its own user.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brisel::platform {

inline constexpr std::string_view kInstanceLockName = "instance.lock";
inline constexpr std::string_view kInstanceSocketName = "instance.socket";

// What a second launch hands over: its arguments (program first) and working directory.
struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
  friend bool operator==(const HandOver&, const HandOver&) = default;
};

// The running copy's side: holds the lock for as long as it lives.
class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // The listening socket (non-blocking): readable when a launch connects.
  [[nodiscard]] int listen_fd() const noexcept { return listen_fd_; }
  // A connection waiting now, accepted non-blocking; none when none waits or its peer is
  // another user (that one is closed at once).
  [[nodiscard]] std::optional<int> accept_peer() const;

 private:
  friend class InstanceClaim;
  InstanceLock(int lock_fd, int listen_fd) : lock_fd_(lock_fd), listen_fd_(listen_fd) {}
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

// Reads one hand-over from an accepted connection, waiting at most `limit` for the peer to
// end its message (by shutting down its writing side); at most 64 KiB. None for anything
// else.
[[nodiscard]] std::optional<HandOver> read_hand_over(int fd, std::chrono::milliseconds limit);

// The message on the wire: the working directory, then each argument, each ended by NUL.
[[nodiscard]] std::string encode_hand_over(const HandOver& hand_over);
[[nodiscard]] std::optional<HandOver> decode_hand_over(std::string_view bytes);

// Tells the launch that handed over how it went (its exit status) and closes the connection.
void answer_hand_over(int fd, int status);

struct InstanceClaimOutcome {
  std::optional<InstanceLock> lock;  // this launch is the running copy
  std::optional<int> handed_over;    // another copy runs and took the arguments: its answer
};

class InstanceClaim {
 public:
  // Takes the lock in `dir` (made 0700 when missing) and listens, or hands `hand_over` to the
  // copy that holds it and returns that copy's answer. A copy that holds the lock but does
  // not answer within `limit` (one still starting is waited for) is an error, as is a
  // folder or socket that cannot be used: the caller then runs on its own.
  [[nodiscard]] static std::expected<InstanceClaimOutcome, std::string> claim(
      const std::filesystem::path& dir, const HandOver& hand_over,
      std::chrono::milliseconds limit = std::chrono::seconds(10));
};

}  // namespace brisel::platform
