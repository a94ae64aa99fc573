// All sound output of the application goes through one worker thread, "brisel-ring": the
// ringtone looped while a call rings and the message chime played once. Callers hold a
// RingPlayer and post commands to it; a worker that has ended is replaced by the next send.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "notifications/playback.hpp"
#include "notifications/renderer.hpp"

namespace brisel::notifications {

// A chime's place in the worker's queue, shared with whoever waits for its answer: the
// worker takes it before it plays, the waiter withdraws it when its wait gives up, and the
// first of the two wins. A chime is so either played and answered, or never played: not
// reported failed and then heard late, out of the chime's pace.
class ChimeTicket {
 public:
  // The worker's side: true when the chime is still wanted (and so is now the worker's).
  bool take() noexcept { return move_from_queued(State::Taken); }
  // The waiter's side: true when the worker had not taken it (it will not play).
  bool withdraw() noexcept { return move_from_queued(State::Withdrawn); }

 private:
  enum class State : std::uint8_t { Queued, Taken, Withdrawn };
  bool move_from_queued(State to) noexcept {
    State expected = State::Queued;
    return state_.compare_exchange_strong(expected, to);
  }
  std::atomic<State> state_{State::Queued};
};

struct RingCommand {
  // Loop the ringtone for this label (the call id); a ring with the same label goes on.
  struct Start {
    std::string label;
    // Called once on the worker's thread with the outcome; dropped uncalled when the worker
    // ends first.
    std::function<void(PlaybackStatus)> reply;
  };
  // Stop the ringtone when no label is given or the label is the ringing one.
  struct Stop {
    std::optional<std::string> label;
  };
  // Play the message chime once, over any ring.
  struct PlayMessage {
    std::function<void(PlaybackReport)> reply;
    // None: played whenever the worker comes to it.
    std::shared_ptr<ChimeTicket> ticket;
  };
  std::variant<Start, Stop, PlayMessage> value;
};

// A call that nobody answers stops ringing after this long.
inline constexpr std::chrono::milliseconds kRingCap{50'000};

// The product values; tests pass their own renderers and short timings.
struct RingSettings {
  std::shared_ptr<SoundRenderer> platform;    // the system player, tried first
  std::shared_ptr<SoundRenderer> in_process;  // in-process output, the fallback
  std::chrono::milliseconds ring_cap = kRingCap;
  // How often the worker looks at what sounds (the ring's cap, chimes played out); with
  // nothing sounding it waits for the next command alone.
  std::chrono::milliseconds wake_interval{250};
  std::chrono::milliseconds attempt_pause{180};
  int attempts = 5;
  std::chrono::milliseconds reply_timeout{2'000};
  std::chrono::milliseconds join_limit{2'000};  // how long shutting a worker down may take
  FailureLine failure_line = write_audio_failed_line;
};

namespace ring {

class CommandChannel;
struct WorkerThread;

// The sending end of a worker's command channel. Destroying it closes the channel and
// joins the worker, waiting at most the settings' join limit.
class RingSender {
 public:
  RingSender(std::shared_ptr<CommandChannel> channel, std::shared_ptr<WorkerThread> worker,
             std::chrono::milliseconds join_limit);
  RingSender(RingSender&&) noexcept = default;
  RingSender& operator=(RingSender&& other) noexcept;
  RingSender(const RingSender&) = delete;
  RingSender& operator=(const RingSender&) = delete;
  ~RingSender();

  // False, leaving the command with the caller, when the worker has ended.
  [[nodiscard]] bool try_send(RingCommand& command);
  // True once the worker's thread has done its last step (its sounds stopped): closing it
  // then waits for nothing.
  [[nodiscard]] bool finished() const;

 private:
  void close() noexcept;

  std::shared_ptr<CommandChannel> channel_;
  std::shared_ptr<WorkerThread> worker_;
  std::chrono::milliseconds join_limit_{};
};

// Starts a worker thread on a new channel; none when no thread could be started.
[[nodiscard]] std::optional<RingSender> spawn_worker(std::shared_ptr<const RingSettings> settings);

}  // namespace ring

class RingPlayer {
 public:
  // Starts the first worker; when that fails the player starts empty and the next send
  // tries again.
  explicit RingPlayer(RingSettings settings);
  RingPlayer(const RingPlayer&) = delete;
  RingPlayer& operator=(const RingPlayer&) = delete;
  ~RingPlayer();

  // Posts one command without waiting for it; starts a new worker when there is none or
  // the old one has ended. False when no worker took it (the command is dropped).
  bool send(RingCommand command);

  // Post a command and block up to the reply time-out (2 s) for the answer: for threads of
  // their own. Tasks of the async runtime wait without a thread (see ring_tasks.hpp).
  [[nodiscard]] PlaybackStatus start(std::string label);
  [[nodiscard]] PlaybackReport play_message();

  // How long a caller waits for the worker's answer.
  [[nodiscard]] std::chrono::milliseconds reply_timeout() const noexcept { return settings_->reply_timeout; }
  // The audio-failed line for a sound that did not start ("call-ring", "message-chime").
  void report_failure(std::string_view label, PlaybackStatus status) const;

  // How long a ring may sound before the worker stops it: the call is missed then.
  [[nodiscard]] std::chrono::milliseconds ring_cap() const noexcept { return settings_->ring_cap; }

  // Stops any sound and joins the worker within the join limit; later sends return false.
  // The destructor does the same.
  void shutdown();

 private:
  std::shared_ptr<const RingSettings> settings_;
  std::mutex mutex_;
  std::optional<ring::RingSender> sender_;
  // Workers that died and were replaced while still stopping their sounds. Closing one waits
  // (up to the join limit) for that stop, which no sender may wait for: the GTK main thread
  // sends for menu actions. Each is closed by a later send once it has finished, or by
  // shutdown.
  std::vector<ring::RingSender> retired_;
  bool shut_down_ = false;
};

// The product's player: the system player (the first of pw-play and paplay) on copies of
// the sounds in the user's private sound folder, else libpulse in process.
[[nodiscard]] std::shared_ptr<RingPlayer> make_ring_player(std::string app_name,
                                                           std::chrono::milliseconds ring_cap = kRingCap);

}  // namespace brisel::notifications
