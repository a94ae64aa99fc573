#include "notifications/ring.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "notifications/pulse_renderer.hpp"
#include "notifications/system_player.hpp"

namespace brisel::notifications {

std::string audio_failed_line(std::string_view label, PlaybackStatus status) {
  std::string line = "[brisel-desktop-audio-failed] label=";
  line += label;
  line += " status=";
  line += status_name(status);
  line += '\n';
  return line;
}

void write_audio_failed_line(std::string_view label, PlaybackStatus status) {
  const std::string line = audio_failed_line(label, status);
  // One write, so lines from several threads never interleave; errors have nowhere to go.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

namespace ring {

using Clock = std::chrono::steady_clock;

class CommandChannel {
 public:
  struct Timeout {};
  struct Closed {};
  using Received = std::variant<RingCommand, Timeout, Closed>;

  bool try_send(RingCommand& command) {
    std::lock_guard lock(mutex_);
    if (senders_gone_ || receiver_gone_) return false;
    queue_.push_back(std::move(command));
    changed_.notify_all();
    return true;
  }

  // Without a deadline it waits for a command or the close alone.
  Received receive_until(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    const auto ready = [this] { return senders_gone_ || !queue_.empty(); };
    if (deadline) {
      changed_.wait_until(lock, *deadline, ready);
    } else {
      changed_.wait(lock, ready);
    }
    if (senders_gone_) return Closed{};
    if (queue_.empty()) return Timeout{};
    RingCommand command = std::move(queue_.front());
    queue_.pop_front();
    return command;
  }

  // A pause that ends early when the channel is closed; true when it was.
  bool pause_for(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, pause, [this] { return senders_gone_; });
  }

  void close_senders() {
    std::lock_guard lock(mutex_);
    senders_gone_ = true;
    changed_.notify_all();
  }

  // Queued commands are dropped: their callers see a broken reply at once.
  void close_receiver() {
    std::deque<RingCommand> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      dropped.swap(queue_);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<RingCommand> queue_;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
};

struct WorkerThread {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable ended_signal;
  bool ended = false;

  void mark_ended() {
    std::lock_guard lock(mutex);
    ended = true;
    ended_signal.notify_all();
  }
};

namespace {

struct ActiveRing {
  std::string label;
  Clock::time_point started;
  std::unique_ptr<Playback> playback;
};

struct Attempt {
  std::unique_ptr<Playback> playback;
  std::optional<PlaybackRenderer> renderer;
  PlaybackStatus status = PlaybackStatus::OutputUnavailable;  // the in-process failure
  std::optional<PlaybackStatus> platform_failure;
};

// The system player first; in process when it cannot play.
Attempt attempt_once(const RingSettings& settings, BuiltInSound sound, Repeat repeat) {
  Attempt out;
  PlaybackStatus platform_failure = PlaybackStatus::NativeProcessUnavailable;
  if (settings.platform) {
    auto played = settings.platform->play(sound, repeat);
    if (played) {
      out.playback = std::move(*played);
      out.renderer = PlaybackRenderer::Platform;
      out.status = PlaybackStatus::Started;
      return out;
    }
    platform_failure = played.error();
  }
  out.platform_failure = platform_failure;
  if (!settings.in_process) return out;
  auto played = settings.in_process->play(sound, repeat);
  if (!played) {
    out.status = played.error();
    return out;
  }
  out.playback = std::move(*played);
  out.renderer = PlaybackRenderer::InProcess;
  out.status = PlaybackStatus::Started;
  return out;
}

Attempt attempt_with_retries(CommandChannel& channel, const RingSettings& settings, BuiltInSound sound, Repeat repeat) {
  Attempt last;
  for (int i = 0; i < settings.attempts; ++i) {
    if (i > 0 && channel.pause_for(settings.attempt_pause)) break;  // shutting down
    last = attempt_once(settings, sound, repeat);
    if (last.playback) break;
  }
  return last;
}

template <class T>
void answer(std::function<void(T)>& reply, T value) {
  auto once = std::exchange(reply, nullptr);
  if (!once) return;
  try {
    once(std::move(value));
  } catch (...) {
    // A caller's callback failing must not end the worker that plays everyone's sounds.
  }
}

Clock::time_point saturating_add(Clock::time_point now, std::chrono::milliseconds delta) {
  if (now > Clock::time_point::max() - delta) return Clock::time_point::max();
  return now + delta;
}

class Worker {
 public:
  Worker(CommandChannel& channel, const RingSettings& settings) : channel_(channel), settings_(settings) {}

  ~Worker() {
    // The ring first: it is the sound a user would hear going on.
    ring_.reset();
    messages_.clear();
  }

  void run() {
    for (;;) {
      // Turns are only needed while something plays (the ring's cap, finished chimes to
      // release); an idle worker sleeps until the next command.
      const bool playing = ring_ || !messages_.empty();
      auto received = channel_.receive_until(
          playing ? std::optional(saturating_add(Clock::now(), settings_.wake_interval)) : std::nullopt);
      if (std::holds_alternative<CommandChannel::Closed>(received)) return;
      bool tidy = true;
      if (auto* command = std::get_if<RingCommand>(&received)) {
        try {
          tidy = handle(*command);
        } catch (...) {
          // The worker ends. Its channel is closed before the failed command (and so its
          // caller's wait) goes and before its sounds are stopped, which can take a while:
          // a command sent from then on starts the next worker instead of waiting in this
          // one's queue to be dropped, and a call's ring would be lost with it.
          channel_.close_receiver();
          throw;
        }
      }
      // Checked on every turn: a steady stream of commands must not keep a ring past its cap.
      if (ring_ && Clock::now() - ring_->started >= settings_.ring_cap) ring_.reset();
      if (tidy) prune_finished_messages();
    }
  }

 private:
  // False when the command was answered at once and left nothing to tidy.
  bool handle(RingCommand& command) {
    return std::visit([this](auto& c) { return handle(c); }, command.value);
  }

  bool handle(RingCommand::Stop& stop) {
    if (ring_ && (!stop.label || *stop.label == ring_->label)) ring_.reset();
    return true;
  }

  bool handle(RingCommand::Start& start) {
    if (ring_ && ring_->label == start.label) {
      // The call rung again: its ring goes on, with a whole cap from this ringing.
      ring_->started = Clock::now();
      answer(start.reply, PlaybackStatus::Started);
      return false;
    }
    Attempt attempt = attempt_with_retries(channel_, settings_, BuiltInSound::Ringtone, Repeat::Loop);
    // A start for another call replaces the ringing one; a failed start leaves no ring.
    ring_.reset();
    if (attempt.playback) {
      ring_ = ActiveRing{std::move(start.label), Clock::now(), std::move(attempt.playback)};
      answer(start.reply, PlaybackStatus::Started);
    } else {
      answer(start.reply, attempt.status);
    }
    return true;
  }

  bool handle(RingCommand::PlayMessage& play) {
    // Withdrawn by a caller that stopped waiting: dropped unplayed (its reply with it).
    if (play.ticket && !play.ticket->take()) return false;
    Attempt attempt = attempt_with_retries(channel_, settings_, BuiltInSound::Message, Repeat::Once);
    PlaybackReport report{std::nullopt, attempt.status, attempt.platform_failure};
    if (attempt.playback) {
      report.renderer = attempt.renderer;
      messages_.push_back(std::move(attempt.playback));
    }
    answer(play.reply, report);
    return true;
  }

  void prune_finished_messages() {
    std::erase_if(messages_, [](const std::unique_ptr<Playback>& playback) { return playback->finished(); });
  }

  CommandChannel& channel_;
  const RingSettings& settings_;
  std::optional<ActiveRing> ring_;
  std::vector<std::unique_ptr<Playback>> messages_;
};

}  // namespace

RingSender::RingSender(std::shared_ptr<CommandChannel> channel, std::shared_ptr<WorkerThread> worker,
                       std::chrono::milliseconds join_limit)
    : channel_(std::move(channel)), worker_(std::move(worker)), join_limit_(join_limit) {}

RingSender& RingSender::operator=(RingSender&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
    worker_ = std::move(other.worker_);
    join_limit_ = other.join_limit_;
  }
  return *this;
}

RingSender::~RingSender() {
  close();
}

bool RingSender::try_send(RingCommand& command) {
  return channel_ && channel_->try_send(command);
}

bool RingSender::finished() const {
  if (!worker_) return true;
  std::lock_guard lock(worker_->mutex);
  return worker_->ended;
}

void RingSender::close() noexcept {
  if (channel_) channel_->close_senders();
  if (worker_) {
    bool ended = false;
    {
      std::unique_lock lock(worker_->mutex);
      ended = worker_->ended_signal.wait_for(lock, join_limit_, [this] { return worker_->ended; });
    }
    // A worker stuck in the sound system past the limit is left to finish on its own; it
    // owns everything it touches through shared handles.
    if (ended) {
      worker_->thread.join();
    } else {
      worker_->thread.detach();
    }
  }
  channel_.reset();
  worker_.reset();
}

std::optional<RingSender> spawn_worker(std::shared_ptr<const RingSettings> settings) {
  auto channel = std::make_shared<CommandChannel>();
  auto worker = std::make_shared<WorkerThread>();
  const auto join_limit = settings->join_limit;
  try {
    worker->thread = std::thread([channel, settings, state = worker] {
      pthread_setname_np(pthread_self(), "brisel-ring");
      try {
        Worker body(*channel, *settings);
        body.run();
      } catch (...) {
        // The worker ends; its sounds stopped as it unwound, and the next send starts
        // another worker.
      }
      channel->close_receiver();
      state->mark_ended();
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return RingSender(std::move(channel), std::move(worker), join_limit);
}

}  // namespace ring

RingPlayer::RingPlayer(RingSettings settings)
    : settings_(std::make_shared<const RingSettings>(std::move(settings))), sender_(ring::spawn_worker(settings_)) {}

RingPlayer::~RingPlayer() {
  shutdown();
}

bool RingPlayer::send(RingCommand command) {
  // Closed after the lock is let go (declared before it): their threads have ended, so the
  // close only joins.
  std::vector<ring::RingSender> finished;
  std::lock_guard lock(mutex_);
  const auto done = std::ranges::partition(retired_, [](const ring::RingSender& s) { return !s.finished(); });
  std::ranges::move(done, std::back_inserter(finished));
  retired_.erase(done.begin(), done.end());
  if (shut_down_) return false;
  if (sender_ && sender_->try_send(command)) return true;
  // The worker died: a fresh one takes its place at once, and the dead one is left to stop
  // its sounds on its own thread rather than on this caller's.
  if (sender_) retired_.push_back(std::move(*std::exchange(sender_, std::nullopt)));
  auto fresh = ring::spawn_worker(settings_);
  if (!fresh) return false;
  if (!fresh->try_send(command)) {
    retired_.push_back(std::move(*fresh));
    return false;
  }
  sender_ = std::move(fresh);
  return true;
}

namespace {

// A reply the caller blocks on. The promise is shared with the callback, so a callback the
// worker drops uncalled breaks it and the caller stops waiting at once.
template <class T>
struct BlockingReply {
  std::shared_ptr<std::promise<T>> promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();

  [[nodiscard]] std::function<void(T)> callback() const {
    return [promise = promise](T value) { promise->set_value(std::move(value)); };
  }

  std::optional<T> wait(std::chrono::milliseconds limit) {
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return wait_to_end();
  }

  // The answer of a command the worker took: it answers, or ends and drops the reply.
  std::optional<T> wait_to_end() {
    if (!future.valid()) return std::nullopt;  // read already: the worker dropped it
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // the worker ended without answering
    }
  }
};

}  // namespace

PlaybackStatus RingPlayer::start(std::string label) {
  BlockingReply<PlaybackStatus> reply;
  PlaybackStatus status = PlaybackStatus::WorkerUnavailable;
  auto callback = reply.callback();
  reply.promise.reset();  // the worker's copy is the last: dropped, it breaks the future
  if (send(RingCommand{RingCommand::Start{std::move(label), std::move(callback)}}))
    status = reply.wait(settings_->reply_timeout).value_or(PlaybackStatus::WorkerTimedOut);
  if (status != PlaybackStatus::Started) report_failure("call-ring", status);
  return status;
}

PlaybackReport RingPlayer::play_message() {
  BlockingReply<PlaybackReport> reply;
  PlaybackReport report{std::nullopt, PlaybackStatus::WorkerUnavailable, std::nullopt};
  auto callback = reply.callback();
  reply.promise.reset();
  auto ticket = std::make_shared<ChimeTicket>();
  if (send(RingCommand{RingCommand::PlayMessage{std::move(callback), ticket}})) {
    auto answered = reply.wait(settings_->reply_timeout);
    // Not started in time: withdrawn, so it never sounds late. One the worker took already
    // is played (or fails) and its answer counts.
    if (!answered && !ticket->withdraw()) answered = reply.wait_to_end();
    report = answered.value_or(PlaybackReport{std::nullopt, PlaybackStatus::WorkerTimedOut, std::nullopt});
  }
  if (report.status != PlaybackStatus::Started) report_failure("message-chime", report.status);
  return report;
}

void RingPlayer::report_failure(std::string_view label, PlaybackStatus status) const {
  if (settings_->failure_line) settings_->failure_line(label, status);
}

void RingPlayer::shutdown() {
  std::optional<ring::RingSender> closing;
  std::vector<ring::RingSender> retired;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    closing.swap(sender_);
    retired.swap(retired_);
  }
  // Joined outside the lock: a caller blocked in send() must not wait for the join.
  closing.reset();
  retired.clear();
}

std::shared_ptr<RingPlayer> make_ring_player(std::string app_name, std::chrono::milliseconds ring_cap) {
  RingSettings settings;
  settings.ring_cap = ring_cap;
  SystemPlayerOptions player;
  player.sound_folder = default_sound_folder();
  player.failure_line = settings.failure_line;
  settings.platform = std::make_shared<SystemPlayerRenderer>(std::move(player));
  settings.in_process = make_pulse_renderer(std::move(app_name));
  return std::make_shared<RingPlayer>(std::move(settings));
}

}  // namespace brisel::notifications
