// The realtime link's one long-lived object: the state the link shares with the rest of the
// application (connection state, connection generation, the open connection's outbound
// queue, the running flag and the run task) and the run loop that keeps one WebSocket to
// the service open, reconnecting with a jittered back-off.
//
// This library (brisel_realtime) holds the state and the operations that only touch it, so
// the desktop-state reconciliation and the menu's sign-out can stop the link and read its
// state. The operations that drive the link (start, the run loop, the connection pump, the
// wake reconcile, the attention report) reach the session owner, the alerts and, through the
// requests port, the reconciliation: they are defined in brisel_realtime_link.
//
// Locks: `lifecycle_mutex_` serialises start, stop and the end of a run task, and is taken
// before `state_mutex_` or `outbound_mutex_`, never after; the other three locks are each
// held only for their own field and never together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "config/app_config.hpp"
#include "platform/app.hpp"
#include "realtime/wake_watchdog.hpp"

namespace brisel::auth {
class AuthManager;
}

namespace brisel::realtime {

namespace asio = boost::asio;

enum class ConnectionState : std::uint8_t { Disconnected = 0, Connecting = 1, Connected = 2 };

// The result of one connection: Dropped when a connection was open and has ended,
// TransientFailure when none could be opened this time.
enum class ConnectionOutcome : std::uint8_t { SignedOut = 0, Dropped = 1, TransientFailure = 2 };

// The product's timings; tests pass short ones.
struct RealtimeTimings {
  std::chrono::milliseconds first_backoff{std::chrono::seconds(1)};
  std::chrono::milliseconds longest_backoff{std::chrono::seconds(30)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds heartbeat{std::chrono::seconds(30)};
  std::chrono::milliseconds stale_check{std::chrono::seconds(30)};
  std::chrono::milliseconds stale_limit{std::chrono::seconds(75)};
  std::chrono::milliseconds wake_tick{std::chrono::seconds(3)};
  std::chrono::milliseconds wake_gap{std::chrono::seconds(20)};
  std::chrono::milliseconds max_age{std::chrono::seconds(2400)};
  std::chrono::milliseconds max_age_spread{std::chrono::seconds(300)};
  std::chrono::milliseconds catch_up_period{std::chrono::seconds(300)};
  std::chrono::milliseconds wake_debounce{std::chrono::seconds(5)};
  std::chrono::milliseconds fresh_state{std::chrono::seconds(60)};
};

// Eight bytes from the operating system's random source as one number; none when it fails.
using RandomSource = std::function<std::optional<std::uint64_t>()>;
[[nodiscard]] std::optional<std::uint64_t> system_random_u64();

struct RealtimeOptions {
  RealtimeTimings timings{};
  RandomSource random = system_random_u64;
  // The wake watchdog's clock: it tells a machine that slept by a jump of the wall clock.
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
  // Trusted besides the system's roots for "wss" (the local service's test CA).
  std::optional<std::string> ca_file{};
  std::optional<std::string> ca_pem{};
  // A received message longer than this is dropped whole; the connection goes on.
  std::size_t max_message_bytes = std::size_t{1} << 20;
};

namespace client {

inline constexpr std::size_t kOutboundCapacity = 64;
inline constexpr std::string_view kRealtimePath = "/api/v1/realtime/ws";

// d plus up to half of d: d + (r mod 1000) / 1000 × d / 2; exactly d without a random number.
[[nodiscard]] std::chrono::milliseconds jittered(std::chrono::milliseconds d, const RandomSource& random);

// The back-off that follows `current`: doubled, never beyond `longest`.
[[nodiscard]] std::chrono::milliseconds next_backoff(std::chrono::milliseconds current,
                                                     std::chrono::milliseconds longest) noexcept;

// How long a connection may live: max_age plus (r mod 1000) / 1000 × spread; max_age alone
// without a random number.
[[nodiscard]] std::chrono::milliseconds max_connection_age(const RealtimeTimings& timings, const RandomSource& random);

// The wake watchdog's decision for one tick: the gap to report (a jump of at least
// `limit`), or none. A wall clock that went backwards keeps `last_wall` where it was.
struct WakeCheck {
  std::optional<std::chrono::milliseconds> gap;
  std::chrono::system_clock::time_point last_wall;
};
[[nodiscard]] WakeCheck check_wake(std::chrono::system_clock::time_point last_wall,
                                   std::chrono::system_clock::time_point now, std::chrono::milliseconds limit) noexcept;

}  // namespace client

// The open connection's queue of texts to send: bounded, and its producers never wait. The
// pump is woken through `doorbell` and takes one text per pass.
class OutboundQueue {
 public:
  using Doorbell = std::function<void()>;
  explicit OutboundQueue(Doorbell doorbell, std::size_t capacity = client::kOutboundCapacity)
      : doorbell_(std::move(doorbell)), capacity_(capacity) {}

  // False when the queue is full or closed; the text is then dropped.
  [[nodiscard]] bool try_push(std::string text);
  [[nodiscard]] std::optional<std::string> pop();
  [[nodiscard]] bool empty() const;
  // Drops what is queued; later pushes fail.
  void close();

 private:
  mutable std::mutex mutex_;
  Doorbell doorbell_;
  std::deque<std::string> texts_;
  std::size_t capacity_;
  bool closed_ = false;
};

// One started run task: the strand every step of it runs on and the signal that cancels it.
// `cancel_requested` and `finished` are touched on the strand only.
struct RunTask {
  explicit RunTask(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  bool cancel_requested = false;
  bool finished = false;
};

class RealtimeClient {
 public:
  explicit RealtimeClient(AppConfig config, RealtimeOptions options = {})
      : config_(std::move(config)), options_(std::move(options)) {}
  RealtimeClient(const RealtimeClient&) = delete;
  RealtimeClient& operator=(const RealtimeClient&) = delete;

  [[nodiscard]] const AppConfig& config() const noexcept { return config_; }
  [[nodiscard]] const RealtimeOptions& options() const noexcept { return options_; }

  // The WebSocket URL for a ticket: the API base as "ws(s)://", the realtime path and the
  // ticket form-encoded as the one query pair; an error text when that is no URL.
  [[nodiscard]] std::expected<std::string, std::string> ws_url(std::string_view ticket) const;

  // ---- driving the link (brisel_realtime_link)

  // Starts the run task unless one is running ("realtime.start_skipped"). Never waits.
  static void start(const std::shared_ptr<RealtimeClient>& self, const platform::AppHandle& app,
                    std::shared_ptr<auth::AuthManager> auth);
  // The body of the run task, with the generation it was started under.
  [[nodiscard]] static asio::awaitable<void> run(std::shared_ptr<RealtimeClient> self, platform::AppHandle app,
                                                 std::shared_ptr<auth::AuthManager> auth, std::uint64_t generation);
  // One connection, from the ticket to the moment it is given up.
  [[nodiscard]] static asio::awaitable<ConnectionOutcome> connect_and_pump(std::shared_ptr<RealtimeClient> self,
                                                                           platform::AppHandle app,
                                                                           std::shared_ptr<auth::AuthManager> auth,
                                                                           std::uint64_t generation);
  // The user came back (focus, resume, reopen): at most once in 5 s, make sure the link
  // runs, reconcile the desktop state and catch up unless the link is up and the state
  // fresh. Never waits.
  static void reconcile_after_wake(const std::shared_ptr<RealtimeClient>& self, const platform::AppHandle& app,
                                   std::shared_ptr<auth::AuthManager> auth);
  // Queues the attention report when the service granted this device sound ownership.
  void send_attention(const platform::AppHandle& app);
  // The notification display opened again after holding notifications back: while the link
  // is up (a link that connects catches up by itself), a catch-up fetches what was held back.
  // Never waits.
  static void catch_up_after_display_reopened(const std::shared_ptr<RealtimeClient>& self,
                                              const platform::AppHandle& app,
                                              std::shared_ptr<auth::AuthManager> auth);

  // ---- the link's state (this library)

  // Ends the link now: the generation moves on, the run task is cancelled at its next
  // suspension point and the connection goes with it. Never waits.
  void stop();

  [[nodiscard]] ConnectionState state() const;
  void set_state(ConnectionState state);
  // Writes the state only while `generation` is current, so a run that was stopped never
  // overwrites what its successor or the stop wrote.
  bool set_state_if_current(std::uint64_t generation, ConnectionState state);

  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_.load(); }
  [[nodiscard]] bool running() const noexcept { return running_.load(); }
  // The value before the increment.
  [[nodiscard]] std::uint64_t next_ack_sequence() noexcept { return ack_sequence_.fetch_add(1); }

  // Installs the queue of the connection started under `generation`; false (nothing
  // installed) once that generation is over.
  bool set_outbound_if_current(std::uint64_t generation, std::shared_ptr<OutboundQueue> queue);
  // Removes the queue only when it is still `queue`.
  void clear_outbound_if(const std::shared_ptr<OutboundQueue>& queue);
  void set_outbound(std::shared_ptr<OutboundQueue> queue);
  // Queues one text for the open connection without waiting; false when none is open or
  // its queue is full.
  [[nodiscard]] bool send_text(std::string text);

  // The open connection's wake watchdog (one thread for the client's life).
  [[nodiscard]] WakeWatchdog& watchdog() noexcept { return watchdog_; }

  // True (and the time noted) when a wake reconcile may run now: none ran yet, or the last
  // one that ran is at least the debounce interval ago.
  [[nodiscard]] bool mark_wake_reconcile(std::chrono::steady_clock::time_point now);

  // ---- the run task's bookkeeping (brisel_realtime_link)

  // Under the lifecycle lock: unless a run task runs, makes one on a strand of `executor`,
  // stores it and hands it to `launch` with the current generation; false when skipped.
  bool begin_run(const asio::any_io_executor& executor,
                 const std::function<void(const std::shared_ptr<RunTask>&, std::uint64_t generation)>& launch);
  // The end of a run task: "running" is cleared only while its generation is current.
  void end_run(std::uint64_t generation);

 private:
  AppConfig config_;
  RealtimeOptions options_;

  std::mutex lifecycle_mutex_;
  std::shared_ptr<RunTask> run_task_;

  mutable std::mutex state_mutex_;
  ConnectionState state_ = ConnectionState::Disconnected;

  std::mutex wake_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_wake_reconcile_;

  std::mutex outbound_mutex_;
  std::shared_ptr<OutboundQueue> outbound_;

  std::atomic<std::uint64_t> ack_sequence_{0};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> running_{false};

  WakeWatchdog watchdog_;
};

}  // namespace brisel::realtime
